#!/usr/bin/env bash
# vxorial-cli as a script calls it, against the virtual adapter's driver libraries: what each
# command prints (text and JSON), its exit status, the files it writes, and what the adapter
# received (the simulator's message log).
#   tests/cli/cli_commands.sh CLI SIMDIR SOURCE_DIR input|reading|live|choosing|writing|refusing|flashing|recovering|batch|pulling|checking
# Each command with a session waits for the radio's real preparation, so the cases come in
# parts that ctest runs side by side: input (bad input, help, completion), reading (adapters,
# scan, info, read), live (live values, the zero angle), choosing (a tag not there, two
# adapters, no driver, Ctrl+C), writing (settings written from a file and with --set, and
# archived), refusing (the checks, the battery warning, Ctrl+C before the confirmation),
# flashing (an update, Ctrl+C in it), recovering (a tag lost in the transfer, brought back) and
# batch (several tags through two adapters at once, the summary), pulling (an adapter pulled in
# the middle of a batch), checking (the production check against the reference registration
# server).
set -uo pipefail
cli=$1
simdir=$2
source_dir=$3
part=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VX_FTDI_LIBRARY="$simdir/libftd2xx.so" VX_VENDOR_LIBRARY="$simdir/libpbusb.so"
export VX_SIM_LOG="$work/sim.log"
failures=0
. "$source_dir/tests/cli/cli_lib.sh"
# interrupt NAME FILE TEXT -- COMMAND...: runs the command in the background (stdout into
# $work/out, stderr into $work/err), presses Ctrl+C once TEXT is in FILE (out or err), and
# expects status 130 and the radio switched off.
interrupt() {
  local name=$1 file=$2 text=$3 pid status
  shift 4
  : > "$VX_SIM_LOG"
  "$@" > "$work/out" 2> "$work/err" &
  pid=$!
  for _ in $(seq 900); do grep -qF -- "$text" "$work/$file" && break; sleep 0.1; done
  kill -INT $pid
  wait $pid
  status=$?
  [ $status -eq 130 ] || fail "$name: exit status $status, expected 130"
  grep -q "BLE_PWR_OFF" "$VX_SIM_LOG" || fail "$name: the radio was not switched off"
}
# How many settings writes reached the adapter (a "BLE_STR_SEND:" block with code 0xFC).
settings_writes() {
  grep -cE 'binary 424C455F5354525F53454E443A.{14}FC' "$VX_SIM_LOG" 2> /dev/null
}

# One adapter with two tags; DADI13 is found late.
cat > "$work/one.conf" <<'CONF'
adapter vx serial=1001
tag adapter=1001 number=42 firmware=ZARO-2.09 voltage=305 angle=12 motion=yes angle_min=-30 angle_max=60 angle_rate=15 power_cycles=0
tag adapter=1001 number=13 firmware=ZARO-2.00 voltage=281 found_after=2000 power_cycles=0
CONF
export VX_SIM_CONFIG="$work/one.conf"

if [ "$part" = input ]; then
# Completion: the commands, then each command's options.
. "$source_dir/packaging/vxorial-cli.bash-completion"
COMP_WORDS=(vxorial-cli rea) COMP_CWORD=1
_vxorial_cli
[ "${COMPREPLY[*]}" = "read" ] || fail "completion of 'rea': ${COMPREPLY[*]}"
COMP_WORDS=(vxorial-cli read DADI42 -) COMP_CWORD=3
_vxorial_cli
[[ " ${COMPREPLY[*]} " == *" -o "* && " ${COMPREPLY[*]} " == *" --seconds "* ]] ||
  fail "completion of read's options: ${COMPREPLY[*]}"
COMP_WORDS=(vxorial-cli adapters -) COMP_CWORD=2
_vxorial_cli
[[ " ${COMPREPLY[*]} " != *" --seconds "* ]] || fail "completion offered adapters --seconds"
COMP_WORDS=(vxorial-cli fl) COMP_CWORD=1
_vxorial_cli
[ "${COMPREPLY[*]}" = "flash" ] || fail "completion of 'fl': ${COMPREPLY[*]}"
COMP_WORDS=(vxorial-cli write DADI42 --set tilt) COMP_CWORD=4
_vxorial_cli
[ "${COMPREPLY[*]}" = "tilt-mode=" ] || fail "completion of --set tilt: ${COMPREPLY[*]}"
COMP_WORDS=(vxorial-cli check DADI42 -) COMP_CWORD=3
_vxorial_cli
[[ " ${COMPREPLY[*]} " == *" --server "* && " ${COMPREPLY[*]} " != *" --set "* ]] ||
  fail "completion of check's options: ${COMPREPLY[*]}"
shopt -s extglob
touch "$work/a.json" "$work/b.txt"
COMP_WORDS=(vxorial-cli write DADI42 "$work/") COMP_CWORD=3
_vxorial_cli
[[ " ${COMPREPLY[*]} " == *"/a.json "* && " ${COMPREPLY[*]} " != *"/b.txt "* ]] ||
  fail "completion of write's settings file: ${COMPREPLY[*]}"

