#!/usr/bin/env bash
# Every benchmark of vesk in one run, printed as one table:
#
#   bench/run.sh [SIZES...]        e.g. bench/run.sh 10000 100000 (the default)
#
# It builds what it needs into build/ (or $BUILD), installs the comparison tools
# from Debian packages when they are missing (hyperfine, jp, jq, curl, time, valgrind),
# starts a vesk-sim of its own seeded with servers of about 1.9 KB each, and
# measures side by side in the same run, so that the ratios hold on a busy machine:
#   - listing every server (json, yaml, table, a filtering query, a counting query)
#     against the floor: curl fetching the same pages on one keep-alive connection
#     from bench/floor-server, which answers them from memory as the simulator
#     rendered them; the simulator serving the same pages as a row of its own;
#     peak memory against the payload; the connections the simulator accepted;
#   - the writers alone (bench/writers) and as the difference of two runs;
#   - start-up of commands that send nothing against a C++ hello world (times and,
#     steady under load, instructions), and the
#     cost of building the command tree, as a start and as help builds it (bench/tree);
#   - the first request (whoami, token cached) against curl on the same URL;
#   - id completion against the simulator.
# Times are hyperfine's median over RUNS runs (default 10; RUNS_LARGE, default 3,
# from 50,000 servers on) after WARMUP warm-ups (default 2), with the spread as
# min-max. Peak memory is the median of three runs' maximum resident set size.
# Nothing here asserts a time: it reports. Everything runs on loopback in a
# temporary HOME; the simulator is stopped by its PID at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${BUILD:-$root/build}
runs=${RUNS:-10}
runs_large=${RUNS_LARGE:-3}
warmup=${WARMUP:-2}
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10000 100000)
page=500

tools=()
for t in hyperfine jp jq curl valgrind; do command -v "$t" >/dev/null || tools+=("$t"); done
[ -x /usr/bin/time ] || tools+=(time)
if [ ${#tools[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "bench: installing ${tools[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${tools[@]}" >/dev/null
fi

# BUILD may also name a folder of binaries kept from another build (cli/vesk,
# sim/vesk-sim, bench/floor-server, bench/hello, bench/writers, bench/tree), to measure
# that build again.
if [ -f "$build/build.ninja" ] || [ ! -x "$build/cli/vesk" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    "$root/scripts/setup.sh"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  ninja -C "$build" vesk vesk-sim floor-server hello writers writer_speed tree sim_scale >/dev/null
fi
vesk=$build/cli/vesk
sim=$build/sim/vesk-sim

tmp=$(mktemp -d)
simpid=""
floorpid=""
# stop PID: ends a process this script started, and reaps it.
stop() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  stop "$floorpid"
  stop "$simpid"
  rm -rf "$tmp"
}
trap cleanup EXIT
# await NAME PID FILE LOG: waits up to 30 s for the server PID to write FILE.
await() {
  for _ in $(seq 300); do
    [ -s "$3" ] && return 0
    kill -0 "$2" 2>/dev/null || { cat "$4" >&2; exit 1; }
    sleep 0.1
  done
  echo "$1 did not become ready" >&2
  exit 1
}

"$sim" --state-dir "$tmp/state" --ephemeral --settle-ms 0 --ready-file "$tmp/ready.json" >"$tmp/sim.log" 2>&1 &
simpid=$!
await vesk-sim "$simpid" "$tmp/ready.json" "$tmp/sim.log"
ready() { jq -r "$1" "$tmp/ready.json"; }
api=$(ready .api_url)
issuer=$(ready .issuer_url)
control=$(ready .control_url)
ca=$(ready .ca_file)
client_id=$(ready '.keys[2].client_id')
client_secret=$(ready '.keys[2].client_secret')
ctl() { curl -sf --cacert "$ca" -X "$1" "$control$2" ${3:+-d "$3"}; }

# What a create of a typical server sends, and the members the compute service adds
# to its detail view: about 1.9 KB a server.
seed_request='{"flavorRef":"m1.medium","imageRef":"6c1ed4b2-3f1a-4c0e-9a4e-0c6b1f0d9a11","key_name":"deploy",
  "networks":[{"uuid":"4b1f3c9e-2d7a-4e11-8f0a-6a2c9d1e7b30"},{"uuid":"9e0d2c4f-7b3a-4a6e-b1c8-2f5e8d9a0c47"}],
  "metadata":{"env":"prod","owner":"team-payments","role":"web","tier":"frontend","cost-center":"cc-4711"}}'
seed_body='{"OS-DCF:diskConfig":"MANUAL","OS-EXT-AZ:availability_zone":"eu-central-1a",
  "OS-EXT-SRV-ATTR:host":"compute-017","OS-EXT-SRV-ATTR:hypervisor_hostname":"compute-017.eu-central-1.vesk.internal",
  "OS-EXT-SRV-ATTR:instance_name":"instance-0001a2b3","OS-EXT-STS:power_state":1,"OS-EXT-STS:vm_state":"active",
  "OS-SRV-USG:launched_at":"2026-03-01T10:00:12.000000","OS-SRV-USG:terminated_at":null,
  "accessIPv4":"","accessIPv6":"","config_drive":"","description":"payments frontend","host_status":"UP",
  "hostId":"3f0c8a9be1d24c7a5e6f0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f70",
  "flavor":{"disk":40,"ephemeral":0,"original_name":"m1.medium","ram":4096,"swap":0,"vcpus":2,
    "extra_specs":{"hw:cpu_policy":"shared","hw_rng:allowed":"true","quota:disk_read_iops_sec":"2000",
      "quota:disk_write_iops_sec":"1000"}},
  "image":{"id":"6c1ed4b2-3f1a-4c0e-9a4e-0c6b1f0d9a11","links":[{"rel":"bookmark",
    "href":"https://api.vesk.cloud/v1/openstack/compute/images/6c1ed4b2-3f1a-4c0e-9a4e-0c6b1f0d9a11"}]},
  "locked":false,"locked_reason":null,"progress":0,
  "os-extended-volumes:volumes_attached":[{"delete_on_termination":false,"id":"0b7e5f3a-1c2d-4e5f-8a9b-0c1d2e3f4a5b"}],
  "security_groups":[{"name":"default"},{"name":"web-frontend"},{"name":"monitoring"}],
  "server_groups":["a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"],"tags":["web","prod","payments"],
  "tenant_id":"5d8a1e0f2b3c4d5e6f708192a3b4c5d6","trusted_image_certificates":null}'

