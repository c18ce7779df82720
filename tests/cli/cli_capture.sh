#!/usr/bin/env bash
# A capture made with vxorial-cli --capture, read back with decode (text and JSON, damaged and
# cut records marked) and played back by the virtual adapter in place of its scenario: the same
# command gives the same settings; another command is told where it parts from the capture.
#   tests/cli/cli_capture.sh CLI SIMDIR SOURCE_DIR
set -uo pipefail
cli=$1
simdir=$2
source_dir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VX_FTDI_LIBRARY="$simdir/libftd2xx.so" VX_VENDOR_LIBRARY="$simdir/libpbusb.so"
failures=0
. "$source_dir/tests/cli/cli_lib.sh"

# Completion: the command, and its options.
. "$source_dir/packaging/vxorial-cli.bash-completion"
COMP_WORDS=(vxorial-cli dec) COMP_CWORD=1
_vxorial_cli
[ "${COMPREPLY[*]}" = "decode" ] || fail "completion of 'dec': ${COMPREPLY[*]}"
COMP_WORDS=(vxorial-cli decode -) COMP_CWORD=2
_vxorial_cli
[[ " ${COMPREPLY[*]} " == *" --gap "* && " ${COMPREPLY[*]} " != *" --adapter "* ]] ||
  fail "completion of decode's options: ${COMPREPLY[*]}"

cat > "$work/site.conf" <<'CONF'
adapter vx serial=1001
tag adapter=1001 number=42 firmware=ZARO-2.09 voltage=305 power_cycles=0
CONF
export VX_SIM_CONFIG="$work/site.conf"

# The capture of a read at the site.
expect 0 "read with a capture" -- "$cli" --capture "$work/site.vxcap" --adapter 1001 read DADI42
cp "$work/out" "$work/site-read.txt"
head -c 16 "$work/site.vxcap" | grep -q "vxorial-capture " || fail "the capture has no header"

expect 0 "decode" -- "$cli" decode "$work/site.vxcap"
for text in "capture of vxorial-cli" "vx driver lists: 1001@0" \
            "→ BLE_CONNECT:DADI42;  (connect)" \
            "→ BLE_STR_SEND: tag request 0xF8 firmware version, checksum right" \
            "← BLE_STR: tag answer 0xF8 firmware version, 19 bytes, checksum right: ZARO-2.09" \
            "tag answer 0xFB settings, 68 bytes, checksum right" "voltage=3.05 V" \
            "→ DISCONNECT  (end the connection)" "→ BLE_PWR_OFF  (module off)"; do
  contains "$work/out" "$text" "decode"
done
grep -q "WRONG\|DAMAGED\|CUT" "$work/out" && fail "decode of a whole capture marked damage"

expect 0 "decode --json" -- "$cli" decode --json "$work/site.vxcap"
python3 - "$work/out" <<'PY' || fail "decode --json"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
assert lines[0]["kind"] == "header" and lines[0]["program"] == "vxorial-cli", lines[0]
frames = [p for l in lines for p in l.get("answers", []) if "code" in p]
assert any(p["code"] == 0xFB and p["checksum"] == "right" and p["settings"]["period"] > 0
           for p in frames), frames
assert all(l["kind"] != "damaged" for l in lines)
assert all(l["type"] == l["kind"] for l in lines), "an object without its type"
PY

# Damaged in the middle and cut at the end: marked where it breaks, the rest still decoded.
{ head -n 20 "$work/site.vxcap"; printf '\x17\x80 random bytes\n'; sed -n '21,$p' "$work/site.vxcap" |
    head -c -30; } > "$work/damaged.vxcap"
expect 1 "decode of a damaged capture" -- "$cli" decode "$work/damaged.vxcap"
contains "$work/out" "line 21 DAMAGED: not a record" "damaged"
contains "$work/out" "CUT: the record was cut short" "damaged"
contains "$work/out" "tag answer 0xFB settings, 68 bytes, checksum right" "damaged"
contains "$work/err" "has damaged or cut records" "damaged"

expect 4 "decode of what is no capture" -- "$cli" decode "$work/site.conf"
contains "$work/err" "holds no capture" "no capture"
expect 4 "decode of a missing file" -- "$cli" decode "$work/none.vxcap"
expect 4 "--capture into a folder that is not there" -- "$cli" --capture "$work/no/x.vxcap" adapters
expect 4 "decode with --capture" -- "$cli" --capture "$work/x.vxcap" decode "$work/site.vxcap"
expect 0 "decode --help" -- "$cli" decode --help
contains "$work/out" "Usage: vxorial-cli decode FILE" "decode --help"

# The capture played back in place of the scenario: the same read gives the same settings.
export VX_SIM_REPLAY="$work/site.vxcap"
expect 0 "read against the replay" -- "$cli" --adapter 1001 read DADI42
cmp -s "$work/out" "$work/site-read.txt" || { fail "the replayed read printed other settings";
  diff "$work/site-read.txt" "$work/out"; }
grep -q "parts from the capture" "$work/err" && fail "the same read parted from the capture"
# Another job asks what the capture never saw.
expect 1 "zero against the replay" -- "$cli" --adapter 1001 zero DADI42 --seconds 20
contains "$work/err" "vxsim: replay: adapter 1001 parts from the capture at line " "parted"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "capture, decode and replay as a script uses them"
