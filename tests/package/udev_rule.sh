#!/usr/bin/env bash
# tests/package/udev_rule.sh RULE_FILE
# The adapter's udev rule, run by this machine's udev ("udevadm test") together with the
# system's own rules, against adapters described in a scratch sysfs: the user at the seat gets
# access to a "Polarbeam" FTDI adapter (the rule's "uaccess" tag reaches 73-seat-late.rules),
# and the kernel's FTDI serial driver is unbound from it when it binds, not from other FTDI
# devices. The rule's unbind command itself is run against the scratch sysfs.
#
# Everything happens in a private mount namespace: the scratch sysfs, udev's database and the
# rule directories are mounts of that namespace, so the machine's udev is left alone.
# Exit 77: skipped (no udevadm or seat rules, or no mount namespace for this user).
set -euo pipefail
rule=$(readlink -f "$1")

if [ -z "${VX_UDEV_TEST_INSIDE:-}" ]; then
  command -v udevadm >/dev/null || { echo "skipped: udevadm not installed"; exit 77; }
  if ! unshare -m --propagation private true 2>/dev/null; then
    echo "skipped: no private mount namespace here (needs root or user namespaces)"
    exit 77
  fi
  VX_UDEV_TEST_INSIDE=1 exec unshare -m --propagation private "$0" "$rule"
fi

system_rules=""
for d in /usr/lib/udev/rules.d /lib/udev/rules.d; do
  [ -f "$d/73-seat-late.rules" ] && { system_rules=$d; break; }
done
[ -n "$system_rules" ] || { echo "skipped: no 73-seat-late.rules (systemd's udev)"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/rules"
cp "$system_rules"/*.rules "$work/rules/"
rm -f "$work/rules/"*vxorial*
mount --bind "$work/rules" "$system_rules"
for d in /etc/udev/rules.d /run/udev /usr/local/lib/udev/rules.d; do
  [ -d "$d" ] && mount -t tmpfs none "$d"
done

# The scratch sysfs: two FTDI devices, the adapter and another one, each with an interface
# bound to ftdi_sio, and a second interface of the adapter that no driver has bound yet.
mount -t tmpfs none /sys
export SYSTEMD_DEVICE_VERIFY_SYSFS=0  # it is not a real sysfs
mkdir -p /sys/bus/usb/drivers/usb /sys/bus/usb/drivers/ftdi_sio
: >/sys/bus/usb/drivers/ftdi_sio/unbind
hub=/sys/devices/pci0000:00/0000:00:14.0/usb1
device() {  # NAME PRODUCT DEVNUM
  local d=$hub/$1
  mkdir -p "$d"
  printf '0403\n' >"$d/idVendor"
  printf '6001\n' >"$d/idProduct"
  printf '%s\n' "$2" >"$d/product"
  printf '189:%d\n' "$3" >"$d/dev"
  printf 'MAJOR=189\nMINOR=%d\nDEVNAME=bus/usb/001/%03d\nDEVTYPE=usb_device\nDRIVER=usb\n' \
    "$3" "$3" >"$d/uevent"
  printf 'PRODUCT=403/6001/600\nTYPE=0/0/0\nBUSNUM=001\nDEVNUM=%03d\n' "$3" >>"$d/uevent"
  ln -s /sys/bus/usb "$d/subsystem"
  ln -s /sys/bus/usb/drivers/usb "$d/driver"
}
interface() {  # DEVICE INTERFACE [DRIVER]
  local i=$hub/$1/$2
  mkdir -p "$i"
  printf 'DEVTYPE=usb_interface\nPRODUCT=403/6001/600\nTYPE=0/0/0\nINTERFACE=255/255/255\n' >"$i/uevent"
  ln -s /sys/bus/usb "$i/subsystem"
  if [ -n "${3:-}" ]; then
    printf 'DRIVER=%s\n' "$3" >>"$i/uevent"
    ln -s "/sys/bus/usb/drivers/$3" "$i/driver"
  fi
}
device 1-1 Polarbeam 2
interface 1-1 1-1:1.0 ftdi_sio
interface 1-1 1-1:1.1
device 1-2 "FT232R USB UART" 3
interface 1-2 1-2:1.0 ftdi_sio

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# udevadm test ACTION DEVICE-PATH below the hub, with the rule installed under NAME.
run_udev() {
  rm -f "$work/rules/"*vxorial*
  cp "$rule" "$work/rules/$3"
  rm -rf /run/udev/data  # each case: a device udev has not seen before (tags are sticky)
  udevadm test --action="$1" "$hub/$2" 2>&1
}
unbind_command() { sed -n "s/^run: '\(.*ftdi_sio\/unbind.*\)'$/\1/p"; }

name=$(basename "$rule")
# action, device, file name of the rule, expectations:
#   access    the device is tagged "uaccess" and udev runs its uaccess builtin
#   no-access neither
#   unbind    udev runs the rule's unbind command
#   no-unbind it does not
cases=(
  "add|1-1|$name|access"
  "add|1-2|$name|no-access"
  "bind|1-1/1-1:1.0|$name|unbind"
  "add|1-1/1-1:1.1|$name|no-unbind"
  "bind|1-2/1-2:1.0|$name|no-unbind"
  "remove|1-1/1-1:1.0|$name|no-unbind"
  # The same rule numbered after 73-seat-late.rules never grants access: why it is 70.
  "add|1-1|99-vxorial-adapter.rules|no-access"
)
for c in "${cases[@]}"; do
  IFS='|' read -r action dev file expect <<<"$c"
  what="$action $dev ($file)"
  out=$(run_udev "$action" "$dev" "$file") || { fail "$what: udevadm test failed: $out"; continue; }
  if grep -q "vxorial-adapter.rules.*\(nvalid\|rror\)" <<<"$out"; then
    fail "$what: udev does not accept the rule: $out"
  fi
  tagged=0
  grep -q '^TAGS=.*:uaccess:' <<<"$out" && grep -qx "run: 'uaccess'" <<<"$out" && tagged=1
  command=$(unbind_command <<<"$out")
  case $expect in
    access) [ $tagged = 1 ] || fail "$what: no access for the user at the seat" ;;
    no-access) [ $tagged = 0 ] || fail "$what: access granted" ;;
    unbind) [ -n "$command" ] || fail "$what: ftdi_sio is not unbound" ;;
    no-unbind) [ -z "$command" ] || fail "$what: unbinds: $command" ;;
  esac
  # The command udev would run, run here: it names exactly the interface to the driver.
  if [ "$expect" = unbind ] && [ -n "$command" ]; then
    : >/sys/bus/usb/drivers/ftdi_sio/unbind
    eval "$command" || fail "$what: the unbind command failed: $command"
    got=$(cat /sys/bus/usb/drivers/ftdi_sio/unbind)
    [ "$got" = "${dev#*/}" ] && [ "$(wc -c </sys/bus/usb/drivers/ftdi_sio/unbind)" = "${#got}" ] ||
      fail "$what: the driver was told '$got' (with a line end?), not '${dev#*/}'"
  fi
done

[ $failures -eq 0 ] || exit 1
echo "udev rule: all cases passed"
