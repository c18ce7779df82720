# Shell helpers of the tests that run the program against the virtual adapter's libraries;
# what the adapter receives is read from the simulator's message log (VX_SIM_LOG).

# sim_received LOG TEXT SECONDS: waits until LOG has a line containing TEXT; otherwise says so,
# prints what the adapter did receive and returns 1.
sim_received() {
  local _
  for _ in $(seq 1 $(($3 * 10))); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the virtual adapter never received $2"
  cat "$1" 2>/dev/null
  return 1
}
