#!/usr/bin/env bash
# Lists 10,000 servers (20 pages of 500) from a vesk-sim of its own with
#   vesk compute instance list -o json >/dev/null
# and fetches the same 20 pages with curl: a shell loop of 20 curl processes, one
# curl process given the 20 URLs (it keeps one connection), and a loop that finds
# each marker with jq as a script would. Prints medians over RUNS rounds:
#
#   bench/list_bench.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR holds cli/vesk and sim/vesk-sim (default: build); RUNS defaults to 7.
# Wall time is the median of the rounds in milliseconds; peak memory is the median
# "maximum resident set size" of /usr/bin/time (for the curl loops, the largest of
# one round's processes); connections are the simulator's accepted connections
# during the run (the control request that reads the counter is taken off), beside
# its count of connections that carried a request. Everything runs on loopback, in
# a temporary HOME; the simulator is stopped by its PID at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
runs=${2:-7}
vesk=$build/cli/vesk
sim=$build/sim/vesk-sim
servers=10000
page=500
for t in "$vesk" "$sim"; do
  [ -x "$t" ] || { echo "no $t: build the vesk and vesk-sim targets first" >&2; exit 1; }
done
for t in curl jq /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "no $t: run scripts/setup.sh" >&2; exit 1; }
done

tmp=$(mktemp -d)
simpid=""
cleanup() {
  if [ -n "$simpid" ]; then
    kill "$simpid" 2>/dev/null || true
    wait "$simpid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

"$sim" --state-dir "$tmp/state" --settle-ms 0 --ready-file "$tmp/ready.json" >"$tmp/sim.log" 2>&1 &
simpid=$!
for _ in $(seq 100); do
  [ -s "$tmp/ready.json" ] && break
  kill -0 "$simpid" 2>/dev/null || { cat "$tmp/sim.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$tmp/ready.json" ] || { echo "vesk-sim did not become ready" >&2; exit 1; }

ready() { jq -r "$1" "$tmp/ready.json"; }
api=$(ready .api_url)
control=$(ready .control_url)
ca=$(ready .ca_file)
client_id=$(ready '.keys[2].client_id')
client_secret=$(ready '.keys[2].client_secret')

ctl() { curl -sf --cacert "$ca" -X "$1" "$control$2" ${3:+-d "$3"}; }
ctl POST /seed "{\"collection\":\"servers\",\"count\":$servers}" >/dev/null

# A home of its own with a context pointing at the simulator and the tier-2 key stored.
export HOME=$tmp/home
mkdir -p "$HOME"
unset VESK_API_KEY VESK_API_TOKEN VESK_API_URL VESK_ISSUER VESK_CACERT VESK_CONTEXT VESK_OUTPUT VESK_QUERY \
  VESK_WATCH VESK_MAX_ITEMS VESK_NO_PAGINATE VESK_DRY_RUN VESK_YES VESK_PROJECT
"$vesk" config set-context bench --api "$api" --issuer "$(ready .issuer_url)" --factory "$(ready .factory_url)" \
  --billing "$(ready .billing_url)" --cacert-file "$ca" >/dev/null 2>&1
"$vesk" config use-context bench >/dev/null 2>&1
"$vesk" login --api-key "$client_id:$client_secret" >/dev/null 2>&1

# A warm-up that also checks the result; it leaves the minted token in the cache.
count=$("$vesk" compute instance list -o json | jq length)
[ "$count" = "$servers" ] || { echo "vesk listed $count servers, want $servers" >&2; exit 1; }

# The same pages for curl: a token from the issuer, then the marker chain.
token=$(curl -sf --cacert "$ca" -u "$client_id:$client_secret" -d grant_type=client_credentials \
  -d scope=openid "$(ready .issuer_url)/oauth/v2/token" | jq -r .access_token)
first="$api/v1/openstack/compute/v2.1/servers/detail?limit=$page"
urls=("$first")
while IFS= read -r marker; do urls+=("$first&marker=$marker"); done < <(
  "$vesk" compute instance list -o json | jq -r "[.[] | .id] | . as \$ids | range($page - 1; length - 1; $page) | \$ids[.]")
[ ${#urls[@]} -eq $((servers / page)) ] || { echo "want $((servers / page)) pages, got ${#urls[@]}" >&2; exit 1; }
curl_args=(-sf --cacert "$ca" -H "Authorization: Bearer $token" -H "Accept: application/json")

# The compared commands. Each writes "wall_ms max_rss_kb cpu_ms" to $tmp/m: wall
# time around the whole command, the largest peak memory of its processes, and the
# CPU time (user + system) of its curl or vesk processes.
now_ms() { echo $(($(date +%s%N) / 1000000)); }
ptime() {  # ptime CMD...: runs CMD; adds its peak memory and CPU time to rss and cpu
  local m u s
  /usr/bin/time -f '%M %U %S' -o "$tmp/time" "$@"
  read -r m u s < <(tail -n1 "$tmp/time")
  ((m > rss)) && rss=$m
  cpu=$((cpu + $(awk -v u="$u" -v s="$s" 'BEGIN {printf "%d", (u + s) * 1000}')))
}
timed() {  # timed CMD...: one process
  local t0 t1 rss=0 cpu=0
  t0=$(now_ms)
  ptime "$@" >/dev/null
  t1=$(now_ms)
  echo "$((t1 - t0)) $rss $cpu" >"$tmp/m"
}
vesk_list() { timed "$vesk" compute instance list -o json; }
curl_one() { timed curl "${curl_args[@]}" "${urls[@]}"; }
curl_loop() {
  local t0 t1 rss=0 cpu=0 u
  t0=$(now_ms)
  for u in "${urls[@]}"; do ptime curl "${curl_args[@]}" "$u" >/dev/null; done
  t1=$(now_ms)
  echo "$((t1 - t0)) $rss $cpu" >"$tmp/m"
}
curl_jq_loop() {  # what a script would write: each marker read from the previous page by jq
  local t0 t1 rss=0 cpu=0 u=$first n=0 got marker
  t0=$(now_ms)
  while :; do
    ptime curl "${curl_args[@]}" -o "$tmp/page" "$u"
    read -r got marker < <(jq -r '.servers | "\(length) \(.[-1].id // "")"' "$tmp/page")
    n=$((n + got))
    ((got < page)) && break
    u="$first&marker=$marker"
  done
  t1=$(now_ms)
  [ "$n" = "$servers" ] || { echo "curl + jq fetched $n servers" >&2; exit 1; }
  echo "$((t1 - t0)) $rss $cpu" >"$tmp/m"
}

stat() { ctl GET /stats | jq -r "$1"; }
names=(vesk_list curl_loop curl_one curl_jq_loop)
declare -A walls rsss cpus conns used reqs
for ((r = 0; r < runs; r++)); do
  for c in "${names[@]}"; do
    ctl DELETE /stats >/dev/null
    before=$(stat .connections_accepted)
    "$c"
    after=$(stat '"\(.connections_accepted) \(.connections_used) \(.requests)"')
    read -r wall rss cpu <"$tmp/m"
    read -r acc u n <<<"$after"
    walls[$c]+="$wall"$'\n'
    rsss[$c]+="$rss"$'\n'
    cpus[$c]+="$cpu"$'\n'
    # The request that read "after" opened one connection of its own.
    conns[$c]=$((acc - before - 1))
    used[$c]=$u
    reqs[$c]=$n
  done
done

median() { sort -n | awk 'NF {a[++n] = $1} END {print a[int((n + 1) / 2)]}'; }
label() {
  case $1 in
    vesk_list) echo "vesk compute instance list -o json" ;;
    curl_loop) echo "curl, 20 processes (known URLs)" ;;
    curl_one) echo "curl, 1 process with 20 URLs" ;;
    curl_jq_loop) echo "curl + jq loop (markers found)" ;;
  esac
}

printf '%s servers, %s pages of %s; medians of %s rounds; vesk-sim on %s\n\n' "$servers" $((servers / page)) \
  "$page" "$runs" "$api"
printf '%-36s %8s %8s %12s %6s %6s %9s\n' "command" "wall ms" "cpu ms" "peak RSS KB" "conns" "used" "requests"
for c in "${names[@]}"; do
  printf '%-36s %8s %8s %12s %6s %6s %9s\n' "$(label "$c")" "$(printf '%s' "${walls[$c]}" | median)" \
    "$(printf '%s' "${cpus[$c]}" | median)" "$(printf '%s' "${rsss[$c]}" | median)" "${conns[$c]}" "${used[$c]}" \
    "${reqs[$c]}"
done
echo
echo "cpu: user + system time of the vesk or curl processes (jq excluded); conns: connections the simulator"
echo "accepted during the run; used: those that carried a request; requests: including the walk's last, empty"
echo "page (vesk and the jq loop stop only on a short page)."
