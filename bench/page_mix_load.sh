#!/usr/bin/env bash
# Every route the pages read, mixed, at a fixed rate (200 requests a second by
# default) against the built program serving a copy of the given data folder
# (the original is never opened) on 127.0.0.1. Each request is sent on time
# whether or not the ones before it were answered, so that a stall shows as
# requests left unanswered rather than as a slower rate. Reports per route:
# requests, errors (an answer other than 2xx), unanswered (no whole answer
# within 60 s), and the 50th and 99th latency percentiles of those answered.
# Usage: bash bench/page_mix_load.sh DATA_FOLDER [path to pellistan] [seconds] [rate]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
src=${1:?"usage: page_mix_load.sh DATA_FOLDER [pellistan] [seconds] [rate]"}
bin=${2:-$here/build/release/cmd/pellistan/pellistan}
secs=${3:-60}
rate=${4:-200}
command -v sqlite3 >/dev/null || { echo "sqlite3 is missing" >&2; exit 1; }
. "$here/bench/serve_copy.sh"
copy_folder "$src"

# Ids the routes ask for, read from the copy before it is served.
q() { sqlite3 -readonly "$data/archive.db" "$1"; }
chat=$(q "SELECT chat_id FROM chat_total ORDER BY messages DESC LIMIT 1")
msg=$(q "SELECT message_id FROM message WHERE chat_id='$chat' ORDER BY ts_sent DESC LIMIT 1")
person=$(q "SELECT identity_id FROM identity WHERE merged_into IS NULL LIMIT 1 OFFSET 3")
unit=$(q "SELECT value FROM message_entity LIMIT 1")
word=$(q "SELECT lower(substr(body, 1, instr(body || ' ', ' ') - 1)) FROM message_text WHERE length(body) > 8 LIMIT 1 OFFSET 100")
photo=$(q "SELECT lower(hex(sha256)) FROM media_object WHERE rel_path IS NOT NULL AND mime_type LIKE 'image/%' LIMIT 1")

start_copy
key=$(cat "$data/instance.key")

python3 - "$port" "$key" "$secs" "$rate" "$chat" "$msg" "$person" "$unit" "$word" "$photo" <<'PY'
import asyncio, json, sys, time, urllib.parse, urllib.request
port, key, secs, rate = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
chat, msg, person, unit, word, photo = sys.argv[5:11]
e = urllib.parse.quote

def get(path):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), headers={"X-Pellistan-Key": key})
    with urllib.request.urlopen(req, timeout=600) as r:
        return json.load(r)

# A case and a repeated unit of the copy's own, asked once before the run
# (this also builds the case index, as the first visit of the pages does).
cases = get("/api/cases").get("list") or []
case = cases[0]["key"] if cases else ""
repeats = get("/api/cases/repeats").get("repeats") or []
repeat = repeats[0].get("barcode", "") if repeats else ""
routes = [
    "/api/status", "/api/home", "/api/chats", "/api/chat?id=" + e(chat),
    "/api/chat/messages?id=" + e(chat), "/api/message?id=" + msg, "/api/thread?id=" + msg,
    "/api/search?q=" + e(word), "/api/suggest?q=" + e(word[:3]), "/api/people", "/api/person?id=" + e(person),
    "/api/media", "/api/units", "/api/unit?value=" + e(unit), "/api/cases", "/api/cases/summary",
    "/api/cases/unread", "/api/posts?role=tests", "/api/review", "/api/link", "/api/imports", "/api/health",
    "/api/storage", "/api/settings", "/api/failure-types", "/api/chat/find?id=" + e(chat) + "&q=" + e(word),
    "/api/cases/repeats", "/api/cases/repeat?barcode=" + e(repeat), "/api/case?key=" + e(case),
    "/api/scan/next", "/api/scan/status", "/api/jobs", "/api/notices", "/media/" + photo, "/thumb/" + photo, "/",
]
stats = {r: {"n": 0, "err": 0, "lost": 0, "ms": []} for r in routes}

async def one(route):
    s = stats[route]
    s["n"] += 1
    t0 = time.monotonic()
    try:
        r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 60)
        w.write(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Pellistan-Key: %s\r\nAccept-Encoding: br, gzip\r\n"
                 "Connection: close\r\n\r\n" % (route, port, key)).encode())
        await w.drain()
        head = await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), 60 - (time.monotonic() - t0))
        await asyncio.wait_for(r.read(), 60 - (time.monotonic() - t0))
        w.close()
        status = int(head.split(b" ", 2)[1])
        s["ms"].append((time.monotonic() - t0) * 1000)
        if not 200 <= status < 300:
            s["err"] += 1
    except (asyncio.TimeoutError, OSError, asyncio.IncompleteReadError, ValueError, IndexError):
        s["lost"] += 1

async def main():
    tasks, start, i = [], time.monotonic(), 0
    while time.monotonic() - start < secs:
        due = start + i / rate
        await asyncio.sleep(max(0, due - time.monotonic()))
        tasks.append(asyncio.create_task(one(routes[i % len(routes)])))
        i += 1
    await asyncio.gather(*tasks)
    return i, time.monotonic() - start

sent, took = asyncio.run(main())
def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(len(v) * p))] if v else float("nan")
print("%d requests in %.0f s (%.0f a second)" % (sent, took, sent / took))
print("%-42s %6s %6s %10s %8s %8s" % ("route", "n", "errors", "unanswered", "p50 ms", "p99 ms"))
for r in routes:
    s = stats[r]
    print("%-42s %6d %6d %10d %8.1f %8.1f" % (r[:42], s["n"], s["err"], s["lost"], pct(s["ms"], .5), pct(s["ms"], .99)))
tot = lambda k: sum(s[k] for s in stats.values())
print("all: %d errors, %d unanswered" % (tot("err"), tot("lost")))
PY
