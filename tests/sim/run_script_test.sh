#!/usr/bin/env bash
# scripts/run in a scratch copy of the tree, with stand-ins for the set-up, the build and the
# program (which records what it found and writes its window geometry at exit as the program
# does; asked "--registration-server", the real program answers from the copy's settings file)
# and the real reference server. The check demo must start the server, point the program at it
# through VX_REGISTRATION_SERVER, leave the settings file alone and stop the server; a server set
# in the settings file or in the environment, or any other start, runs the program alone.
# Usage: run_script_test.sh SOURCE_DIR REGSERVER PROGRAM. Exit 77: skipped (a real adapter
# driver is installed here, so scripts/run would not use the virtual adapter).
set -euo pipefail
source_dir=$1
regserver=$2
program=$3
if ldconfig -p 2>/dev/null | grep -E 'libftd2xx\.so|libpbusb\.so' >/dev/null; then
  echo "skipped: a real adapter driver is installed"
  exit 77
fi
unset VX_FTDI_LIBRARY VX_VENDOR_LIBRARY VX_SIM_CONFIG VX_REGISTRATION_SERVER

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
# The real program, beside the stand-in: it reads the settings file of its own folder.
cp "$program" "$tree/build/vxorial.real"
printf '#!/bin/sh\nshift\necho "$@" >> build.calls\n' > "$tree/scripts/build"
printf '#!/bin/sh\nexit 0\n' > "$tree/scripts/setup"
cat > "$tree/build/vxorial" <<'PROGRAM'
#!/usr/bin/env bash
if [ "${1:-}" = --registration-server ]; then exec "$(dirname "$0")/vxorial.real" "$@"; fi
# What the program found: arguments, scenario, driver library, the registration server of the
# environment, and the first line of that server's answer (port only: the host is loopback here).
{
  echo "args: $*"
  echo "config: ${VX_SIM_CONFIG:-}"
  echo "library: ${VX_VENDOR_LIBRARY:-}"
  echo "server: ${VX_REGISTRATION_SERVER-(not set)}"
} > program.out
port=
case ${VX_REGISTRATION_SERVER:-} in 127.0.0.1:*) port=${VX_REGISTRATION_SERVER#127.0.0.1:} ;; esac
if [ -n "$port" ] && exec 3<>"/dev/tcp/127.0.0.1/$port"; then
  printf 'GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  head -n 1 <&3 | tr -d '\r' > program.page
  exec 3<&-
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
expect_file() { # expected content ("" for no file), what
  if [ -z "$1" ]; then
    [ ! -e "$ini" ] || { fail "$2: a settings file was written"; od -c "$ini" | head -20; }
  elif [ "$(cat "$ini" 2>/dev/null; echo x)" != "${1}x" ]; then
    fail "$2: settings file is"; od -c "$ini" 2>/dev/null | head -20 || echo "(none)"
  fi
}
# The checks every run of the check demo must pass: the program was pointed at the server
# through the environment and the server answered it, the scenario was the check demo's, and
# afterwards the server is gone.
check_demo_run() {
  port=$(port_of_run)
  [ -n "$port" ] || { fail "no server address printed"; cat "$work/run.out"; return; }
  grep -qx "server: 127.0.0.1:$port" "$tree/program.out" || fail "program not pointed at $port"
  [ "$(cat "$tree/program.page" 2>/dev/null)" = "HTTP/1.1 200 OK" ] || fail "server did not answer"
  grep -qx "config: $tree/build/sim/demo-check.conf" "$tree/program.out" || fail "scenario"
  cmp -s "$tree/sim/demo-check.conf" "$tree/build/sim/demo-check.conf" || fail "scenario copy"
  [ "$(cat "$tree/build.calls")" = "--target vxorial --target vxsim_ftd2xx --target vxsim_pbusb
--target vxorial-regserver" ] || fail "builds: $(cat "$tree/build.calls")"
  refused "$port" || fail "server still listening on $port"
  [ -f "$tree/build/demo-registrations.sqlite" ] || fail "no database"
}
# A start that runs the program alone: no server, the program's own view of the settings.
check_plain_run() { # scenario file name, the program's VX_REGISTRATION_SERVER
  [ "$status" = 0 ] || fail "exit status $status"
  if grep -q "Registered devices" "$work/run.out"; then fail "a demo server was started"; fi
  grep -qx "config: $tree/build/sim/$1" "$tree/program.out" || fail "scenario"
  grep -qx "library: $tree/build/sim/libpbusb.so" "$tree/program.out" || fail "driver library"
  grep -qx "server: $2" "$tree/program.out" || fail "$(grep server: "$tree/program.out")"
  if grep -q regserver "$tree/build.calls"; then fail "the server was built"; fi
}

case="no settings file"
FAKE_GEOMETRY=1,2,3,4 FAKE_STATUS=3 start "" -startcheck
[ "$status" = 3 ] || fail "exit status $status, not the program's 3"
check_demo_run
grep -qx "args: -startcheck" "$tree/program.out" || fail "arguments"
expect_file $'[COMMON]\r\nMainForm=1,2,3,4\r\n' "only what the program wrote"

case="no settings file, nothing written at exit"
start "" -startcheck
check_demo_run
expect_file "" "none"

# The program, not the script, reads the file: a section without a host, or a host in another
# section, sets no server.
for original in $'[COMMON]\r\nMainForm=9,9,9,9\r\n[server]\r\n; our site\r\nHost=\r\nPort=8080\r\n[OTHER]\r\nX=1\r\n' \
  $'[COMMON]\nMainForm=9,9,9,9\n[OTHER]\nHost=registry.example\n'; do
  case="no host in [SERVER]: $(printf '%s' "$original" | tr '\r\n' '  ')"
  FAKE_GEOMETRY=5,6,7,8 start "$original" -startcheck
  check_demo_run
  expect_file "${original/9,9,9,9/5,6,7,8}" "all as it was but the geometry"
done

case="server stopped when the script is stopped"
rm -f "$tree"/program.* "$tree/build.calls" "$ini"
(cd "$work" && FAKE_WAIT=1 exec "$tree/scripts/run" -startcheck) > "$work/run.out" 2>&1 &
run_pid=$!
for _ in $(seq 1 100); do [ -f "$tree/program.waiting" ] && break; sleep 0.1; done
[ -f "$tree/program.waiting" ] || fail "the program never started"
kill -TERM "$run_pid"
status=0
wait "$run_pid" || status=$?
[ "$status" = 143 ] || fail "exit status $status after TERM"
check_demo_run
expect_file "" "none"

# A server set in the file, however it is written there, is the program's: no demo server.
for original in $'[SERVER]\r\nHost=registry.example\r\n' $'[ server ]\n  host = "registry.example" \n'; do
  case="a server set in the file: $(printf '%s' "$original" | tr '\r\n' '  ')"
  start "$original" -startcheck
  check_plain_run demo.conf "(not set)"
  expect_file "$original" "untouched"
done

case="a server set in the environment"
VX_REGISTRATION_SERVER=registry.example:8080 start "" -startcheck
check_plain_run demo.conf registry.example:8080
expect_file "" "none"

for mode in "" -startprog; do
  case="mode '$mode'"
  start "" $mode
  check_plain_run demo.conf "(not set)"
  grep -qx "args: $mode" "$tree/program.out" || fail "arguments"
  [ "$(cat "$tree/build.calls")" = "--target vxorial --target vxsim_ftd2xx --target vxsim_pbusb" ] ||
    fail "builds: $(cat "$tree/build.calls")"
  expect_file "" "none"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "scripts/run test passed"
