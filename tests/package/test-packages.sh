#!/usr/bin/env bash
# tests/package/test-packages.sh DIR
# Tests the packages scripts/package made in DIR: their names, contents and dependencies,
# lintian (no errors), and then, unpacked into a scratch root with dpkg -x, the installed
# program: "vxorial (demo)" started from its desktop entry under Xvfb by a user who cannot write
# to the program's folder finds the virtual adapter, scans, connects to a virtual tag and reads
# it, and takes its settings from that user's configuration folder; the registration server
# takes a record.
set -euo pipefail
dir=$(readlink -f "$1")
here=$(dirname "$(readlink -f "$0")")
version=$(sed -n 's/^project(vxorial VERSION \([^ ]*\) .*/\1/p' "$here/../../CMakeLists.txt")
arch=$(dpkg --print-architecture)

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
step() { echo "== $*"; }

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"

# --- names, contents, dependencies
step "package files and contents"
declare -A deb
for package in vxorial vxorial-demo vxorial-regserver; do
  deb[$package]=$dir/${package}_${version}_${arch}.deb
  [ -f "${deb[$package]}" ] || { echo "FAIL: no ${deb[$package]}"; exit 1; }
done
contents() { dpkg-deb --contents "${deb[$1]}" | awk '{print $6}' | sed 's/^\.//; s/ ->.*//'; }
expect_files() {  # PACKAGE FILE...
  local package=$1 listing
  shift
  listing=$(contents "$package")
  for f in "$@"; do
    grep -qxF "$f" <<<"$listing" || fail "$package lacks $f"
  done
}
expect_files vxorial /usr/bin/vxorial /usr/bin/vxorial-cli \
  /usr/share/man/man1/vxorial-cli.1.gz /usr/share/bash-completion/completions/vxorial-cli \
  /usr/lib/udev/rules.d/70-vxorial-adapter.rules \
  /usr/share/applications/vxorial.desktop /usr/share/icons/hicolor/scalable/apps/vxorial.svg \
  /usr/share/doc/vxorial/README.md /usr/share/doc/vxorial/copyright \
  /usr/share/doc/vxorial/changelog.gz /usr/share/man/man1/vxorial.1.gz
expect_files vxorial-demo /usr/bin/vxorial-demo /usr/lib/vxorial/demo/libftd2xx.so \
  /usr/lib/vxorial/demo/libpbusb.so /usr/lib/vxorial/demo/sim-plug \
  /usr/share/vxorial/demo/demo.conf /usr/share/vxorial/demo/firmware/ZARO-2.10-demo.bin \
  /usr/share/vxorial/demo/firmware/ZARO-2.11-demo.bin /usr/share/applications/vxorial-demo.desktop \
  /usr/share/doc/vxorial-demo/copyright /usr/share/man/man1/vxorial-demo.1.gz
expect_files vxorial-regserver /usr/bin/vxorial-regserver /usr/share/doc/vxorial-regserver/README.md \
  /usr/share/doc/vxorial-regserver/examples/vxorial-regserver.service \
  /usr/share/doc/vxorial-regserver/copyright /usr/share/man/man1/vxorial-regserver.1.gz

# A driver library in the library search path would be picked by every start of the program.
for package in vxorial vxorial-demo vxorial-regserver; do
  stray=$(contents "$package" | grep -E '\.so' | grep -v '^/usr/lib/vxorial/demo/' || true)
  [ -z "$stray" ] || fail "$package puts a library outside /usr/lib/vxorial/demo: $stray"
done