export HOME=$tmp/home
mkdir -p "$HOME"
unset VESK_API_KEY VESK_API_TOKEN VESK_API_URL VESK_ISSUER VESK_CACERT VESK_CONTEXT VESK_OUTPUT VESK_QUERY \
  VESK_WATCH VESK_MAX_ITEMS VESK_NO_PAGINATE VESK_DRY_RUN VESK_YES VESK_PROJECT
"$vesk" config set-context bench --api "$api" --issuer "$issuer" --factory "$(ready .factory_url)" \
  --billing "$(ready .billing_url)" --cacert-file "$ca" >/dev/null
"$vesk" config use-context bench >/dev/null
"$vesk" login --api-key "$client_id:$client_secret" >/dev/null 2>&1
"$vesk" whoami >/dev/null  # mints the token the runs below find cached
token=$(curl -sf --cacert "$ca" -u "$client_id:$client_secret" -d grant_type=client_credentials \
  -d scope=openid "$issuer/oauth/v2/token" | jq -r .access_token)
curl_args=(-sf --cacert "$ca" -H "Authorization: Bearer $token" -H "Accept: application/json")

# Rows of the table: label, median ms, spread, peak RSS, ratio, goal.
rows=()
row() { rows+=("$1|$2|$3|$4|$5|$6"); }
section() { rows+=("#$1"); }

