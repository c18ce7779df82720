#!/usr/bin/env bash
# scripts/run in a scratch copy of the tree, with stand-ins for the set-up, the build and the
# program (which records what it found and writes its window geometry at exit as the program
# does) and the real reference server. The check demo must start the server, point the program at
# it, put the settings file back and stop the server; every other start must be as before.
# Usage: run_script_test.sh SOURCE_DIR REGSERVER. Exit 77: skipped (a real adapter driver is
# installed here, so scripts/run would not use the virtual adapter).
set -euo pipefail
source_dir=$1
regserver=$2
if ldconfig -p 2>/dev/null | grep -E 'libftd2xx\.so|libpbusb\.so' >/dev/null; then
  echo "skipped: a real adapter driver is installed"
  exit 77
fi
unset VX_FTDI_LIBRARY VX_VENDOR_LIBRARY VX_SIM_CONFIG

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED ($case): $*"
  failures=$((failures + 1))
}

tree=$work/tree
mkdir -p "$tree/scripts" "$tree/sim" "$tree/build/server" "$tree/build/sim"
cp "$source_dir/scripts/run" "$tree/scripts/"
cp "$source_dir/sim/demo.conf" "$source_dir/sim/demo-check.conf" "$tree/sim/"
ln -s "$regserver" "$tree/build/server/vxorial-regserver"
printf '#!/bin/sh\nexit 0\n' > "$tree/scripts/setup"
printf '#!/bin/sh\nshift\necho "$@" >> build.calls\n' > "$tree/scripts/build"
cat > "$tree/build/vxorial" <<'PROGRAM'
#!/usr/bin/env bash
# What the program found: arguments, scenario, driver library, the settings file, and the first
# line of the answer of the server the settings name (port only: the host is loopback here).
{
  echo "args: $*"
  echo "config: ${VX_SIM_CONFIG:-}"
  echo "library: ${VX_VENDOR_LIBRARY:-}"
} > program.out
if [ -f build/VXOrialConf.ini ]; then
  cp build/VXOrialConf.ini program.ini
  port=$(sed -n 's/^Port=\([0-9]*\)\r*$/\1/p' build/VXOrialConf.ini | head -n 1)
  if [ -n "$port" ] && exec 3<>"/dev/tcp/127.0.0.1/$port"; then
    printf 'GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
    head -n 1 <&3 | tr -d '\r' > program.page
    exec 3<&-
  fi
fi
if [ -n "${FAKE_WAIT:-}" ]; then
  sleep 30 &
  trap 'kill $!; exit 143' TERM
  touch program.waiting
  wait $!
fi
# At exit the program sets MainForm in [COMMON], keeping every other line (CR LF in a new file).
if [ -n "${FAKE_GEOMETRY:-}" ]; then
  ini=build/VXOrialConf.ini
  if [ -f "$ini" ] && grep '^MainForm=' "$ini" >/dev/null; then
    sed -i "s/^MainForm=[0-9,]*/MainForm=$FAKE_GEOMETRY/" "$ini"
  else
    printf '[COMMON]\r\nMainForm=%s\r\n' "$FAKE_GEOMETRY" >> "$ini"
  fi
fi
exit "${FAKE_STATUS:-0}"
PROGRAM
chmod +x "$tree/scripts/run" "$tree/scripts/setup" "$tree/scripts/build" "$tree/build/vxorial"

ini=$tree/build/VXOrialConf.ini
# One start of scripts/run with a fresh record; the settings file as given ("" for none).
start() {
  rm -f "$tree"/program.* "$tree/build.calls" "$ini"
  if [ -n "$1" ]; then printf '%s' "$1" > "$ini"; fi
  shift
  status=0
  (cd "$work" && "$tree/scripts/run" "$@") > "$work/run.out" 2>&1 || status=$?
}
port_of_run() { sed -n 's|^Registered devices: http://127.0.0.1:\([0-9]*\)/$|\1|p' "$work/run.out"; }
refused() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
expect_file() { # expected content, what
  if [ "$(cat "$ini" 2>/dev/null; echo x)" != "${1}x" ]; then
    fail "$2: settings file is"; od -c "$ini" 2>/dev/null | head -20 || echo "(none)"
  fi
}
# The checks every run of the check demo must pass: the server answered the program on the port
# written for it, the scenario was the check demo's, and afterwards the server is gone.
check_demo_run() {
  port=$(port_of_run)
  [ -n "$port" ] || { fail "no server address printed"; cat "$work/run.out"; return; }
  grep -q "^Host=127.0.0.1"$'\r'"*$" "$tree/program.ini" || fail "program found no Host"
  grep -q "^Port=$port"$'\r'"*$" "$tree/program.ini" || fail "program found no Port=$port"
  [ "$(cat "$tree/program.page" 2>/dev/null)" = "HTTP/1.1 200 OK" ] || fail "server did not answer"
  grep -qx "config: $tree/build/sim/demo-check.conf" "$tree/program.out" || fail "scenario"
  cmp -s "$tree/sim/demo-check.conf" "$tree/build/sim/demo-check.conf" || fail "scenario copy"
  grep -qx -- "--target vxorial --target vxsim_ftd2xx --target vxsim_pbusb --target vxorial-regserver" \
    "$tree/build.calls" || fail "the server was not built"
  refused "$port" || fail "server still listening on $port"
  [ -f "$tree/build/demo-registrations.sqlite" ] || fail "no database"
}

