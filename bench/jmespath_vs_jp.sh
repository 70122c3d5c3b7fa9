#!/usr/bin/env bash
# Times jmespath-cli against the jp tool on the generated server list (~15 MB).
#
#   bench/jmespath_vs_jp.sh [BUILD_DIR] [RUNS] [COPIES]
#
# BUILD_DIR holds bench/jmespath-cli (default: build). For each expression the two
# tools must give the same result; then it prints medians over RUNS rounds
# (default 5) timed with bash's time, each round running every compared command
# once, so that a busy machine disturbs all of them alike:
#   - end to end (read + parse + evaluate + print): wall and CPU (user + system)
#     milliseconds of ours as built (malloc with transparent huge pages), ours with
#     plain malloc, and jp;
#   - evaluation alone: ours measured inside the process (median of RUNS searches),
#     and for both tools an estimate from whole runs, as jp cannot time its own
#     evaluation: (CPU time of length([E, E, ...]) with COPIES copies of E (default
#     50) - CPU time of a constant expression) / COPIES. CPU time, because wall-time
#     differences drown in the noise of a shared machine.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
runs=${2:-5}
copies=${3:-50}
cli=$build/bench/jmespath-cli
jp=${JP:-/usr/bin/jp}
[ -x "$cli" ] || { echo "no $cli: build the jmespath-cli target first" >&2; exit 1; }
[ -x "$jp" ] || { echo "no $jp: install the jp package (scripts/setup.sh)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
data=$tmp/servers.json
"$cli" --write-servers "$data"

# Keep in step with kExpressions in jmespath_servers.hpp.
exprs=(
  "[?status=='ACTIVE'].name"
  "length([?status=='ERROR'])"
  "[].{id: id, ip: addresses.*[0][0].addr}"
  "[].{id: id, ips: sort(addresses.*[].addr)}"
  "sort_by([], &name)[:10].id"
  "max_by([], &created).id"
  "[?flavor.id=='m1.large' && metadata.env=='prod'].{name: name, az: \"OS-EXT-AZ:availability_zone\"}"
  "length([].addresses.*[][].addr)"
)
constant='`0`'

# The compared commands; they read the expression from $e and $many.
ours() { "$cli" "$data" "$e"; }
plain() { GLIBC_TUNABLES=glibc.malloc.hugetlb=0 "$cli" "$data" "$e"; }
theirs() { "$jp" -c -f "$data" "$e"; }
ours_const() { "$cli" "$data" "$constant"; }
plain_const() { GLIBC_TUNABLES=glibc.malloc.hugetlb=0 "$cli" "$data" "$constant"; }
theirs_const() { "$jp" -c -f "$data" "$constant"; }
ours_many() { "$cli" "$data" "$many"; }
theirs_many() { "$jp" -c -f "$data" "$many"; }

median() { sort -n | awk '{a[NR]=$1} END {printf "%.1f", 1000*a[int((NR+1)/2)]}'; }

# measure CMD...: RUNS rounds of every CMD; sets wall[CMD] and cpu[CMD] to medians in ms.
declare -A wall cpu
measure() {
  local TIMEFORMAT='%3R %3U %3S' t c
  declare -A walls=() cpus=()
  for ((r = 0; r < runs; r++)); do
    for c in "$@"; do
      t=$( { time "$c" >/dev/null 2>&1; } 2>&1)
      walls[$c]+="${t%% *}"$'\n'
      cpus[$c]+="$(awk '{print $2 + $3}' <<<"$t")"$'\n'
    done
  done
  for c in "$@"; do
    wall[$c]=$(printf '%s' "${walls[$c]}" | median)
    cpu[$c]=$(printf '%s' "${cpus[$c]}" | median)
  done
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) print "-"; else printf "%.1fx", a / b }'; }
per_copy() { awk -v a="$1" -v b="$2" -v n="$copies" 'BEGIN { d = (a - b) / n; printf "%.2f", (d > 0 ? d : 0) }'; }

printf 'document: %s bytes; medians of %s rounds; evaluation estimates from %s copies\n\n' \
  "$(wc -c <"$data")" "$runs" "$copies"
measure ours_const plain_const theirs_const
printf 'read + parse only (%s)\n' "$constant"
printf '  wall ms: ours %s, plain malloc %s, jp %s (jp/ours %s, jp/plain %s)\n' "${wall[ours_const]}" \
  "${wall[plain_const]}" "${wall[theirs_const]}" "$(ratio "${wall[theirs_const]}" "${wall[ours_const]}")" \
  "$(ratio "${wall[theirs_const]}" "${wall[plain_const]}")"
printf '  cpu ms:  ours %s, plain malloc %s, jp %s (jp/ours %s, jp/plain %s)\n\n' "${cpu[ours_const]}" \
  "${cpu[plain_const]}" "${cpu[theirs_const]}" "$(ratio "${cpu[theirs_const]}" "${cpu[ours_const]}")" \
  "$(ratio "${cpu[theirs_const]}" "${cpu[plain_const]}")"

for e in "${exprs[@]}"; do
  ours >"$tmp/ours.json"
  theirs >"$tmp/jp.json"
  "$cli" "$tmp/jp.json" @ >"$tmp/jp-normal.json"  # jp's result in our writer's form
  if ! cmp -s "$tmp/ours.json" "$tmp/jp-normal.json"; then
    echo "results differ for: $e" >&2
    exit 1
  fi
  many="length([$e"
  for ((k = 1; k < copies; k++)); do many+=", $e"; done
  many+="])"
  measure ours plain theirs ours_const theirs_const ours_many theirs_many
  eval_ours=$(per_copy "${cpu[ours_many]}" "${cpu[ours_const]}")
  eval_jp=$(per_copy "${cpu[theirs_many]}" "${cpu[theirs_const]}")
  in_process=$("$cli" --time --repeat "$runs" "$data" "$e" 2>&1 >/dev/null | sed -n 's/.*search \([0-9.]*\) ms.*/\1/p')

  printf '%s\n' "$e"
  printf '  end to end  wall ms: ours %s, plain malloc %s, jp %s (jp/ours %s, jp/plain %s)\n' "${wall[ours]}" \
    "${wall[plain]}" "${wall[theirs]}" "$(ratio "${wall[theirs]}" "${wall[ours]}")" \
    "$(ratio "${wall[theirs]}" "${wall[plain]}")"
  printf '              cpu ms:  ours %s, plain malloc %s, jp %s (jp/ours %s, jp/plain %s)\n' "${cpu[ours]}" \
    "${cpu[plain]}" "${cpu[theirs]}" "$(ratio "${cpu[theirs]}" "${cpu[ours]}")" \
    "$(ratio "${cpu[theirs]}" "${cpu[plain]}")"
  printf '  evaluation  ms: ours %s (in process %s), jp %s (jp/ours %s)\n' \
    "$eval_ours" "$in_process" "$eval_jp" "$(ratio "$eval_jp" "$eval_ours")"
done
