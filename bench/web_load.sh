#!/usr/bin/env bash
# The built program under load on 127.0.0.1 with wrk (64 connections): requests
# per second and latency percentiles of /api/status and of a cached asset.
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
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 1 200); do
  grep -q "is running" "$home/Pellistan/logs/pellistan.log" 2>/dev/null && break
  sleep 0.05
done
key=$(cat "$home/Pellistan/instance.key")
asset=$(curl -s -H "X-Pellistan-Key: $key" "http://127.0.0.1:$port/" | grep -o '/assets/[^"]*\.js' | head -1)
echo "== /api/status"
wrk -t4 -c64 -d"${secs}s" --latency -H "X-Pellistan-Key: $key" "http://127.0.0.1:$port/api/status"
if [ -n "$asset" ]; then
  echo "== $asset (cached asset)"
  wrk -t4 -c64 -d"${secs}s" --latency -H "X-Pellistan-Key: $key" "http://127.0.0.1:$port$asset"
fi
