#!/usr/bin/env bash
# The program binary under Xvfb with the virtual adapter's driver libraries: it must find and
# identify the adapter, and a click on "Начать поиск" must open a session whose radio
# preparation reaches the scan command. What the adapter receives is read from the simulator's
# message log, what the program did from its event log. Exit 77: skipped (no Xvfb or xdotool
# here).
set -euo pipefail
program=$1
simdir=$2
for tool in xvfb-run xdotool; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool not installed"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'adapter vx serial=1001\n' > "$work/sim.conf"
export VX_SIM_CONFIG="$work/sim.conf" VX_SIM_LOG="$work/sim.log" VX_EVENT_LOG="$work/events.log"
export VX_FTDI_LIBRARY="$simdir/libftd2xx.so" VX_VENDOR_LIBRARY="$simdir/libpbusb.so"
export SIM_LOG_SH="$(dirname "$(readlink -f "$0")")/../support/sim-log.sh"
unset QT_QPA_PLATFORM

cat > "$work/session.sh" <<'INNER'
set -u
program=$1
. "$SIM_LOG_SH"
received() { sim_received "$VX_SIM_LOG" "$@"; }
"$program" &
pid=$!
status=0
# The sole adapter is announced in the same step that enables "Начать поиск".
program_logged "$VX_EVENT_LOG" "Используем прибор  1001" 20 || status=1
if [ $status -eq 0 ]; then
  xdotool mousemove 85 150 click 1   # "Начать поиск" in the left column
  received "BLE_PWR_OFF" 10 && received "BLE_SCAN_F:DADI" 15 || status=1
fi
kill $pid 2>/dev/null
wait $pid 2>/dev/null
exit $status
INNER
xvfb-run -a -s "-screen 0 800x700x24" bash "$work/session.sh" "$program"
echo "program smoke test passed"