# Bad input: refused before any adapter is touched, with status 4. The settings files:
printf 'not json' > "$work/bad.json"
printf '{"period": 600}' > "$work/short.json"
printf '' > "$work/empty.atc"
# An image of 4097 bytes: not whole 4-byte words.
cat "$source_dir/firmware/ZARO-2.10-demo.bin" > "$work/odd.bin"
printf 'x' >> "$work/odd.bin"
head -c 300 /dev/urandom > "$work/noise.bin"
for args in "" "frobnicate" "read" "read DADI42 DADI43" "read 'DADI 42'" "scan --seconds 0" \
            "scan --seconds x" "read DADI42 -o $work/out.txt" "adapters --seconds 3" \
            "info DADI42 -o $work/a.atc" "--adapter none adapters" "read DADI42 -o /nonexistent/a.json" \
            "--bogus adapters" "write DADI42" "write DADI42 --set colour=red" \
            "write DADI42 --set period=abc" "write DADI42 --set duration=11" "write DADI42 --set" \
            "write DADI42 $work/missing.json" "write DADI42 $work/bad.json" \
            "write DADI42 $work/short.json" "write DADI42 $work/empty.atc" \
            "write DADI42 $work/bad.json $work/empty.atc" "read DADI42 --set period=600" \
            "info DADI42 --yes" "flash DADI42 $work/odd.bin" "flash DADI42 $work/noise.bin" \
            "flash DADI42 $work/missing.bin" "flash DADI42" "recover" "recover DADI5 $work/odd.bin" \
            "recover $work/odd.bin" "check DADI42 --server reg:0" "check DADI42 --server ftp://reg" \
            "check --server reg:80" "scan --server reg:80"; do
  eval "set -- $args"
  expect 4 "bad input '$args'" -- "$cli" "$@"
  [ -s "$work/out" ] && fail "bad input '$args' printed on standard output"
  contains "$work/err" "vxorial-cli:" "bad input '$args'"
done
# A settings file's values past what --set takes: refused, a line a field, nothing sent.
printf '{"period": 600, "motion-period": 600, "duration": 1, "tilt-mode": 0, "flags": 0,
  "out1": {"mode": 0, "upper": 0, "lower": 0}, "out2": {"mode": 0, "upper": 0, "lower": 0},
  "radio-power": 12, "sensitivity": 200}' > "$work/range.json"
expect 4 "a file's values out of range" -- "$cli" write DADI42 "$work/range.json"
contains "$work/err" "vxorial-cli: $work/range.json: radio-power is 12, not " "a file's values out of range"
contains "$work/err" "vxorial-cli: $work/range.json: sensitivity is 200, not " "a file's values out of range"
# check with no server to record on: refused before the adapter, whichever way it comes. The
# tool alone in a folder has no window's settings file beside it.
mkdir "$work/alone"
cp "$cli" "$work/alone/vxorial-cli"
unset VX_REGISTRATION_SERVER
expect 4 "check, no server anywhere" -- "$work/alone/vxorial-cli" check DADI42
contains "$work/err" "vxorial-cli: no registration server: give --server" "no server anywhere"
VX_REGISTRATION_SERVER=reg:0 expect 4 "check, a server variable of port 0" -- "$cli" check DADI42
contains "$work/err" "vxorial-cli: VX_REGISTRATION_SERVER 'reg:0': " "a server variable of port 0"
printf '[SERVER]\nHost=reg server\nPort=80\n' > "$work/alone/VXOrialConf.ini"
expect 4 "check, a settings file's bad host" -- "$work/alone/vxorial-cli" check DADI42
contains "$work/err" "Host 'reg server' is not a server's name" "a settings file's bad host"
expect 4 "check --server ''" -- "$cli" check DADI42 --server ""
contains "$work/err" "--server '': " "check --server ''"
[ -e "$VX_SIM_LOG" ] && grep -q "BLE_" "$VX_SIM_LOG" && fail "bad input reached the adapter"
# A file that cannot be read is named as given, with the reason.
for args in "write DADI42 $work/missing.json|$work/missing.json: cannot read it: no such file" \
            "flash DADI42 $work/missing.bin|$work/missing.bin: cannot read it: no such file" \
            "flash DADI42 $work|$work: cannot read it: it is a folder" \
            "write --tags-from $work/none.txt --set period=600|--tags-from: $work/none.txt: cannot read it: no such file"; do
  eval "set -- ${args%%|*}"
  expect 4 "unreadable '${args%%|*}'" -- "$cli" "$@"
  contains "$work/err" "vxorial-cli: ${args#*|}" "unreadable '${args%%|*}'"
done

expect 0 "help" -- "$cli" --help
contains "$work/out" "Usage: vxorial-cli" "help"
expect 0 "read --help" -- "$cli" read --help
contains "$work/out" "Usage: vxorial-cli read TAG" "read --help"
# The conventions of the ecosystem: --version, help COMMAND, --opt=value, '--', -q.
expect 0 "--version" -- "$cli" --version
grep -qxE "vxorial-cli [0-9]+\.[0-9]+.*" "$work/out" || fail "--version: $(cat "$work/out")"
"$cli" --help > "$work/help.txt"
expect 0 "help" -- "$cli" help
cmp -s "$work/out" "$work/help.txt" || fail "help is not --help"
"$cli" write --help > "$work/help.txt"
expect 0 "help write" -- "$cli" help write
cmp -s "$work/out" "$work/help.txt" || fail "help write is not write --help"
for args in "scan --seconds=0" "--json=yes adapters" "-q -v adapters" "help frobnicate" \
            "read DADI42 --output=$work/a.txt"; do
  eval "set -- $args"
  expect 4 "bad input '$args'" -- "$cli" "$@"
done
contains "$work/err" "-o: the file's name ends in .atc or .json" "--output=FILE"
# After '--' an argument that begins with '-' is a file: its own error names it.
printf 'not json' > "$work/-odd.json"
(cd "$work" && expect 4 "a file after --" -- "$cli" write DADI42 -- -odd.json)
contains "$work/err" "-odd.json: it is not JSON" "a file after --"
# With --json an error is an object on standard error, and the run ends with its result.
expect 4 "--json bad input" -- "$cli" --json read
python3 - "$work/out" "$work/err" <<'PY' || fail "--json bad input"
import json, sys
out = [json.loads(l) for l in open(sys.argv[1])]
err = [json.loads(l) for l in open(sys.argv[2])]
assert out == [{"type": "result", "status": 4, "ok": False, "error": "name one tag, as DADI42"}], out
assert err == [{"type": "error", "message": "name one tag, as DADI42"}], err
PY

