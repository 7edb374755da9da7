#!/bin/sh
# Runs a command with a keyring of its own: a private session bus
# (dbus-run-session) with GNOME Keyring's Secret Service on it, its login
# keyring made and unlocked for the run in a home folder of its own, so that
# nothing reaches the keyring of the desktop the command is run from. The
# tests of the sign-in keys' encryption run through it (ctest does so):
#
#   sh scripts/with-keyring.sh COMMAND [ARG...]
set -eu
for p in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$p" >/dev/null 2>&1; then
    echo "with-keyring: $p is missing; bash scripts/setup.sh installs it" >&2
    exit 1
  fi
done
root=$(mktemp -d "${TMPDIR:-/tmp}/pellistan-keyring-XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -m 700 "$root/home" "$root/run"
export HOME="$root/home" XDG_RUNTIME_DIR="$root/run" XDG_DATA_HOME="$root/home/.local/share" \
  XDG_CONFIG_HOME="$root/home/.config" XDG_CACHE_HOME="$root/home/.cache"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SECRET_SERVICE_BUS_NAME
rc=0
# The daemon makes the login keyring with this password and unlocks it; the
# bus starts the keyring's Secret Service on the first call.
dbus-run-session -- sh -c '
  printf %s pellistan-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' sh "$@" || rc=$?
exit "$rc"
