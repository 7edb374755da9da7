# Sourced by the load scripts: start_copy runs the program ($bin) in the
# background on the data folder $home/Pellistan, sets pid, and returns once
# its log says it is serving (or after a minute). Only what this start adds to
# the log counts: a copied folder's log tells of earlier runs.
start_copy() {
  local log=$home/Pellistan/logs/pellistan.log
  local before
  before=$(stat -c %s "$log" 2>/dev/null || echo 0)
  HOME=$home "$bin" --background &
  pid=$!
  for _ in $(seq 1 600); do
    tail -c +$((before + 1)) "$log" 2>/dev/null | grep -q "is running" && break
    sleep 0.1
  done
}

# copy_folder SRC: copies the data folder SRC to $home/Pellistan in a new
# temporary $home (removed, with the program stopped, when the script ends)
# and gives the copy a port of its own; sets home, data, port and pid.
copy_folder() {
  home=$(mktemp -d)
  data=$home/Pellistan
  pid=""
  trap '[ -n "$pid" ] && kill $pid 2>/dev/null; [ -n "$pid" ] && wait $pid 2>/dev/null; rm -rf "$home"' EXIT
  echo "copying $1"
  cp -a "$1" "$data"
  port=$((20000 + RANDOM % 30000))
  echo "{\"port\": $port}" >"$data/pellistan.json"
}
