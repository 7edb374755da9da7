#!/usr/bin/env bash
# Sets up, builds (warnings as errors) and runs every test. Pass --asan for the
# address and undefined-behaviour sanitizer build, or --tsan for the case
# index's tests (whose builds share their work out on threads) under the
# thread sanitizer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
(cd "$here/ui" && npx --no-install tsc --noEmit -p .)
preset=debug
[ "${1:-}" = "--asan" ] && preset=asan
[ "${1:-}" = "--tsan" ] && preset=tsan
cmake --preset "$preset" -S "$here" >/dev/null
if [ "$preset" = tsan ]; then
  cmake --build --preset tsan --target cases_test
else
  cmake --build --preset "$preset"
fi
# In a network namespace of their own with only loopback up, no test can
# reach or even resolve an outside host; where the machine allows none,
# loopback.sh says so before the tests start (and CI's
# PELLISTAN_LOOPBACK_ONLY makes that a failure).
bash "$here/scripts/loopback.sh" ctest --preset "$preset"