# hf NAME CMD...: hyperfine, no shell, output discarded; sets med and spread (ms).
declare -A med spread
hf() {
  local name=$1 n=$runs
  shift
  [ "${large:-0}" = 1 ] && n=$runs_large
  # Without a shell hyperfine splits the command line itself: quote every word.
  hyperfine -N --style none --warmup "$warmup" --runs "$n" --export-json "$tmp/hf.json" "$(printf '%q ' "$@")" \
    >/dev/null 2>"$tmp/hf.err" || { cat "$tmp/hf.err" >&2; return 1; }
  read -r m lo hi < <(jq -r '.results[0] | "\(.median * 1000) \(.min * 1000) \(.max * 1000)"' "$tmp/hf.json")
  med[$name]=$(printf '%.1f' "$m")
  spread[$name]=$(printf '%.0f-%.0f' "$lo" "$hi")
}
# rss CMD...: median of three runs' peak resident set size, in MiB.
rss() {
  local a=()
  for _ in 1 2 3; do
    /usr/bin/time -f %M -o "$tmp/time" "$@" >/dev/null
    a+=("$(tail -n1 "$tmp/time")")
  done
  printf '%s\n' "${a[@]}" | sort -n | awk 'NR == 2 {printf "%.1f", $1 / 1024}'
}
# instr CMD...: instructions the command executes (callgrind), which the load of a
# shared machine does not move: the steady ratio beside the times of short commands.
instr() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" >/dev/null 2>"$tmp/cg.err" || true
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$tmp/cg.err"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) print "-"; else printf "%.2fx", a / b }'; }
mbps() { awk -v bytes="$1" -v ms="$2" 'BEGIN { if (ms <= 0) print "-"; else printf "%.0f MB/s", bytes / 1e6 / (ms / 1000) }'; }
# connections CMD...: the connections the simulator accepted while CMD ran once.
connections() {
  ctl DELETE /stats >/dev/null
  local before after
  before=$(ctl GET /stats | jq .connections_accepted)
  "$@" >/dev/null
  after=$(ctl GET /stats | jq .connections_accepted)
  # The request that read "after" opened a connection of its own.
  echo $((after - before - 1))
}

