#!/usr/bin/env bash
# Times jmespath-cli against the jp tool on the generated server list (~15 MB).
#
#   bench/jmespath_vs_jp.sh [BUILD_DIR] [RUNS] [COPIES]
#
# BUILD_DIR holds bench/jmespath-cli (default: build). Every figure is a median of
# RUNS runs (default 5) timed with bash's time. For each expression the two tools
# must give the same result; then it prints
#   - end to end (read + parse + evaluate + print): median wall and CPU (user +
#     system) milliseconds of ours as built (malloc with transparent huge pages),
#     ours with plain malloc (wall only) and jp;
#   - evaluation alone: ours measured inside the process (median of RUNS searches),
#     and for both tools an estimate from whole runs, as jp cannot time its own
#     evaluation: (CPU time of length([E, E, ...]) with COPIES copies of E (default
#     20) - CPU time of a constant expression) / COPIES. CPU time, because on a
#     shared machine wall-time differences drown in noise.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
runs=${2:-5}
copies=${3:-20}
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

# measure CMD...: sets wall to the median wall time (ms) of RUNS runs and cpu to
# the median CPU time (user + system, ms), as a shared machine disturbs wall times.
wall=0
cpu=0
measure() {
  local TIMEFORMAT='%3R %3U %3S' t walls=() cpus=()
  for ((i = 0; i < runs; i++)); do
    t=$( { time "$@" >/dev/null 2>&1; } 2>&1)
    walls+=("${t%% *}")
    cpus+=("$(awk '{print $2 + $3}' <<<"$t")")
  done
  wall=$(printf '%s\n' "${walls[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.1f", 1000*a[int((NR+1)/2)]}')
  cpu=$(printf '%s\n' "${cpus[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.1f", 1000*a[int((NR+1)/2)]}')
}

ours() { "$cli" "$data" "$1"; }
ours_plain() { GLIBC_TUNABLES=glibc.malloc.hugetlb=0 "$cli" "$data" "$1"; }
theirs() { "$jp" -c -f "$data" "$1"; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) print "-"; else printf "%.1fx", a / b }'; }

printf 'document: %s bytes; medians of %s runs; evaluation estimates from %s copies\n\n' \
  "$(wc -c <"$data")" "$runs" "$copies"
measure ours "$constant"; c_ours=$wall c_ours_cpu=$cpu
measure ours_plain "$constant"; c_plain=$wall
measure theirs "$constant"; c_jp=$wall c_jp_cpu=$cpu
printf 'read + parse only (%s)\n  wall ms: ours %s, ours with plain malloc %s, jp %s (jp/ours %s)\n  cpu ms:  ours %s, jp %s (jp/ours %s)\n\n' \
  "$constant" "$c_ours" "$c_plain" "$c_jp" "$(ratio "$c_jp" "$c_ours")" \
  "$c_ours_cpu" "$c_jp_cpu" "$(ratio "$c_jp_cpu" "$c_ours_cpu")"

per_copy() { awk -v a="$1" -v b="$2" -v n="$copies" 'BEGIN { d = (a - b) / n; printf "%.1f", (d > 0 ? d : 0) }'; }

for e in "${exprs[@]}"; do
  ours "$e" >"$tmp/ours.json"
  theirs "$e" >"$tmp/jp.json"
  "$cli" "$tmp/jp.json" @ >"$tmp/jp-normal.json"  # jp's result in our writer's form
  if ! cmp -s "$tmp/ours.json" "$tmp/jp-normal.json"; then
    echo "results differ for: $e" >&2
    exit 1
  fi
  measure ours "$e"; t_ours=$wall u_ours=$cpu
  measure ours_plain "$e"; t_plain=$wall
  measure theirs "$e"; t_jp=$wall u_jp=$cpu

  many="length([$e"
  for ((k = 1; k < copies; k++)); do many+=", $e"; done
  many+="])"
  measure theirs "$many"; eval_jp=$(per_copy "$cpu" "$c_jp_cpu")
  measure ours "$many"; eval_ours_est=$(per_copy "$cpu" "$c_ours_cpu")
  eval_ours=$("$cli" --time --repeat "$runs" "$data" "$e" 2>&1 >/dev/null | sed -n 's/.*search \([0-9.]*\) ms.*/\1/p')

  printf '%s\n' "$e"
  printf '  end to end  wall ms: ours %s, plain malloc %s, jp %s (jp/ours %s)\n' \
    "$t_ours" "$t_plain" "$t_jp" "$(ratio "$t_jp" "$t_ours")"
  printf '              cpu ms:  ours %s, jp %s (jp/ours %s)\n' "$u_ours" "$u_jp" "$(ratio "$u_jp" "$u_ours")"
  printf '  evaluation  ms: ours in process %s; estimated ours %s, jp %s (jp/ours %s)\n' \
    "$eval_ours" "$eval_ours_est" "$eval_jp" "$(ratio "$eval_jp" "$eval_ours_est")"
done