fi

if [ "$part" = reading ]; then
# adapters, as text and as JSON.
expect 0 "adapters" -- "$cli" adapters
contains "$work/out" "1001	VX	" "adapters"
expect 0 "adapters --json" -- "$cli" --json adapters
python3 - "$work/out" <<'PY' || fail "adapters --json"
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
assert len(rows) == 2 and rows[0]["adapter"] == 1001 and rows[0]["driver"] == "VX", rows
assert rows[0]["type"] == "adapter" and rows[1]["type"] == "result", rows
assert rows[0]["module"].startswith("BLE-"), rows
PY

# scan: both tags, each once, with the adapter; the radio switched off at the end.
: > "$VX_SIM_LOG"
expect 0 "scan" -- "$cli" scan --seconds 5
contains "$work/out" "DADI42	1001" "scan"
contains "$work/out" "DADI13	1001" "scan"
[ "$(grep -c DADI42 "$work/out")" -eq 1 ] || fail "scan listed DADI42 more than once"
grep -q "BLE_PWR_OFF" "$VX_SIM_LOG" || fail "scan: the radio was not switched off"

# info: versions, voltage, what the firmware offers; every object with its type, the last the
# result.
expect 0 "info" -- "$cli" --json info DADI42
python3 - "$work/out" <<'PY' || fail "info --json"
import json, sys
info, result = [json.loads(l) for l in open(sys.argv[1])]
assert info["type"] == "info" and info["firmware"] == "ZARO-2.09" and info["voltage"] == 3.05, info
assert "position-sensor" in info["features"], info
assert result == {"type": "result", "status": 0, "ok": True}, result
PY

# read: to JSON and to a settings file; both files there and sound.
expect 0 "read -o json" -- "$cli" read DADI42 -o "$work/dadi42.json"
contains "$work/out" "period=" "read"
python3 - "$work/dadi42.json" <<'PY' || fail "read -o .json"
import json, sys
s = json.load(open(sys.argv[1]))
for key in ("period", "motion-period", "duration", "tilt-mode", "out1", "out2", "radio-power"):
    assert key in s, key
assert s["tag"] == "DADI42" and s["firmware"] == "ZARO-2.09", s
PY
expect 0 "read -o atc" -- "$cli" read DADI13 -o "$work/dadi13.atc"
python3 - "$work/dadi13.atc" <<'PY' || fail "read -o .atc"
import sys
b = open(sys.argv[1], "rb").read()
n = b[0] | b[1] << 8
assert len(b) == n + 1 and b[7] == 0xFB, (len(b), n, b[:8])  # the settings answer's code
PY


fi

if [ "$part" = live ]; then
# live: the values of the moving tag, one object an answer; zero: the tag's answer.
expect 0 "live" -- "$cli" --json live DADI42 --seconds 3
python3 - "$work/out" <<'PY' || fail "live --json"
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
assert rows.pop() == {"type": "result", "status": 0, "ok": True}
assert len(rows) >= 5, len(rows)  # an answer every 50 to 100 ms
assert all(r["type"] == "live" for r in rows), rows[:3]
assert all(r["tag"] == "DADI42" and isinstance(r["angle"], int) for r in rows), rows[:3]
assert len({r["angle"] for r in rows}) > 1, "the moving tag's angle never changed"
PY
expect 0 "zero" -- "$cli" zero DADI42
contains "$work/out" "zero angle set" "zero"
# Standard output closed after two answers: the job ends as Ctrl+C ends it, the tag let go and
# the radio off, status 1 with the word on standard error.
: > "$VX_SIM_LOG"
"$cli" --json live DADI42 --seconds 30 2> "$work/err" | head -2 > "$work/out"
status=${PIPESTATUS[0]}
[ "$status" -eq 1 ] || fail "live into a closed pipe: status $status, expected 1"
contains "$work/err" "\"message\":\"standard output is closed: the job is ended as Ctrl+C ends it\"" "live into a closed pipe"
grep -q "text DISCONNECT$" "$VX_SIM_LOG" || fail "live into a closed pipe: the tag was not let go"
grep -q "BLE_PWR_OFF" "$VX_SIM_LOG" || fail "live into a closed pipe: the radio was not switched off"
expect 1 "live without a tilt sensor" -- "$cli" live DADI13 --seconds 2
contains "$work/err" "has no tilt sensor" "live DADI13"
fi

if [ "$part" = choosing ]; then
# A tag that is not there: status 3 after the time given; the radio off again.
: > "$VX_SIM_LOG"
expect 3 "absent tag" -- "$cli" --json info DADI99 --seconds 4
python3 - "$work/out" "$work/err" <<'PY' || fail "absent tag --json"
import json, sys
out = [json.loads(l) for l in open(sys.argv[1])]
err = [json.loads(l) for l in open(sys.argv[2])]
assert out == [{"type": "result", "status": 3, "ok": False, "error": "tag DADI99 was not found"}], out
assert {"type": "error", "message": "tag DADI99 was not found"} in err, err
PY
grep -q "BLE_PWR_OFF" "$VX_SIM_LOG" || fail "absent tag: the radio was not switched off"

# A tag that connects but answers nothing: status 1 once the program gives up ("Нет ответа",
# 10 s after the version request), not at the 60 s deadline ("did not answer in time").
cat > "$work/mute.conf" <<'CONF'
adapter vx serial=1001
tag adapter=1001 number=42 firmware=ZARO-2.09 drop=all power_cycles=0
CONF
VX_SIM_CONFIG="$work/mute.conf" expect 1 "a mute tag" -- "$cli" info DADI42
contains "$work/err" "! Нет ответа" "a mute tag"
grep -qx "vxorial-cli: tag DADI42 did not answer" "$work/err" ||
  { fail "a mute tag: not ended by the give-up"; sed 's/^/  err: /' "$work/err"; }

