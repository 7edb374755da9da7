#!/usr/bin/env bash
# Runs a command where only loopback exists: in a network namespace of its
# own with lo up, so that nothing it starts can reach, or even resolve, an
# outside host. As root that is `unshare -n`; otherwise an unprivileged user
# namespace (`unshare -rn`, in which the command runs as that namespace's
# root), where the system allows one. Inside, PELLISTAN_ISOLATED=1 says so,
# and the tests check that it holds.
#
# On a machine that allows neither, it says so plainly before the command
# starts and runs it on the open network, or, when PELLISTAN_LOOPBACK_ONLY is
# set (as CI sets it), refuses to run it at all.
set -euo pipefail
if [ "$#" -eq 0 ]; then
  echo "usage: $0 command [argument ...]" >&2
  exit 2
fi

# Brings lo up in the new namespace and runs what follows it there.
inside='PATH="$PATH:/usr/sbin:/sbin"; ip link set lo up && PELLISTAN_ISOLATED=1 exec "$@"'
ways=()
[ "$(id -u)" = 0 ] && ways+=("-n")
ways+=("-rn")
for way in "${ways[@]}"; do
  # Tried first with a command that does nothing, so that a machine that
  # refuses the namespace is told apart from a command that fails.
  if unshare "$way" sh -c "$inside" sh true >/dev/null 2>&1; then
    exec unshare "$way" sh -c "$inside" sh "$@"
  fi
done

if [ -n "${PELLISTAN_LOOPBACK_ONLY:-}" ]; then
  echo "$0: this machine allows no network namespace (that needs root, or unprivileged user namespaces)," \
       "and PELLISTAN_LOOPBACK_ONLY asks for one: not running $1" >&2
  exit 1
fi
echo "$0: NOT ISOLATED: this machine allows no network namespace (that needs root, or unprivileged user" \
     "namespaces), so what follows runs on its open network and could reach outside hosts." >&2
unset PELLISTAN_ISOLATED
exec "$@"
