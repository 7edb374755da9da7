#!/usr/bin/env bash
# Latency of /api/status and of the chat list on a large archive while live
# capture writes 10 messages a second beside them: the built program serves a
# copy of the given data folder (the original is never opened) with the
# simulator linked and playing new messages into its chats, and wrk measures
# the two routes at a few loads on 127.0.0.1.
# Usage: bash bench/web_live_load.sh DATA_FOLDER [path to pellistan] [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
src=${1:?"usage: web_live_load.sh DATA_FOLDER [pellistan] [seconds]"}
bin=${2:-$here/build/release/cmd/pellistan/pellistan}
secs=${3:-15}
command -v wrk >/dev/null || { echo "wrk is missing: bash scripts/setup.sh installs it" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is missing" >&2; exit 1; }
. "$here/bench/serve_copy.sh"
copy_folder "$src"

# The simulator's script: linked at once, then one message every 100 ms into
# the archive's own chats, long enough for every run below.
lines=$(((secs * 6 + 120) * 10))
sqlite3 -readonly "$data/archive.db" \
  "SELECT chat_id FROM chat WHERE chat_type IN ('individual','group') ORDER BY chat_id LIMIT 50" >"$home/chats"
live_script "$home/chats" "$lines" >"$data/simulator.jsonl"

start_copy
key=$(cat "$data/instance.key")
status() { curl -s -H "X-Pellistan-Key: $key" "http://127.0.0.1:$port/api/status"; }
for _ in $(seq 1 600); do
  status | grep -q '"state":"connected"' && break
  sleep 0.1
done
status | grep -q '"state":"connected"' || { echo "the simulator never linked" >&2; status >&2; exit 1; }
# The linker's first pass over the whole archive and the first photo scan
# (two writes a photo, each of which renews the memos) run at start; the
# figures are of the program at rest beside live capture, so wait for both.
for _ in $(seq 1 1800); do
  grep -q "Linked: \|Linker: " "$data/logs/pellistan.log" 2>/dev/null && break
  sleep 0.1
done
for _ in $(seq 1 1800); do
  curl -s -H "X-Pellistan-Key: $key" "http://127.0.0.1:$port/api/scan/status" | grep -q '"photosLeft":0' && break
  sleep 0.5
done
saved() { status | python3 -c 'import json,sys; print(json.load(sys.stdin)["link"].get("savedThisRun", 0))'; }
n0=$(saved)
t0=$(date +%s)
curl -s -o /dev/null -H "X-Pellistan-Key: $key" "http://127.0.0.1:$port/api/chats"  # the first list, uncached

run() {  # path threads connections
  echo "== $1 ($3 connections)"
  wrk -t"$2" -c"$3" -d"${secs}s" --latency -H "X-Pellistan-Key: $key" "http://127.0.0.1:$port$1" |
    grep -E "Requests/sec|Latency  |50%|90%|99%|Socket errors|Non-2xx"
}
for load in "1 1" "2 8" "4 64"; do
  run /api/status $load
  run /api/chats $load
done
n1=$(saved)
echo "live capture saved $((n1 - n0)) messages in $(($(date +%s) - t0)) s beside the runs"