field() { dpkg-deb --field "${deb[$1]}" "$2"; }
depends_on() {  # PACKAGE REGEX: a dependency of PACKAGE matches REGEX
  local depends
  depends=$(field "$1" Depends | tr ',' '\n' | sed 's/^ *//')
  grep -qE "$2" <<<"$depends"
}
depends_on vxorial '^libqt6widgets6 \(>= ' || fail "vxorial: no computed dependency on Qt"
depends_on vxorial '^libudev1 ' || fail "vxorial: no computed dependency on libudev"
depends_on vxorial '^libcurl4 ' || fail "vxorial: no computed dependency on libcurl"
depends_on vxorial '^qt6-qpa-plugins$' || fail "vxorial: no dependency on Qt's platform plugins"
depends_on vxorial '^libqt6svg6$' || fail "vxorial: no dependency on Qt's SVG plugins"
depends_on vxorial-demo "^vxorial \(= $version\)$" || fail "vxorial-demo: not tied to vxorial $version"
depends_on vxorial-demo '^libstdc\+\+6 ' || fail "vxorial-demo: no computed dependency of its libraries"
depends_on vxorial-regserver '^libsqlite3-0 ' || fail "vxorial-regserver: no dependency on SQLite"
depends_on vxorial-regserver '^libpq5 ' || fail "vxorial-regserver: no dependency on libpq"
depends_on vxorial-regserver '^libsodium23 ' || fail "vxorial-regserver: no dependency on libsodium"
depends_on vxorial-regserver '^libqt6' && fail "vxorial-regserver depends on Qt"
for package in vxorial vxorial-demo vxorial-regserver; do
  [ "$(field "$package" Package)" = "$package" ] || fail "$package: wrong Package field"
  [ "$(field "$package" Version)" = "$version" ] || fail "$package: wrong Version field"
done

# --- lintian
step "lintian"
if command -v lintian >/dev/null; then
  lintian_out=$(lintian --allow-root --tag-display-limit 0 "${deb[@]}" 2>&1) || true
  [ -n "$lintian_out" ] && echo "$lintian_out"
  if grep -q '^E: ' <<<"$lintian_out"; then
    fail "lintian reports errors"
  fi
else
  fail "lintian is not installed (scripts/setup installs it)"
fi

# --- unpacked into a scratch root
step "installed into a scratch root"
root=$work/root
for package in vxorial vxorial-demo vxorial-regserver; do
  dpkg -x "${deb[$package]}" "$root"
done
[ "$("$root/usr/bin/vxorial" --version)" = "vxorial $version" ] || fail "installed --version"
"$root/usr/bin/vxorial-cli" --help | grep -q "Usage: vxorial-cli" || fail "installed vxorial-cli --help"

# The registration server takes a record and lists it.
"$root/usr/bin/vxorial-regserver" --listen 127.0.0.1:0 --database "$work/reg.sqlite" \
  >"$work/reg.out" 2>"$work/reg.log" &
reg_pid=$!
for _ in $(seq 1 50); do
  grep -q '^listening on ' "$work/reg.out" && break
  sleep 0.1
done
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/reg.out")
http_get() {  # PATH: the response of the server on $port
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$1" >&3
  cat <&3
  exec 3<&-
}
if [ -z "$port" ]; then
  fail "the installed registration server did not start: $(cat "$work/reg.log")"
else
  http_get "/prog.ashx?SERIAL=4242&EXECUTOR=test&FWVER=&STATE=0" | tail -n 1 | grep -qx OK ||
    fail "the installed registration server did not take a record"
  http_get "/" | grep -q 4242 || fail "the installed registration server does not list it"
fi
kill "$reg_pid"
wait "$reg_pid" 2>/dev/null || true

# --- the demo from its desktop entry, under Xvfb, as a user who cannot write to /usr/bin
step "vxorial (demo) from its desktop entry"
for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup installs it)"
done
home=$work/home
mkdir -p "$home/.config/vxorial"
# The user's settings file (the program's folder is not writable): a window size to find again.
printf '[COMMON]\r\nMainForm=0,0,640,680,513\r\n' >"$home/.config/vxorial/VXOrialConf.ini"
: >"$work/sim.log"
: >"$work/events.log"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody:nogroup "$home" "$work/sim.log" "$work/events.log"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
else
  chmod -R a-w "$root/usr"
fi
exec_line=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/vxorial-demo.desktop" | head -n 1)
[ "$exec_line" = vxorial-demo ] || fail "the demo's desktop entry runs '$exec_line'"

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 800x700x24 -nolisten tcp -ac >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 50); do
  [ -e "/tmp/.X11-unix/X${display#:}" ] && break
  sleep 0.1
