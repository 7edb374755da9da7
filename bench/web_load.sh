#!/usr/bin/env bash
# The built program under load on 127.0.0.1 with wrk (64 connections): requests
# per second and latency percentiles of /api/status, of the chat list and of a
# cached asset, first alone and then with 1,000 connections beside them that
# send a request head slowly and open again when closed.
# Usage: bash bench/web_load.sh [path to pellistan] [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/release/cmd/pellistan/pellistan}
secs=${2:-10}
command -v wrk >/dev/null || { echo "wrk is missing: bash scripts/setup.sh installs it" >&2; exit 1; }
home=$(mktemp -d)
port=$((20000 + RANDOM % 30000))
mkdir -p "$home/Pellistan"
echo "{\"port\": $port}" >"$home/Pellistan/pellistan.json"
HOME=$home "$bin" --background --no-listener &
pid=$!
flood=""
trap 'kill $pid $flood 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 1 200); do
  grep -q "is running" "$home/Pellistan/logs/pellistan.log" 2>/dev/null && break
  sleep 0.05
done
key=$(cat "$home/Pellistan/instance.key")
asset=$(curl -s -H "X-Pellistan-Key: $key" "http://127.0.0.1:$port/" | grep -o '/assets/[^"]*\.js' | head -1)

run() {
  echo "== $1"
  wrk -t4 -c64 -d"${secs}s" --latency -H "X-Pellistan-Key: $key" -H "Accept-Encoding: br, gzip" \
    "http://127.0.0.1:$port$1" | grep -E "Requests/sec|Latency|99%|Socket errors|Non-2xx"
}
all() {
  run /api/status
  run /api/chats
  if [ -n "$asset" ]; then run "$asset"; fi
}

all
echo "== with 1,000 slow request heads held beside it"
python3 - "$port" <<'PY' &
import socket, sys, time
port = int(sys.argv[1])
def head():
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    s.send(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    return s
conns = [head() for _ in range(1000)]
line = 0
while True:
    for i, s in enumerate(conns):
        try:
            s.send(b"X-Slow-%d: x\r\n" % line)
            if s.recv(1, socket.MSG_PEEK) == b"":
                raise OSError
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            conns[i] = head()
    line += 1
    time.sleep(0.5)
PY
flood=$!
sleep 2
all