case="no settings file"
FAKE_GEOMETRY=1,2,3,4 FAKE_STATUS=3 start "" -startcheck
[ "$status" = 3 ] || fail "exit status $status, not the program's 3"
check_demo_run
grep -qx "args: -startcheck" "$tree/program.out" || fail "arguments"
expect_file $'[COMMON]\r\nMainForm=1,2,3,4\r\n' "only the geometry stays"

case="no settings file, nothing written at exit"
start "" -startcheck
check_demo_run
[ ! -e "$ini" ] || fail "the file it created stays"

case="server section without a host"
original=$'[COMMON]\r\nMainForm=9,9,9,9\r\n[server]\r\n; our site\r\nHost=\r\nPort=8080\r\n[OTHER]\r\nX=1\r\n'
FAKE_GEOMETRY=5,6,7,8 start "$original" -startcheck
check_demo_run
head -n 5 "$tree/program.ini" | tail -n 2 | grep -q "^Host=127.0.0.1" ||
  fail "Host not first in the section"
expect_file "${original/9,9,9,9/5,6,7,8}" "all else as it was"

case="LF file without a server section or a last line end"
FAKE_GEOMETRY=1,1,1,1 start $'[COMMON]\nMainForm=2,2,2,2' -startcheck
check_demo_run
grep -q $'\r' "$tree/program.ini" && fail "CR written into an LF file"
expect_file $'[COMMON]\nMainForm=1,1,1,1\n' "geometry kept, section gone"

case="a killed run's lines"
sh -c 'exit 0' &
dead=$!
wait "$dead"
start $'[SERVER]\r\n; scripts/run -startcheck '"$dead"$': Host and Port below are for this run only\r\nHost=127.0.0.1\r\nPort=1\r\nPort=81\r\n' -startcheck
check_demo_run
grep -q "^Port=1"$'\r'"$" "$tree/program.ini" && fail "the dead run's port was still there"
expect_file $'[SERVER]\r\nPort=81\r\n' "the dead run's lines gone"

case="server stopped when the script is stopped"
rm -f "$tree"/program.* "$ini"
(cd "$work" && FAKE_WAIT=1 exec "$tree/scripts/run" -startcheck) > "$work/run.out" 2>&1 &
run_pid=$!
for _ in $(seq 1 100); do [ -f "$tree/program.waiting" ] && break; sleep 0.1; done
[ -f "$tree/program.waiting" ] || fail "the program never started"
kill -TERM "$run_pid"
status=0
wait "$run_pid" || status=$?
[ "$status" = 143 ] || fail "exit status $status after TERM"
check_demo_run
[ ! -e "$ini" ] || fail "settings left behind"

case="a server set"
original=$'[SERVER]\r\nHost=registry.example\r\n'
start "$original" -startcheck
[ "$status" = 0 ] || fail "exit status $status"
grep -q "Registered devices" "$work/run.out" && fail "a demo server was started"
grep -qx "config: $tree/build/sim/demo.conf" "$tree/program.out" || fail "scenario"
grep -q regserver "$tree/build.calls" && fail "the server was built"
expect_file "$original" "untouched"

for mode in "" -startprog; do
  case="mode '$mode'"
  start "" $mode
  [ "$status" = 0 ] || fail "exit status $status"
  grep -qx "args: $mode" "$tree/program.out" || fail "arguments"
  grep -qx "config: $tree/build/sim/demo.conf" "$tree/program.out" || fail "scenario"
  grep -qx "library: $tree/build/sim/libpbusb.so" "$tree/program.out" || fail "driver library"
  grep -q "Registered devices" "$work/run.out" && fail "a demo server was started"
  [ ! -e "$ini" ] || fail "a settings file was written"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "scripts/run test passed"
