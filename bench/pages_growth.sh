#!/usr/bin/env bash
# The pages whose cost once grew with the whole archive, timed on a large one
# while live capture writes 10 messages a second: Units' scan status, find in
# a chat of about 2,000 messages, the first search of a common word (its page
# alone, then its whole answer), Settings' storage figures, and the first
# Complaints and Home summary after a start. The built program serves a copy
# of the given data folder (the original is never opened) with the simulator
# linked; every request is made on a new connection to 127.0.0.1.
# Usage: bash bench/pages_growth.sh DATA_FOLDER [path to pellistan] [requests]
# FIRST_AFTER (seconds, default 20) is how long after serving began the first
# Complaints request is made.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
src=${1:?"usage: pages_growth.sh DATA_FOLDER [pellistan] [requests]"}
bin=${2:-$here/build/release/cmd/pellistan/pellistan}
n=${3:-15}
first_after=${FIRST_AFTER:-20}
command -v sqlite3 >/dev/null || { echo "sqlite3 is missing" >&2; exit 1; }
. "$here/bench/serve_copy.sh"
copy_folder "$src"

# A chat of about 2,000 messages for the find, and the chats live capture
# writes into.
find_chat=$(sqlite3 -readonly "$data/archive.db" \
  "SELECT chat_id FROM chat_total WHERE chat_id IN (SELECT chat_id FROM chat_keep WHERE mode='full')
   ORDER BY abs(messages - 2000) LIMIT 1")
find_size=$(sqlite3 -readonly "$data/archive.db" "SELECT messages FROM chat_total WHERE chat_id='$find_chat'")
sqlite3 -readonly "$data/archive.db" \
  "SELECT chat_id FROM chat WHERE chat_type IN ('individual','group') ORDER BY chat_id LIMIT 50" >"$home/chats"
live_script "$home/chats" 20000 >"$data/simulator.jsonl"

started=$(date +%s.%N)
start_copy
# An archive made before the kept totals is counted once at its first
# opening, which may outlast start_copy's minute.
for _ in $(seq 1 6000); do
  grep -q "is running" "$data/logs/pellistan.log" 2>/dev/null && break
  sleep 0.1
done
echo "serving after $(python3 -c "import time; print(round(time.time() - $started, 1))") s"
started=$(date +%s.%N)
key=$(cat "$data/instance.key")
url() { echo "http://127.0.0.1:$port$1"; }
ms() {  # the time of one request on a new connection, in ms
  curl -s -o /dev/null -w '%{time_total}\n' -H "X-Pellistan-Key: $key" "$(url "$1")" |
    python3 -c 'import sys; print(round(float(sys.stdin.read()) * 1000, 1))'
}
many() {  # label path: n requests, each on a new connection
  local label=$1 path=$2 times=()
  for _ in $(seq 1 "$n"); do times+=("$(ms "$path")"); done
  python3 - "$label" "${times[@]}" <<'PY'
import statistics, sys
label, t = sys.argv[1], sorted(float(x) for x in sys.argv[2:])
p90 = t[min(len(t) - 1, int(round(0.9 * (len(t) - 1))))]
print(f"{label:58s} median {statistics.median(t):8.1f} ms   p90 {p90:8.1f} ms   n {len(t)}")
PY
}
once() {  # label path: one request
  printf '%-58s %8s ms\n' "$1" "$(ms "$2")"
}
status() { curl -s -H "X-Pellistan-Key: $key" "$(url /api/status)"; }
for _ in $(seq 1 600); do
  status | grep -q '"state":"connected"' && break
  sleep 0.1
done
status | grep -q '"state":"connected"' || { echo "the simulator never linked" >&2; status >&2; exit 1; }
messages=$(sqlite3 -readonly "$data/archive.db" "SELECT COALESCE(SUM(messages),0) FROM chat_total")
echo "archive: $messages messages; find in $find_chat ($find_size messages); live capture writes 10 a second"

# The first Complaints after a start, FIRST_AFTER seconds after serving began.
wait_s=$(python3 -c "import time; print(max(0, $first_after - (time.time() - $started)))")
sleep "$wait_s"
once "first /api/cases, ${first_after} s after the start" /api/cases
once "first /api/cases/summary" /api/cases/summary
many "/api/scan/status" /api/scan/status
many "/api/chat/find?q=fridge (a $find_size-message chat)" "/api/chat/find?id=$find_chat&q=fridge"
many "/api/chat/find?q=xylophone (a word nowhere)" "/api/chat/find?id=$find_chat&q=xylophone"
for w in fridge cooling customer; do
  once "search $w: first page (part=page)" "/api/search?q=$w&part=page"
  once "search $w: its whole answer" "/api/search?q=$w"
  once "search $w: whole answer again" "/api/search?q=$w"
done
many "/api/storage" /api/storage
saved=$(status | python3 -c 'import json,sys; print(json.load(sys.stdin)["link"].get("savedThisRun", 0))')
echo "live capture saved $saved messages in $(python3 -c "import time; print(round(time.time() - $started))") s"
