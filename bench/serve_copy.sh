# Sourced by the load scripts: start_copy runs the program ($bin) in the
# background on the data folder $home/Pellistan, sets pid, and returns once
# its log says it is serving (or after a minute). Only what this start adds to
# the log counts: a copied folder's log tells of earlier runs. live_script
# writes the simulator's script of live messages.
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
  cp -a --reflink=auto "$1" "$data"
  port=$((20000 + RANDOM % 30000))
  echo "{\"port\": $port}" >"$data/pellistan.json"
}

# Writes the simulator's script to standard output: linked at once, then one
# message every 100 ms, LINES of them, into the chats listed one a line in
# CHATS_FILE, in turn.
live_script() {  # CHATS_FILE LINES
  python3 - "$1" "$2" <<'PY'
import json, sys, time
chats = [l.strip() for l in open(sys.argv[1]) if l.strip()]
n = int(sys.argv[2])
print(json.dumps({"pairing": {"account": "8801799999999", "push_name": "Owner", "qr_codes": 3,
                              "qr_every_ms": 60000, "pair_after_ms": 1}}))
now = int(time.time() * 1000)  # the events' times are in milliseconds
for i in range(n):
    chat = chats[i % len(chats)]
    info = {"Chat": chat, "ID": "LIVE%016X" % i, "Timestamp": now + i * 100, "PushName": "Live %d" % (i % 7)}
    if chat.endswith("@g.us"):
        info.update({"IsGroup": True, "Sender": "88017%08d@s.whatsapp.net" % (i % 7)})
    else:
        info["Sender"] = chat
    print(json.dumps({"after_ms": 100, "event": {"type": "message", "info": info,
                                                 "message": {"conversation": "live message %d" % i}}}))
PY
}
