#!/usr/bin/env bash
# Builds vesk and shows what it does.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build vesk
vesk=build/cli/vesk
run() { printf '\n$ vesk %s\n' "$*"; "$vesk" "$@"; }

export HOME="$(mktemp -d)"
trap 'rm -rf "$HOME"' EXIT

run --help
run version
run version -o yaml
run config set-context lab --api https://api.lab.example
run config list-contexts -o table
printf '\n$ vesk version -o xml   # errors are JSON on stderr, exit 2\n'
"$vesk" version -o xml || echo "(exit $?)"
