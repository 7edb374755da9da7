#!/usr/bin/env bash
# The tests' network isolation (scripts/loopback.sh):
#  - run where the suite says it is isolated (PELLISTAN_ISOLATED=1), no
#    interface other than loopback is up;
#  - on a machine that allows a network namespace, loopback.sh runs its
#    command in one, with only loopback up; on one that doesn't, it says
#    before the command starts that it is not isolated.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export PATH="$PATH:/usr/sbin:/sbin"
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# The names of the interfaces that are up, one a line.
upInterfaces() { ip -o link show up | awk -F': ' '{sub(/@.*/, "", $2); print $2}'; }

if [ "${PELLISTAN_ISOLATED:-}" = 1 ]; then
  up=$(upInterfaces) || fail "ip could not list the interfaces"
  others=$(printf '%s\n' "$up" | grep -vx 'lo' || true)
  [ -z "$others" ] && printf '%s\n' "$up" | grep -qx 'lo' || fail "the suite says it is isolated, but these are up: $up"
else
  echo "the suite runs without network isolation; its interfaces are not checked"
fi

allowed=0
{ [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; } && allowed=1
[ "$allowed" = 0 ] && unshare -rn true 2>/dev/null && allowed=1
err=$(mktemp)
trap 'rm -f "$err"' EXIT
out=$(env -u PELLISTAN_LOOPBACK_ONLY bash "$here/loopback.sh" sh -c \
  'echo "isolated=${PELLISTAN_ISOLATED:-}"; ip -o link show up | awk -F": " "{sub(/@.*/, \"\", \$2); print \$2}"' 2>"$err")
rc=$?
if [ "$allowed" = 1 ]; then
  [ "$rc" = 0 ] || fail "loopback.sh failed ($rc): $(cat "$err")"
  [ "$(printf '%s\n' "$out" | head -n1)" = "isolated=1" ] || fail "loopback.sh ran its command without saying it is isolated: $out"
  [ "$(printf '%s\n' "$out" | tail -n +2)" = "lo" ] || fail "loopback.sh's namespace has more than loopback up: $out"
else
  grep -q 'NOT ISOLATED' "$err" || fail "loopback.sh ran on the open network without saying so: $(cat "$err")"
  [ "$(printf '%s\n' "$out" | head -n1)" = "isolated=" ] || fail "loopback.sh said isolated outside a namespace: $out"
fi
exit "$failed"