# A tag that refuses the connection: said so at once, well inside the seconds given, not as a
# tag that did not answer in time.
cat > "$work/refuse.conf" <<'CONF'
adapter vx serial=1001
tag adapter=1001 number=42 firmware=ZARO-2.09 connect=refuse power_cycles=0
CONF
VX_SIM_CONFIG="$work/refuse.conf" expect 1 "a refusing tag" -- "$cli" info DADI42 --seconds 5
grep -qx "vxorial-cli: tag DADI42 refused the connection (the adapter answered BLE_NOT_CONNECT)" \
  "$work/err" || { fail "a refusing tag: not said"; sed 's/^/  err: /' "$work/err"; }

# Two adapters: scan and info look on both, a command of one tag that needs one says to choose;
# --adapter chooses.
cat > "$work/two.conf" <<'CONF'
adapter vx serial=1001
tag adapter=1001 number=42 firmware=ZARO-2.09 voltage=305 power_cycles=0
adapter ftdi serial=2001
tag adapter=2001 number=31 firmware=ZARO-2.09 voltage=302 power_cycles=0
CONF
export VX_SIM_CONFIG="$work/two.conf"
expect 0 "scan on two adapters" -- "$cli" scan --seconds 3
contains "$work/out" "DADI42	1001" "scan on two adapters"
contains "$work/out" "DADI31	2001" "scan on two adapters"
expect 0 "info on two adapters" -- "$cli" --json info DADI31
contains "$work/out" '"adapter":2001' "info on two adapters"
expect 4 "two adapters, none chosen" -- "$cli" live DADI42 --seconds 1
contains "$work/err" "--adapter" "two adapters"
expect 2 "an adapter not present" -- "$cli" --adapter 3001 scan --seconds 3
expect 0 "the FTDI adapter chosen" -- "$cli" --adapter 2001 --json scan --seconds 3
contains "$work/out" '"tag":"DADI31"' "--adapter 2001"
grep -q DADI42 "$work/out" && fail "--adapter 2001 listed a tag of adapter 1001"

# No driver library at all: status 2.
VX_FTDI_LIBRARY=/nonexistent/a.so VX_VENDOR_LIBRARY=/nonexistent/b.so \
  expect 2 "no driver" -- "$cli" adapters

# Ctrl+C during a scan: the session closes (the radio off) and the status says interrupted.
export VX_SIM_CONFIG="$work/one.conf"
interrupt "Ctrl+C in a scan" out DADI42 -- "$cli" scan --seconds 60
fi

if [ "$part" = writing ] || [ "$part" = refusing ]; then
# The archive goes to CONF/ below the working folder.
cd "$work" || exit 1
cat > "$work/write.conf" <<'CONF'
adapter vx serial=1001
tag adapter=1001 number=42 firmware=ZARO-2.09 voltage=305 power_cycles=0
tag adapter=1001 number=13 firmware=ZARO-2.00 voltage=281 power_cycles=0
tag adapter=1001 number=55 firmware=ZARO-2.09 late=4000 power_cycles=0
CONF
export VX_SIM_CONFIG="$work/write.conf"
fi

if [ "$part" = writing ]; then
# read, the JSON edited, write; then --set from the tag's own settings; read again: the tag
# holds both. The write is confirmed and archived in the window's format.
expect 0 "read to json" -- "$cli" read DADI42 -o "$work/w.json"
python3 - "$work/w.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
s.update({"period": 900, "motion-period": 90, "tilt-mode": 0})
json.dump(s, open(sys.argv[1], "w"))
PY
expect 0 "write json" -- "$cli" --json write DADI42 "$work/w.json"
python3 - "$work/out" <<'PY' || fail "write --json"
import json, os, sys
row = json.loads(open(sys.argv[1]).readline())
assert row["type"] == "written" and row["tag"] == "DADI42" and row["written"] is True, row
b = open(row["archive"], "rb").read()
assert b[7] == 0xFB and int.from_bytes(b[9:13], "little") == 900, b[:16]
PY
expect 0 "write --set" -- "$cli" write DADI42 --set duration=2 --set radio-power=5
contains "$work/out" "DADI42: settings written, kept in CONF/DADI42/" "write --set"
# The text of a read is what --set takes: fed back (the motion period switched off), every
# line is taken. A field the form moves with one named (the motion period that is off follows
# the period) is said.
expect 0 "read as text" -- "$cli" read DADI42
for line in period=900 motion-period=90 duration=2 tilt-mode=0 out1-mode=0 radio-power=5 \
            temperature=no; do
  grep -qx -- "$line" "$work/out" || fail "read as text: no line '$line'"
done
sets=()
while read -r line; do
  [ "$line" = motion-period=90 ] && line=motion-period=off
  sets+=(--set "$line")
done < "$work/out"
expect 0 "read fed back" -- "$cli" write DADI42 "${sets[@]}"
grep -q "also changes" "$work/err" && fail "read fed back: a named field was said changed"
expect 0 "a field moved with the period" -- "$cli" write DADI42 --set period=1200
contains "$work/err" "DADI42: the write also changes motion-period from 900 to 1200" \
  "a field moved with the period"
# -q: the result alone, no note.
expect 0 "write -q" -- "$cli" -q write DADI42 --set period=1300
[ -s "$work/err" ] && { fail "write -q said something"; sed 's/^/  err: /' "$work/err"; }
contains "$work/out" "DADI42: settings written" "write -q"
expect 0 "read back" -- "$cli" --json read DADI42
python3 - "$work/out" <<'PY' || fail "read after the writes"
import json, sys
s = json.loads(open(sys.argv[1]).readline())
want = {"type": "settings", "period": 1300, "motion-period": 1300, "duration": 2, "radio-power": 5, "tilt-mode": 0,
        "temperature": False}