seeded=0
for n in "${sizes[@]}"; do
  large=0
  ((n >= 50000)) && large=1
  # 9 in 10 servers ACTIVE, the rest SHUTOFF, in blocks of 1,000.
  while ((seeded < n)); do
    chunk=$((n - seeded < 1000 ? n - seeded : 1000))
    state=ACTIVE
    (((seeded / 1000) % 10 == 9)) && state=SHUTOFF
    ctl POST /seed "{\"collection\":\"servers\",\"count\":$chunk,\"state\":\"$state\",\"request\":$seed_request,\"body\":$seed_body}" >/dev/null
    seeded=$((seeded + chunk))
  done

  "$vesk" compute instance list -o json >"$tmp/list.json"
  count=$(jq length "$tmp/list.json")
  [ "$count" = "$n" ] || { echo "vesk listed $count servers, want $n" >&2; exit 1; }
  # The pages as the simulator serves them, each kept for the floor under its marker.
  first="/v1/openstack/compute/v2.1/servers/detail?limit=$page"
  targets=("$first")
  markers=("")
  while IFS= read -r marker; do
    targets+=("$first&marker=$marker")
    markers+=("$marker")
  done < <(jq -r "[.[] | .id] | . as \$ids | range($page - 1; length; $page) | \$ids[.]" "$tmp/list.json")
  rm -rf "$tmp/pages"
  mkdir "$tmp/pages"
  payload=0
  for i in "${!targets[@]}"; do
    curl "${curl_args[@]}" -o "$tmp/pages/$i" "$api${targets[$i]}"
    printf '%s\t%s\n' "${markers[$i]}" "$tmp/pages/$i"
    payload=$((payload + $(wc -c <"$tmp/pages/$i")))
  done >"$tmp/pages/index"
  stop "$floorpid"
  rm -f "$tmp/floor.port"
  "$build/bench/floor-server" "$tmp/state/server.pem" "$tmp/state/server-key.pem" "$tmp/pages/index" \
    "$tmp/floor.port" 2>"$tmp/floor.log" &
  floorpid=$!
  await floor-server "$floorpid" "$tmp/floor.port" "$tmp/floor.log"
  floor_api="https://127.0.0.1:$(cat "$tmp/floor.port")"
  urls=()
  sim_urls=()
  for t in "${targets[@]}"; do
    urls+=("$floor_api$t")
    sim_urls+=("$api$t")
  done
  count=$("$vesk" --api-url "$floor_api" compute instance list -o json | jq length)
  [ "$count" = "$n" ] || { echo "vesk listed $count servers from the floor, want $n" >&2; exit 1; }
  payload_mib=$(awk -v b="$payload" 'BEGIN {printf "%.1f", b / 1048576}')
  per=$(awk -v b="$payload" -v n="$n" 'BEGIN {printf "%.2f", b / n / 1000}')
  section "list of $n servers: ${#urls[@]} pages, payload $payload_mib MiB ($per KB a server)"

  # One curl process, every URL, one keep-alive connection: the floor. The same from
  # the simulator shows what serving costs it, which the floor leaves out.
  hf floor curl "${curl_args[@]}" -o /dev/null "${urls[@]}"
  floor=${med[floor]}
  hf simserve curl "${curl_args[@]}" -o /dev/null "${sim_urls[@]}"
  row "floor: curl, one connection, ${#urls[@]} pages from memory (floor-server)" "$floor" "${spread[floor]}" \
    "$(rss curl "${curl_args[@]}" -o /dev/null "${urls[@]}")" "1.00x" "$(mbps "$payload" "$floor")"
  row "the same pages from vesk-sim (curl, one connection)" "${med[simserve]}" "${spread[simserve]}" "" \
    "$(ratio "${med[simserve]}" "$floor")" \
    "the simulator's own serving: $(awk -v a="${med[simserve]}" -v b="$floor" 'BEGIN {printf "%.1f", a - b}') ms"
  list_rss=""
  for f in json yaml table query count; do
    case $f in
      json | yaml | table) args=(compute instance list -o "$f") ;;
      query) args=(compute instance list -o json --query "[?status=='ACTIVE'].name") ;;
      count) args=(compute instance list -o json --query "length(@)") ;;
    esac
    hf "$f" "$vesk" --api-url "$floor_api" "${args[@]}"
    m=$(rss "$vesk" --api-url "$floor_api" "${args[@]}")
    goal="RSS $(ratio "$m" "$payload_mib") of payload (goal 2x)"
    if [ "$f" = json ]; then
      list_rss=$m
      # The floor server keeps no count of connections: this one run goes to the simulator.
      goal="goal 3x floor (stretch 2x); $goal; conns $(connections "$vesk" "${args[@]}") (goal 1)"
    fi
    row "vesk ${args[*]}" "${med[$f]}" "${spread[$f]}" "$m" "$(ratio "${med[$f]}" "$floor")" "$goal"
  done

  # The writers: alone, and as the difference of two runs (same fetch and parse).
  "$vesk" compute instance list -o yaml >"$tmp/list.yaml"
  "$vesk" compute instance list -o table >"$tmp/list.table"
  large_runs=$runs
  [ "$large" = 1 ] && large_runs=$runs_large
  while read -r f m lo hi bytes; do
    row "writer alone: $f ($bytes bytes)" "$m" "$(printf '%.0f-%.0f' "$lo" "$hi")" "" "$(mbps "$bytes" "$m")" \
      "wall clock, output counted"
  done < <("$build/bench/writers" "$tmp/list.json" "$large_runs")
  # The same writers over n generated servers, in MB/s of the thread's processor time,
  # which the load of a shared machine moves least.
  while read -r f m lo hi bytes; do
    goal="goal 400 MB/s"
    [ "$f" = json ] && goal="goal 1000 MB/s"
    row "writer alone, processor time: $f ($bytes bytes)" "" "$lo-$hi MB/s" "" "$m MB/s" "$goal"
  done < <("$build/bench/writer_speed" "$n")
  for f in json yaml table; do
    d=$(awk -v a="${med[$f]}" -v b="${med[count]}" 'BEGIN {printf "%.1f", a - b}')
    bytes=$(wc -c <"$tmp/list.$f")
    row "writer as run difference: $f minus length(@)" "$d" "" "" "$(mbps "$bytes" "$d")" ""
  done

  # More rows for this size: each bench/rows/list-*.sh, sourced with the helpers above
  # (hf, rss, row, ratio, mbps) and n, floor, floor_api, payload, payload_mib at hand.
  for more in "$here"/rows/list-*.sh; do
    [ -e "$more" ] || continue
    # shellcheck source=/dev/null
    . "$more"
  done
done

# Start-up of commands that send nothing, beside a C++ hello world.
section "start-up (commands that send nothing)"
large=0
runs_saved=$runs
runs=$((runs * 10))
hf hello "$build/bench/hello"
hello_instr=$(instr "$build/bench/hello")
row "C++ hello world (bench/hello)" "${med[hello]}" "${spread[hello]}" "$(rss "$build/bench/hello")" "1.00x" \
  "$hello_instr instructions"
