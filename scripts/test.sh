#!/usr/bin/env bash
# Sets up, builds (warnings as errors) and runs every test. Pass --asan for the
# address and undefined-behaviour sanitizer build, or --tsan for the tests of
# the modules whose state threads share (the case index, the archive store,
# live capture and the web server) under the thread sanitizer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
(cd "$here/ui" && npx --no-install tsc --noEmit -p .)
preset=debug
[ "${1:-}" = "--asan" ] && preset=asan
[ "${1:-}" = "--tsan" ] && preset=tsan
cmake --preset "$preset" -S "$here" >/dev/null
if [ "$preset" = tsan ]; then
  # Only those modules' test programs (the tsan test preset's labels). The
  # preset also tells the sanitizer which reports to leave out
  # (scripts/tsan-suppressions.txt), lets the tests that kill a forked copy of
  # themselves start its threads (as they do in the other builds), and gives
  # libvips one worker: its thread pool, which the sanitizer can't see into,
  # turns one thumbnail into minutes of waits under it.
  cmake --build --preset tsan --target cases_test store_test web_test web_http_test listener_test \
    listener_bridge_test listener_keys_test
else
  cmake --build --preset "$preset"
fi
# In a network namespace of their own with only loopback up, no test can
# reach or even resolve an outside host; where the machine allows none,
# loopback.sh says so before the tests start (and CI's
# PELLISTAN_LOOPBACK_ONLY makes that a failure).
bash "$here/scripts/loopback.sh" ctest --preset "$preset"
