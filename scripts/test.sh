#!/usr/bin/env bash
# Builds everything and runs every test (unit and end-to-end) twice: in build/, and in
# build-asan/ built by clang under AddressSanitizer and UndefinedBehaviorSanitizer, where
# each fuzz target also runs briefly over its seeds. VESK_SANITIZERS=0 skips the second.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths below the checkout are hashed relative to it, and the sanitizer tree's line
  # tables do not tie an entry to the directory it was built in: a fresh clone anywhere
  # finds what a build of the same sources elsewhere left in the cache.
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
ninja -C build
ctest --test-dir build --output-on-failure -j2 "$@"
if [ "${VESK_SANITIZERS:-1}" != 0 ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" \
    -DVESK_SANITIZE=ON -DVESK_FUZZ=ON -DVESK_BENCH=OFF >/dev/null
  ninja -C build-asan
  ctest --test-dir build-asan --output-on-failure -j2 "$@"
fi
