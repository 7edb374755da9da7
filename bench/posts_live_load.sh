#!/usr/bin/env bash
# The slow paths beside live capture on a large archive: the built program
# serves a copy of the given data folder (the original is never opened) with
# the simulator linked and playing 10 messages a second, every other one a
# labelled post into the archive's first test chat, the rest into its first
# 50 chats. Then, on 127.0.0.1, each request on a new connection:
#   - the posts view of the test chats: the first request, then requests that
#     each follow a write (p50 / p99 / max);
#   - the chat list, each request after a write (its memo stale);
#   - resident memory after the first case list (the kept index and the
#     archive's cache), then after 50 case lists of varied filters and pages
#     and 50 posts views;
#   - with idle=SECONDS set, the program's CPU over that many seconds once
#     the simulator's script has ended (utime + stime from /proc).
# Usage: bash bench/posts_live_load.sh DATA_FOLDER [path to pellistan] [requests]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
src=${1:?"usage: posts_live_load.sh DATA_FOLDER [pellistan] [requests]"}
bin=${2:-$here/build/release/cmd/pellistan/pellistan}
n=${3:-100}
idle=${idle:-0}
command -v sqlite3 >/dev/null || { echo "sqlite3 is missing" >&2; exit 1; }
. "$here/bench/serve_copy.sh"
copy_folder "$src"

tests=$(sqlite3 -readonly "$data/archive.db" "SELECT chat_id FROM chat_role WHERE role='tests' ORDER BY chat_id LIMIT 1")
sqlite3 -readonly "$data/archive.db" \
  "SELECT chat_id FROM chat WHERE chat_type IN ('individual','group') ORDER BY chat_id LIMIT 50" >"$home/chats"
# Long enough for the posts views and chat lists below, then quiet.
lines=$((n * 10 + 600))
python3 - "$home/chats" "$lines" "$tests" >"$data/simulator.jsonl" <<'PY'
import json, sys, time
chats = [l.strip() for l in open(sys.argv[1]) if l.strip()]
n, tests = int(sys.argv[2]), sys.argv[3]
print(json.dumps({"pairing": {"account": "8801799999999", "push_name": "Owner", "qr_codes": 3,
                              "qr_every_ms": 60000, "pair_after_ms": 1}}))
now = int(time.time() * 1000)
for i in range(n):
    chat = tests if i % 2 == 0 and tests else chats[(i // 2) % len(chats)]
    info = {"Chat": chat, "ID": "LIVE%016X" % i, "Timestamp": now + i * 100, "PushName": "Live %d" % (i % 7)}
    if chat.endswith("@g.us"):
        info.update({"IsGroup": True, "Sender": "88017%08d@s.whatsapp.net" % (i % 7)})
    else:
        info["Sender"] = chat
    text = "Model: RT-%d\nBarcode: 515020%dAA0036\nrunning fine" % (i % 9, i % 5) if chat == tests else "live message %d" % i
    print(json.dumps({"after_ms": 100, "event": {"type": "message", "info": info,
                                                 "message": {"conversation": text}}}))
PY

start_copy
start=$(date +%s.%N)
key=$(cat "$data/instance.key")
get() { curl -s -o /dev/null -w '%{time_total}\n' -H "X-Pellistan-Key: $key" "http://127.0.0.1:$port$1"; }
status() { curl -s -H "X-Pellistan-Key: $key" "http://127.0.0.1:$port/api/status"; }
for _ in $(seq 1 600); do
  status | grep -q '"state":"connected"' && break
  sleep 0.1
done
status | grep -q '"state":"connected"' || { echo "the simulator never linked" >&2; exit 1; }
rss() { awk '/^(VmRSS|RssAnon|RssFile):/ {printf "%s %.0f MB ", $1, $2 / 1024} END {print ""}' /proc/$pid/status; }
# ms figures of a list of seconds: p50, p99, max.
figures() { sort -n | awk '{v[NR] = $1 * 1000} END {printf "p50 %.0f / p99 %.0f / max %.0f ms over %d\n", v[int(NR * 0.5 + 0.5)], v[int(NR * 0.99 + 0.5)], v[NR], NR}'; }
# Wait for the linker's first pass, as the live load does.
for _ in $(seq 1 1800); do
  grep -q "Linked: \|Linker: " "$data/logs/pellistan.log" 2>/dev/null && break
  sleep 0.1
done
echo "== ready $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN {printf "%.1f", e - s}') s after start; load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "first posts view: $(get '/api/posts?role=tests' | awk '{printf "%.0f ms", $1 * 1000}')"
for _ in $(seq 1 "$n"); do sleep 0.15; get '/api/posts?role=tests'; done | { printf 'posts view after a write: '; figures; }
for _ in $(seq 1 "$n"); do sleep 0.15; get '/api/chats'; done | { printf 'chat list after a write: '; figures; }
echo "rss before the case lists: $(rss)"
echo "first case list: $(get '/api/cases' | awk '{printf "%.0f ms", $1 * 1000}'), rss $(rss)"
filters=("" "check=unsure" "q=noise" "sort=service" "check=unsure&q=noise" "page=3" "page=7&sort=service"
  "sort=model" "q=compressor&page=2" "status=open")
for i in $(seq 0 49); do
  get "/api/cases?${filters[$((i % 10))]}&page=$((i % 5 + 1))" >/dev/null
  get "/api/posts?role=tests&before=$(( $(date +%s) * 1000 - i * 86400000 ))" >/dev/null
done
echo "rss after 50 case lists and 50 posts views: $(rss); load $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$idle" -gt 0 ]; then
  # Until the simulator has played its script, then a minute more.
  while [ "$(status | python3 -c 'import json,sys; print(json.load(sys.stdin)["link"].get("savedThisRun", 0))')" -lt $((lines - 10)) ]; do
    sleep 5
  done
  sleep 60
  ticks() { awk '{print $14 + $15}' /proc/$pid/stat; }
  t0=$(ticks)
  sleep "$idle"
  t1=$(ticks)
  echo "idle cpu over ${idle} s: $(awk -v a="$t0" -v b="$t1" -v s="$idle" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.3f %% of a core", (b - a) / hz / s * 100}'); rss $(rss)"
fi
