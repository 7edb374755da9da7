#!/usr/bin/env bash
# Sets up, builds the program and runs it with the given arguments (serving by
# default).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
cmake --preset release -S "$here" >/dev/null
cmake --build --preset release --target pellistan
exec "$here/build/release/cmd/pellistan/pellistan" "$@"
