#!/usr/bin/env bash
# Sets up, builds (warnings as errors) and runs every test. Pass --asan for the
# address and undefined-behaviour sanitizer build.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
(cd "$here/ui" && npx --no-install tsc --noEmit -p .)
preset=debug
[ "${1:-}" = "--asan" ] && preset=asan
cmake --preset "$preset" -S "$here" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
