# Sourced by the load scripts: start_copy runs the program ($bin) in the
# background on the data folder $home/Pellistan, sets pid, and returns once
# its log says it is serving (or after a minute); live_script writes the
# simulator's script of live messages.
start_copy() {
  HOME=$home "$bin" --background &
  pid=$!
  for _ in $(seq 1 600); do
    grep -q "is running" "$home/Pellistan/logs/pellistan.log" 2>/dev/null && break
    sleep 0.1
  done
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