assert all(s[k] == v for k, v in want.items()), s
PY
fi

if [ "$part" = refusing ]; then
# The battery warning refuses a power-hungry tilt mode unless --yes; named by --set, it is
# refused before the adapter is opened.
: > "$VX_SIM_LOG"
expect 1 "battery warning" -- "$cli" write DADI42 --set tilt-mode=14
contains "$work/err" "vxorial-cli: tilt-mode 14 (64 измерения в секунду, усреднение по 3 измерениям) may shorten the battery's life up to 10 times: give --yes" "battery warning"
grep -q "BLE_" "$VX_SIM_LOG" && fail "battery warning: the adapter was opened"
expect 0 "--yes" -- "$cli" write DADI42 --set tilt-mode=14 --yes
[ "$(settings_writes)" -eq 1 ] || fail "--yes: $(settings_writes) writes reached the tag"
# On a terminal the question is asked: before the adapter is opened for a mode named by --set,
# once the settings are read for the tag's own (the tag holds 14 now).
# ask ANSWER ARGS...: runs the tool with standard input and error on a terminal, answers the
# question, prints "status N, adapter touched: yes|no" (touched when the question came).
ask() {
  python3 - "$@" <<'PY'
import os, pty, subprocess, sys, time
answer, args = sys.argv[1], sys.argv[2:]
master, slave = pty.openpty()
with open(os.environ["WORK"] + "/out", "wb") as out:
    p = subprocess.Popen(args, stdin=slave, stdout=out, stderr=slave)
os.close(slave)
seen, touched = b"", None
deadline = time.time() + 120
while time.time() < deadline and p.poll() is None:
    try:
        chunk = os.read(master, 4096)
    except OSError:
        break
    seen += chunk
    if touched is None and b"[y/N]" in seen:
        log = os.environ["VX_SIM_LOG"]
        touched = os.path.exists(log) and b"BLE_" in open(log, "rb").read()
        os.write(master, answer.encode() + b"\n")
p.wait(timeout=60)
open(os.environ["WORK"] + "/err", "wb").write(seen)
print("status %d, adapter touched: %s" % (p.returncode, "none" if touched is None else "yes" if touched else "no"))
PY
}
export WORK="$work"
: > "$VX_SIM_LOG"
result=$(ask y "$cli" write DADI42 --set tilt-mode=3)
[ "$result" = "status 0, adapter touched: no" ] ||
  { fail "asked for --set tilt-mode=3: $result"; sed 's/^/  err: /' "$work/err"; }
contains "$work/err" "tilt-mode 3 (10 измерений в секунду, без усреднения) may shorten the battery's life up to 4 times. Write it all the same? [y/N]" "asked for --set"
[ "$(settings_writes)" -eq 1 ] || fail "asked for --set: $(settings_writes) writes reached the tag"
result=$(ask n "$cli" write DADI42 --set period=700)
[ "$result" = "status 1, adapter touched: yes" ] || { fail "asked for the tag's mode: $result"; sed 's/^/  err: /' "$work/err"; }
contains "$work/err" "DADI42: tilt-mode 3 (10 измерений в секунду, без усреднения) may shorten" "asked for the tag's mode"
contains "$work/err" "DADI42: not confirmed; nothing was written" "asked for the tag's mode"
[ "$(settings_writes)" -eq 1 ] || fail "a write not confirmed reached the tag"
: > "$VX_SIM_LOG"
# The window's checks for the tag's firmware: a 2.00 tag keeps periods to 1000 s.
expect 1 "a check of this firmware" -- "$cli" write DADI13 --set period=5000
contains "$work/err" "Период рассылки для данной версии прошивки не может превышать 1000 с" \
  "firmware check"
[ "$(settings_writes)" -eq 0 ] || fail "a refused write reached the tag"
# Ctrl+C after the write went out, before the slow tag's echo: said so, the radio off.
interrupt "Ctrl+C in a write" err "Настройка отправлена в устройство" -- \
  "$cli" --verbose write DADI55 --set period=700
contains "$work/err" "interrupted before the tag confirmed the write" "Ctrl+C in a write"
fi

if [ "$part" = flashing ] || [ "$part" = recovering ]; then
cat > "$work/flash.conf" <<'CONF'
adapter vx serial=1001
tag adapter=1001 number=21 firmware=ZARO-2.09 loader=NRFLDR-2.01 found_after=1000 power_cycles=0
tag adapter=1001 number=22 firmware=ZARO-2.09 loader=NRFLDR-2.01 found_after=1000 dfu_fault=leave_after:10 power_cycles=0
tag adapter=1001 number=23 firmware=ZARO-2.09 loader=NRFLDR-2.01 found_after=1000 power_cycles=0
CONF
export VX_SIM_CONFIG="$work/flash.conf"
fi
if [ "$part" = flashing ] || [ "$part" = recovering ] || [ "$part" = batch ]; then
# Images of 412 bytes (21 packets, a second of transfer), so the fixed seconds of an update
# are what the tests wait for.
"$VX_MAKE_IMAGE" "$work/ZARO-2.12.bin" F ZARO-2.12 "01.01.2027 09:00:00" 412 > /dev/null
"$VX_MAKE_IMAGE" "$work/ZARO-2.13.bin" F ZARO-2.13 "02.01.2027 09:00:00" 412 > /dev/null
image="$work/ZARO-2.12.bin"
# The version an update installed, as the tag keeps it (its state file).
installed() { grep -E "^vx 1001 $1 " "$work/flash.conf.state" 2> /dev/null | awk '{print $8}'; }
fi

