#!/usr/bin/env bash
# SIGTERM and SIGINT end the program like closing its window: the settings file is written and
# an open adapter session is closed, so the adapter's radio is switched off ("BLE_PWR_OFF" is the
# last text it receives). The program runs as a child process with the virtual adapter's driver
# libraries; what the adapter receives is read from the simulator's message log, what the
# program did from its event log. The program is copied into a folder of its own, since the
# settings file lives beside the executable.
# Without Xvfb and xdotool no session can be opened by a click: only the first part runs, and
# the test ends with 77 (skipped), so a run without them does not read as a pass.
set -euo pipefail
program=$1
simdir=$2
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"' EXIT
printf 'adapter vx serial=1001\n' > "$work/sim.conf"
export VX_SIM_CONFIG="$work/sim.conf"
export VX_FTDI_LIBRARY="$simdir/libftd2xx.so" VX_VENDOR_LIBRARY="$simdir/libpbusb.so"

export SIM_LOG_SH="$(dirname "$(readlink -f "$0")")/../support/sim-log.sh"
. "$SIM_LOG_SH"
# Waits for the program to end (at most 20 seconds); fails when it does not or ends badly.
ended() {
  for _ in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then echo "the program did not end on $1"; return 1; fi
  local status=0
  wait "$pid" || status=$?
  pid=
  [ "$status" -eq 0 ] || { echo "the program ended with status $status on $1"; return 1; }
}
settings_written() {
  grep -q '^\[COMMON\]' "$1/VXOrialConf.ini" 2>/dev/null &&
    grep -Eq '^MainForm=-?[0-9]+,-?[0-9]+,[0-9]+,[0-9]+,[0-9]+' "$1/VXOrialConf.ini" ||
    { echo "no settings file written in $1"; return 1; }
}

# 1. No session open: SIGTERM writes the settings file and ends with status 0.
mkdir "$work/idle"
cp "$program" "$work/idle/"
export VX_SIM_LOG="$work/idle.log" VX_EVENT_LOG="$work/idle-events.log"
QT_QPA_PLATFORM=offscreen "$work/idle/$(basename "$program")" &
pid=$!
program_logged "$VX_EVENT_LOG" "Используем прибор  1001" 20  # up, and the adapter found
kill -TERM "$pid"
ended SIGTERM
settings_written "$work/idle"
echo "SIGTERM without a session: settings written"

# 2. A session opened by a click, then Ctrl+C (SIGINT): the radio is switched off on the way out.
for tool in xvfb-run xdotool; do
  command -v "$tool" >/dev/null || { echo "skipped the session part: $tool not installed"; exit 77; }
done
mkdir "$work/session"
cp "$program" "$work/session/"
export VX_SIM_LOG="$work/session.log" VX_EVENT_LOG="$work/session-events.log"
export PROGRAM="$work/session/$(basename "$program")"
cat > "$work/session.sh" <<'INNER'
set -u
. "$SIM_LOG_SH"
"$PROGRAM" &
pid=$!
# The sole adapter is announced in the same step that enables "Начать поиск".
program_logged "$VX_EVENT_LOG" "Используем прибор  1001" 20 || { kill -9 $pid; exit 1; }
xdotool mousemove 85 150 click 1   # "Начать поиск" in the left column
sim_received "$VX_SIM_LOG" "BLE_SCAN_F:DADI" 15 || { echo "no session was opened"; kill -9 $pid; exit 1; }
kill -INT $pid
for _ in $(seq 1 200); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
kill -0 $pid 2>/dev/null && { echo "the program did not end on SIGINT"; kill -9 $pid; exit 1; }
wait $pid
INNER
unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 800x700x24" bash "$work/session.sh"
settings_written "$work/session"
last=$(grep ' text ' "$VX_SIM_LOG" | tail -n 1)
case "$last" in
  *" BLE_PWR_OFF") ;;
  *) echo "the last text the adapter received was not BLE_PWR_OFF: $last"; cat "$VX_SIM_LOG"; exit 1 ;;
esac
echo "SIGINT with a session: radio switched off, settings written"