done
# shellcheck disable=SC2086  # the desktop entry's command line is split like a launcher would
env -i DISPLAY="$display" HOME="$home" PATH="$root/usr/bin:/usr/bin:/bin" LANG=C.UTF-8 \
  VX_SIM_LOG="$work/sim.log" VX_EVENT_LOG="$work/events.log" "${as_user[@]}" $exec_line \
  >"$work/program.log" 2>&1 &
program_pid=$!
export DISPLAY=$display

. "$here/../support/sim-log.sh"
# Each click waits for what makes its target ready, seen in the adapter's message log or the
# program's event log (both printed once at the end).
received() {  # TEXT SECONDS [COUNT]: the virtual adapter has received a message containing TEXT
  sim_received "$work/sim.log" "$@" >/dev/null || { fail "the virtual adapter never received $1${3:+ $3 times}"; return 1; }
}
logged() {  # TEXT SECONDS: the program's event log has a line containing TEXT
  program_logged "$work/events.log" "$1" "$2" >/dev/null || { fail "the program never logged $1"; return 1; }
}
# The demo has two adapters, so none is chosen by itself; the line that says so comes after
# their rows are in "Адаптер USB-RI Darez:".
if logged "Найдено адаптеров: 2" 30; then
  window=$(xdotool search --name "ВХ-Ориал-RU_vave_v$version" | head -n 1 || true)
  if [ -z "$window" ]; then
    fail "no window titled ВХ-Ориал-RU_vave_v$version"
  else
    geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/^ *Geometry: //p' || true)
    [ "$geometry" = 640x680 ] || fail "window $geometry, not the user's settings' 640x680"
  fi
  xdotool mousemove 40 72 click 1  # the first adapter: chosen, "Начать поиск" enabled
  if logged "Используем прибор" 10; then
    xdotool mousemove 85 150 click 1  # "Начать поиск"
  fi
  if received BLE_PWR_OFF 10 && received "BLE_SCAN_F:DADI" 15; then
    # The tags are listed from the scan's answers, heard at most 1.5 s after the scan began.
    # A fresh scan's list is read every 200 ms at the soonest, and the worker hands each answer
    # over before it sends the next command: once the tenth read has gone out, the ninth
    # answer, at least 1.8 s into the scan, has been taken in.
    if received BLE_SCAN_READ 40 10; then
      xdotool mousemove 40 195 click 1    # the first tag in "Обнаруженные метки:"
      xdotool mousemove 85 497 click 1    # "Подключиться"
    fi
    # The tag answers: each request of the read chain (firmware version, bootloader version,
    # settings) goes out after the answer to the one before.
    if received "BLE_CONNECT:DADI" 10; then
      requests=0
      send=$(printf 'BLE_STR_SEND:' | od -An -tx1 | tr -d ' \n' | tr a-f A-F)
      for _ in $(seq 1 100); do
        requests=$({ grep "binary $send" "$work/sim.log" || true; } | sort -u | wc -l)
        [ "$requests" -ge 3 ] && break
        sleep 0.1
      done
      [ "$requests" -ge 3 ] ||
        fail "the connected tag's settings were not read ($requests different requests)"
    fi
  fi
fi
kill "$program_pid" 2>/dev/null
wait "$program_pid" 2>/dev/null || true

data=$home/.local/share/vxorial/demo
[ -f "$data/demo.conf" ] || fail "the demo's scenario was not copied to $data"
[ -f "$data/firmware/ZARO-2.11-demo.bin" ] || fail "no demo firmware in $data/firmware"
[ -e "$root/usr/bin/VXOrialConf.ini" ] && fail "a settings file was written beside the program"

if [ $failures -ne 0 ]; then
  echo "--- program output"
  cat "$work/program.log"
  echo "--- the program's event log"
  cat "$work/events.log"
  echo "--- messages the virtual adapter received"
  cat "$work/sim.log"
  exit 1
fi
echo "packages: all checks passed"