echo '[]' >"$tmp/empty.json"
hf jp jp -f "$tmp/empty.json" @
row "jp -f empty.json @ (a Go program, for comparison)" "${med[jp]}" "${spread[jp]}" "$(rss jp -f "$tmp/empty.json" @)" \
  "$(ratio "${med[jp]}" "${med[hello]}")" ""
for c in version help dryrun contexts complete; do
  case $c in
    version) args=(version --client) ;;
    help) args=(--help) ;;
    dryrun) args=(compute instance create --name web --flavor m1.small --dry-run -o json) ;;
    contexts) args=(config list-contexts -o json) ;;
    complete) args=(__complete compute instance "") ;;
  esac
  hf "$c" "$vesk" "${args[@]}"
  row "vesk ${args[*]}" "${med[$c]}" "${spread[$c]}" "$(rss "$vesk" "${args[@]}")" \
    "$(ratio "${med[$c]}" "${med[hello]}")" "goal 1.5x; instructions $(ratio "$(instr "$vesk" "${args[@]}")" "$hello_instr")"
done
runs=$runs_saved
{ read -r tm tlo thi; read -r wm wlo whi; } < <("$build/bench/tree" 500)
row "building the root a start builds (bench/tree, in process)" "$(awk -v u="$tm" 'BEGIN {printf "%.3f", u / 1000}')" \
  "$(awk -v a="$tlo" -v b="$thi" 'BEGIN {printf "%.3f-%.3f", a / 1000, b / 1000}')" "" \
  "$(awk -v u="$tm" -v s="${med[version]}" 'BEGIN {printf "%.0f%%", u / 10 / s}') of version" "families built when reached"
row "building the whole tree, as help does" "$(awk -v u="$wm" 'BEGIN {printf "%.3f", u / 1000}')" \
  "$(awk -v a="$wlo" -v b="$whi" 'BEGIN {printf "%.3f-%.3f", a / 1000, b / 1000}')" "" \
  "$(awk -v u="$wm" -v s="${med[version]}" 'BEGIN {printf "%.0f%%", u / 10 / s}') of version" ""

# The first request: whoami with the token cached, beside curl on the same URL.
section "first request and completion"
hf curlwho curl "${curl_args[@]}" -o /dev/null "$api/v1/whoami"
hf whoami "$vesk" whoami -o json
curl_instr=$(instr curl "${curl_args[@]}" -o /dev/null "$api/v1/whoami")
row "curl $api/v1/whoami" "${med[curlwho]}" "${spread[curlwho]}" "" "1.00x" "$curl_instr instructions"
row "vesk whoami (token cached)" "${med[whoami]}" "${spread[whoami]}" "" "$(ratio "${med[whoami]}" "${med[curlwho]}")" \
  "goal 1.5x; instructions $(ratio "$(instr "$vesk" whoami -o json)" "$curl_instr")"
[ "$("$vesk" __complete compute instance get "" | grep -c .)" -gt 100 ] || { echo "id completion offered nothing" >&2; exit 1; }
hf completeids "$vesk" __complete compute instance get ""
row "vesk __complete compute instance get '' (ids)" "${med[completeids]}" "${spread[completeids]}" "" "" \
  "goal under 100 ms"

echo
printf 'vesk bench, %s, %s; hyperfine median of %s runs (%s from 50,000 servers on) after %s warm-ups;\n' \
  "$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)" "$(date -u +%Y-%m-%dT%H:%MZ)" \
  "$runs" "$runs_large" "$warmup"
printf 'start-up rows %s runs; load average at the end: %s\n\n' "$((runs * 10))" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-70s %10s %13s %9s %17s  %s\n' "what" "median ms" "spread ms" "RSS MiB" "ratio" "goal / note"
for r in "${rows[@]}"; do
  if [[ $r == \#* ]]; then
    printf '\n%s\n' "${r#\#}"
    continue
  fi
  IFS='|' read -r what m s rs ra g <<<"$r"
  printf '%-70s %10s %13s %9s %17s  %s\n' "${what:0:70}" "$m" "$s" "$rs" "$ra" "$g"
done

# The simulator itself at scale (SIM_SCALE resources a collection, default 100,000; 0
# leaves it out): list pages, quota, load balancer and DNS operations, and what keeping
# its state costs a write. A table of its own: microseconds of round trip on loopback.
sim_scale=${SIM_SCALE:-100000}
if [ "$sim_scale" -gt 0 ]; then
  echo
  "$build/bench/sim_scale" "$sim_scale"
fi
