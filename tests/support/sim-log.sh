# Shell helpers of the tests that run the program against the virtual adapter's libraries:
# what the adapter receives is read from the simulator's message log (VX_SIM_LOG), what the
# program does from its event log (VX_EVENT_LOG, a copy of the window's log). A test waits for
# one of them before each click, with a deadline, never for a fixed time.

# wait_for_line FILE TEXT SECONDS [COUNT]: waits until FILE has COUNT (default 1) lines containing
# TEXT; 1 after SECONDS.
wait_for_line() {
  local _ n
  for _ in $(seq 1 $(($3 * 10))); do
    n=$(grep -cF -- "$2" "$1" 2>/dev/null) || true
    [ "${n:-0}" -ge "${4:-1}" ] && return 0
    sleep 0.1
  done
  return 1
}

# sim_received LOG TEXT SECONDS [COUNT]: waits until the adapter has received a message
# containing TEXT (COUNT times); otherwise says so, prints what it did receive and returns 1.
sim_received() {
  wait_for_line "$@" && return 0
  echo "the virtual adapter never received $2${4:+ $4 times}"
  cat "$1" 2>/dev/null
  return 1
}

# program_logged LOG TEXT SECONDS: waits until the program's event log has a line containing
# TEXT; otherwise says so, prints the log and returns 1.
program_logged() {
  wait_for_line "$1" "$2" "$3" && return 0
  echo "the program never logged $2"
  cat "$1" 2>/dev/null
  return 1
}