if [ "$part" = flashing ]; then
# One pass to the new version: the stages and tenths as lines (no terminal), the end line.
# The progress on standard error; standard output holds the result alone.
expect 0 "flash" -- "$cli" flash DADI21 "$image"
contains "$work/err" "DADI21 to the bootloader" "flash"
contains "$work/err" "DADI21 transferring 100% 412/412 bytes" "flash"
[ "$(cat "$work/out")" = "DADI21: flashed ZARO-2.12" ] || fail "flash: standard output: $(cat "$work/out")"
[ "$(installed 21)" = ZARO-2.12 ] || fail "flash: DADI21 holds '$(installed 21)'"
# Standard error a terminal of 40 columns, standard output a file: the bar is drawn there,
# never wider than the terminal, and the file holds the result alone.
python3 - "$work/tty" "$work/out" "$cli" flash DADI21 "$work/ZARO-2.13.bin" <<'PY' ||
import fcntl, os, pty, struct, subprocess, sys, termios
tty, out, cmd = sys.argv[1], sys.argv[2], sys.argv[3:]
master, slave = pty.openpty()
fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 40, 0, 0))
with open(out, "wb") as o:
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=o, stderr=slave)
os.close(slave)
data = b""
while True:
    try:
        chunk = os.read(master, 4096)
    except OSError:
        break
    if not chunk:
        break
    data += chunk
open(tty, "wb").write(data)
sys.exit(p.wait())
PY
  fail "flash on a terminal: status $?"
python3 - "$work/tty" <<'PY' || fail "flash on a terminal: the bar"
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
assert "DADI21 transferring [" in text, text[-400:]
wide = [p for p in re.split("[\r\n]", text) if len(p) >= 40 and not p.startswith("vxorial-cli: ")]
assert not wide, wide
PY
[ "$(cat "$work/out")" = "DADI21: flashed ZARO-2.13" ] ||
  fail "flash on a terminal: standard output: $(cat "$work/out")"
grep -q "Длина файла" "$work/err" && fail "flash: a sound image was warned of"
# Ctrl+C in the transfer (an image of 15 s): the tag is left erased, in its bootloader, and
# the line says so.
interrupt "Ctrl+C in a flash" out '"stage":"transferring","tag":"DADI21","total":6144,"type":"progress"}' -- \
  "$cli" --json flash DADI21 "$source_dir/firmware/ZARO-2.11-demo.bin"
contains "$work/err" "interrupted; the bootloader has erased the tag's firmware" "Ctrl+C in a flash"
contains "$work/err" "Прошивка прервана. Загрузчик уже стер прежнюю прошивку метки" "Ctrl+C in a flash"
# Standard output closed in the transfer: ended as Ctrl+C ends it, the line of what the tag is
# left with on standard error, the radio off.
: > "$VX_SIM_LOG"
"$cli" --json flash DADI23 "$source_dir/firmware/ZARO-2.11-demo.bin" 2> "$work/err" |
  grep -m1 '"stage":"transferring"' > "$work/out"
status=${PIPESTATUS[0]}
[ "$status" -eq 1 ] || fail "flash into a closed pipe: status $status, expected 1"
contains "$work/err" "\"message\":\"standard output is closed: the job is ended as Ctrl+C ends it\"" "flash into a closed pipe"
contains "$work/err" "interrupted; the bootloader has erased the tag's firmware" "flash into a closed pipe"
grep -q "BLE_PWR_OFF" "$VX_SIM_LOG" || fail "flash into a closed pipe: the radio was not switched off"
fi

if [ "$part" = recovering ]; then
# A tag that leaves in the middle of the transfer: status 1, the line says it sits erased;
# recover brings it back on the image's version and names it (DADI21, heard too, runs another).
expect 1 "a tag that leaves" -- "$cli" --json flash DADI22 "$image"
contains "$work/err" "Связь с загрузчиком метки потеряна" "a tag that leaves"
grep -q "нажмите" "$work/err" && fail "a tag that leaves: the window's button advised"
contains "$work/err" "the tag sits in its bootloader; it comes back with: vxorial-cli --adapter 1001 recover $image" \
  "a tag that leaves"
