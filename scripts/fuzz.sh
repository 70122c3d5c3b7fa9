#!/usr/bin/env bash
# The long fuzzing campaign: every libFuzzer target over its seeds for a number of
# executions (default 10 million each), at the lowest priority so that it never
# starves other work on the machine. Builds build-asan first (clang, ASan+UBSan).
#   scripts/fuzz.sh [runs] [target...]     e.g. scripts/fuzz.sh 1000000 json jmespath
# Findings (crash-*, leak-*, timeout-*) land in build-asan/fuzz/findings/<target>/;
# a summary line per target goes to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-10000000}"
shift || true
scripts/setup.sh
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
  -DVESK_SANITIZE=ON -DVESK_FUZZ=ON -DVESK_BENCH=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
ninja -C build-asan $(printf 'fuzz/%s_fuzz ' "${targets[@]}") >/dev/null
# No allocation stacks in reports: about a tenth more executions a second on the targets
# that run the command tree. Replay a finding with ASAN_OPTIONS unset for the full report.
export ASAN_OPTIONS="${ASAN_OPTIONS:-malloc_context_size=0}"
for t in "${targets[@]}"; do
  found="build-asan/fuzz/found/$t"
  findings="build-asan/fuzz/findings/$t"
  mkdir -p "$found" "$findings"
  log="$findings/run.log"
  start=$(date +%s)
  status=0
  nice -n 19 "build-asan/fuzz/${t}_fuzz" -runs="$runs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$found" "fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo 0)
  echo "$t: ${execs:-0} executions in $(( $(date +%s) - start ))s, coverage $cov, exit $status"
done
