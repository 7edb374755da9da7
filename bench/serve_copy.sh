# Sourced by the load scripts: start_copy runs the program ($bin) in the
# background on the data folder $home/Pellistan, sets pid, and returns once
# its log says it is serving (or after a minute).
start_copy() {
  HOME=$home "$bin" --background &
  pid=$!
  for _ in $(seq 1 600); do
    grep -q "is running" "$home/Pellistan/logs/pellistan.log" 2>/dev/null && break
    sleep 0.1
  done
}