grep -q '"flashed"' "$work/out" && fail "a tag that left was reported flashed"
# Back in reach (the next run reads the scenario without the fault), still erased.
sed -i 's/ dfu_fault=leave_after:10//' "$work/flash.conf"
# The image cut short in copying (12 bytes off its end, still whole words) is flashed as it
# is, after one line that says so.
truncate -s -12 "$work/ZARO-2.13.bin"
expect 0 "recover" -- "$cli" --json recover "$work/ZARO-2.13.bin"
[ "$(grep -c '^{"level":"error","text":"Длина файла прошивки 438 байт, а в его заголовке указано 450' "$work/err")" -eq 1 ] ||
  { fail "recover: the cut image was not warned of once"; sed 's/^/  err: /' "$work/err"; }
python3 - "$work/out" <<'PY' || fail "recover --json"
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
assert any(r.get("stage") == "transferring" and r["percent"] == 100 for r in rows), rows[-3:]
assert rows[-2] == {"type": "flashed", "tag": "DADI22", "adapter": 1001, "flashed": True, "firmware": "ZARO-2.13"}, rows[-2]
assert rows[-1] == {"type": "result", "status": 0, "ok": True}, rows[-1]
PY
[ "$(installed 22)" = ZARO-2.13 ] || fail "recover: DADI22 holds '$(installed 22)'"
fi

if [ "$part" = batch ]; then
# The writes' archive goes to CONF/ below the working folder.
cd "$work" || exit 1
# Two adapters, each seeing two of the tags; DADI15 leaves in the middle of its transfer.
cat > "$work/batch.conf" <<'CONF'
adapter vx serial=1001
tag adapter=1001 number=12 firmware=ZARO-2.09 loader=NRFLDR-2.01 found_after=1000 power_cycles=0
tag adapter=1001 number=13 firmware=ZARO-2.09 loader=NRFLDR-2.01 found_after=1500 power_cycles=0
adapter ftdi serial=2001
tag adapter=2001 number=14 firmware=ZARO-2.09 loader=NRFLDR-2.01 found_after=1000 power_cycles=0
tag adapter=2001 number=15 firmware=ZARO-2.09 loader=NRFLDR-2.01 found_after=1500 dfu_fault=leave_after:10 power_cycles=0
CONF
export VX_SIM_CONFIG="$work/batch.conf"
printf '# the first batch\nDADI12\n\nDADI14\nDADI13\n' > "$work/tags.txt"
# Settings to a list of tags and one more that is not there: each through its adapter (DADI13,
# heard after DADI12 was connected, in a fresh scan of 1001).
expect 3 "write several" -- "$cli" --json write --tags-from "$work/tags.txt" DADI99 \
  --set period=700 --seconds 5
python3 - "$work/out" <<'PY' || fail "write several --json"
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
result = {r["tag"]: r for r in rows if "result" in r}
for tag, adapter in (("DADI12", 1001), ("DADI13", 1001), ("DADI14", 2001)):
    assert result[tag]["result"] == "done" and result[tag]["adapter"] == adapter, result
assert result["DADI99"]["result"] == "not found", result
assert rows[-2] == {"type": "summary", "tags": 4, "done": 3, "failed": 0, "not-found": 1,
                    "interrupted": 0, "not-started": 0, "seconds": rows[-2]["seconds"]}, rows[-2]
assert rows[-1]["type"] == "result" and rows[-1]["status"] == 3, rows[-1]
PY
# Four tags through two adapters at once and one not there: three get the new version, the
# summary says which one failed and which was not found, and the failure wins the status.
# Progress (standard error) and results together, in the order they came.
expect 1 "flash several" -- sh -c '"$0" "$@" 2>&1' "$cli" flash DADI12 DADI13 DADI14 DADI15 DADI99 \
  "$image" --seconds 8
contains "$work/out" "5 tags in " "flash several"
contains "$work/out" ": 3 done, 1 failed, 1 not found, 0 interrupted, 0 not started" "flash several"
contains "$work/out" "DADI99	-	not found" "flash several"
contains "$work/out" "vxorial-cli: DADI15 sits erased in its bootloader; it comes back with: vxorial-cli --adapter 2001 recover $image" \
  "flash several"
for tag in 12 13; do contains "$work/out" "DADI$tag	1001	done	ZARO-2.12	" "flash several"; done
contains "$work/out" "DADI14	2001	done	ZARO-2.12	" "flash several"
contains "$work/out" "DADI15	2001	failed	failed: the bootloader has erased" "flash several"
for tag in 12 13 14; do
  grep -qE "^vx 1001 $tag .* ZARO-2.12$|^ftdi 2001 $tag .* ZARO-2.12$" "$work/batch.conf.state" ||
    fail "flash several: DADI$tag does not hold ZARO-2.12"
done
# Both adapters worked at the same time: their transfers overlap in the output.
python3 - "$work/out" <<'PY' || fail "flash several: the adapters did not work at once"
import sys
lines = open(sys.argv[1]).read().splitlines()
first = {t: next(i for i, l in enumerate(lines) if l.startswith(t + " transferring")) for t in ("DADI12", "DADI14")}
done = {t: next(i for i, l in enumerate(lines) if l.startswith(t + ": flashed")) for t in ("DADI12", "DADI14")}
assert first["DADI14"] < done["DADI12"] and first["DADI12"] < done["DADI14"], (first, done)
PY
# Ctrl+C in the first of two tags of one adapter: it keeps its adapter and is counted
# interrupted, with the command that brings it back; the other was never tried.
interrupt "Ctrl+C in a batch" err "transferring" -- \
  "$cli" --adapter 1001 flash DADI12 DADI13 "$source_dir/firmware/ZARO-2.11-demo.bin"
contains "$work/out" ": 0 done, 0 failed, 0 not found, 1 interrupted, 1 not started" "Ctrl+C in a batch"
python3 - "$work/out" <<'PY' || fail "Ctrl+C in a batch: the rows"
import sys
rows = sorted(l.split("\t")[1:3] for l in open(sys.argv[1]).read().splitlines()[1:])
assert rows == [["-", "not started"], ["1001", "interrupted"]], rows
PY
contains "$work/err" "sits erased in its bootloader; it comes back with: vxorial-cli --adapter 1001 recover $source_dir/firmware/ZARO-2.11-demo.bin" \
  "Ctrl+C in a batch"
fi

if [ "$part" = pulling ]; then
# An adapter pulled in the middle of a batch: its tag is counted failed, left erased, with the
# command that brings it back; the other adapter's tag is done; the run ends by itself.
cd "$work" || exit 1
pulled_conf() {  # PLUGGED: the scenario, written whole (the virtual adapter reloads it)
  cat > "$work/pull.conf.new" <<CONF
adapter vx serial=1001
tag adapter=1001 number=12 firmware=ZARO-2.09 loader=NRFLDR-2.01 found_after=1000 power_cycles=0
adapter ftdi serial=2001 plugged=$1
tag adapter=2001 number=14 firmware=ZARO-2.09 loader=NRFLDR-2.01 found_after=1000 power_cycles=0
CONF
  mv "$work/pull.conf.new" "$work/pull.conf"
}
pulled_conf 1
export VX_SIM_CONFIG="$work/pull.conf"
# The demo image's transfer takes seconds: long enough to pull the adapter in it.
"$cli" flash DADI12 DADI14 "$source_dir/firmware/ZARO-2.11-demo.bin" > "$work/out" 2> "$work/err" &
pid=$!
for _ in $(seq 900); do grep -qF "DADI14 transferring" "$work/err" && break; sleep 0.1; done
pulled_conf 0
wait $pid
status=$?
[ $status -eq 1 ] || fail "adapter pulled in a batch: exit status $status, expected 1"
contains "$work/out" "2 tags in " "adapter pulled in a batch"
contains "$work/out" ": 1 done, 1 failed, 0 not found, 0 interrupted, 0 not started" "adapter pulled in a batch"
contains "$work/out" "DADI12	1001	done	ZARO-2.11	" "adapter pulled in a batch"
contains "$work/out" "DADI14	2001	failed	failed: the bootloader has erased" "adapter pulled in a batch"
contains "$work/err" "vxorial-cli: DADI14 sits erased in its bootloader; it comes back with: vxorial-cli --adapter 2001 recover $source_dir/firmware/ZARO-2.11-demo.bin" \
  "adapter pulled in a batch"
grep -qE "^vx 1001 12 .* ZARO-2.11$" "$work/pull.conf.state" ||
  fail "adapter pulled in a batch: DADI12 does not hold ZARO-2.11"
fi

if [ "$part" = checking ]; then
# The production check against the reference registration server on a free loopback port.
cd "$work" || exit 1
cat > "$work/check.conf" <<'CONF'
adapter vx serial=1001
tag adapter=1001 number=1201 firmware=ZARO-2.09 voltage=612 found_after=1000 power_cycles=0
tag adapter=1001 number=1204 firmware=ZARO-2.09 voltage=420 found_after=1000 power_cycles=0
CONF
export VX_SIM_CONFIG="$work/check.conf" no_proxy=127.0.0.1
"$VX_REGSERVER" --listen 127.0.0.1:0 --database "$work/reg.sqlite" > "$work/server.out" 2>&1 &
server=$!
trap 'kill $server 2> /dev/null; rm -rf "$work"' EXIT
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on .*:\([0-9][0-9]*\)$/\1/p' "$work/server.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || fail "the registration server did not start: $(cat "$work/server.out")"
# A tag that passes: the prompts for the operator, each indicator, both records on the server.
expect 0 "check" -- "$cli" check DADI1201 --server "127.0.0.1:$port"
for prompt in "Проверяется NFC. Поднесите считываетль" \
              "Проверяется акселерометр. НЕ шевелите устройство" \
              "Проверяется акселерометр. ПОШЕВЕЛИТЕ устройство"; do
  contains "$work/err" ">> DADI1201: $prompt" "check"
done
for indicator in bluetooth nfc accelerometer measuring-circuit; do
  contains "$work/out" "DADI1201: $indicator passed" "check"
done
contains "$work/out" "DADI1201: check passed, the tag is registered" "check"
[ "$(grep -c 'SERIAL=1201&.* \[OK\]$' "$work/server-dialog.txt")" -eq 2 ] ||
  fail "check: the request log has not both records accepted"
python3 - "http://127.0.0.1:$port/export.csv" <<'PY' || fail "check: the server holds not both records"
import csv, io, sys, urllib.request
rows = list(csv.DictReader(io.StringIO(urllib.request.urlopen(sys.argv[1]).read().decode())))
assert [(r["serial"], r["state"], r["fwver"]) for r in rows] == [("1201", "0", ""), ("1201", "1", "ZARO-2.09")], rows
PY
# A tag whose measuring circuit fails (4.20 V), its server from the environment: status 1, the
# failed indicator named, only the start recorded.
VX_REGISTRATION_SERVER="127.0.0.1:$port" expect 1 "a failing check" -- "$cli" --json check DADI1204
python3 - "$work/out" <<'PY' || fail "a failing check --json"
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
assert {"type": "prompt", "tag": "DADI1204", "prompt": "Проверяется NFC. Поднесите считываетль"} in rows, rows
assert rows[-2] == {"type": "check", "tag": "DADI1204", "adapter": 1001, "passed": False, "not-passed": ["measuring-circuit"]}, rows[-2]
assert rows[-1]["type"] == "result" and rows[-1]["status"] == 1, rows[-1]
PY
# The prompts reach the operator on standard error as well, whatever becomes of the JSON.
contains "$work/err" ">> DADI1204: Проверяется NFC. Поднесите считываетль" "a failing check --json"
grep -q 'SERIAL=1204&.*STATE=1' "$work/server-dialog.txt" && fail "a failing tag was recorded as checked"
grep -q 'SERIAL=1204&.*STATE=0.* \[OK\]$' "$work/server-dialog.txt" ||
  fail "a failing check: its start was not recorded"
# Ctrl+C while a server that takes a minute holds the start record: the tool ends at once, the
# request broken off and marked so in the request log (not its time-out's failure).
"$VX_REGSERVER" --listen 127.0.0.1:0 --database "$work/slow.sqlite" --delay-ms 60000 \
  > "$work/slow.out" 2>&1 &
slow=$!
trap 'kill $server $slow 2> /dev/null; rm -rf "$work"' EXIT
slowport=""
for _ in $(seq 100); do
  slowport=$(sed -n 's/^listening on .*:\([0-9][0-9]*\)$/\1/p' "$work/slow.out")
  [ -n "$slowport" ] && break
  sleep 0.1
done
[ -n "$slowport" ] || fail "the slow registration server did not start: $(cat "$work/slow.out")"
mv "$work/server-dialog.txt" "$work/server-dialog.before"
interrupt "Ctrl+C while the server holds a record" server-dialog.txt "STATE=0" -- \
  "$cli" check DADI1201 --server "127.0.0.1:$slowport"
grep -q 'SERIAL=1201&.*STATE=0 \[BROKEN OFF [a-z]*\]$' "$work/server-dialog.txt" ||
  fail "Ctrl+C while the server holds a record: not marked broken off: $(cat "$work/server-dialog.txt")"
contains "$work/err" "Запрос к серверу регистрации прерван" "Ctrl+C while the server holds a record"
fi

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "every command behaved"
