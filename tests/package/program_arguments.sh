#!/usr/bin/env bash
# tests/package/program_arguments.sh PROGRAM VERSION
# "--version", "--help" and "--registration-server" print and end without a window; only the
# first argument counts, so anything else (even "--version" after a run mode) starts the window. The platform plugin is
# set to one that does not exist: a program that starts Qt fails at once, one that does not
# never notices.
set -uo pipefail
program=$1
version=$2
export QT_QPA_PLATFORM=vx-no-such-platform
unset DISPLAY WAYLAND_DISPLAY
export VX_REGISTRATION_SERVER=reg.example:8080
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Arguments, expected exit status (0 or "window": Qt started and failed), and a line of
# standard output that must be there ("" for none).
cases=(
  "--version|0|vxorial $version"
  "--help|0|Usage: vxorial [-startcheck | -startprog | --help | --version | --registration-server]"
  "--registration-server|0|reg.example:8080 (VX_REGISTRATION_SERVER)"
  "--version -startcheck|0|vxorial $version"
  "-startcheck --version|window|"
  "-startprog --help|window|"
  "-version|window|"
  "--VERSION|window|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r args expected line <<<"$c"
  # shellcheck disable=SC2086  # the arguments are split on purpose
  out=$("$program" $args 2>"${TMPDIR:-/tmp}/vx-args-stderr.$$")
  status=$?
  err=$(cat "${TMPDIR:-/tmp}/vx-args-stderr.$$")
  rm -f "${TMPDIR:-/tmp}/vx-args-stderr.$$"
  if [ "$expected" = window ]; then
    [ $status -ne 0 ] || fail "'$args': ended with 0, the window was not started"
    grep -q "vx-no-such-platform" <<<"$err" || fail "'$args': Qt was not started: $err"
    [ -z "$out" ] || fail "'$args': printed $out"
  else
    [ $status -eq "$expected" ] || fail "'$args': exit status $status, expected $expected"
    grep -qxF -- "$line" <<<"$out" || fail "'$args': no line '$line' in: $out"
    [ -z "$err" ] || fail "'$args': wrote to standard error: $err"
  fi
done

# The version line is the whole output, and the help names every run mode.
[ "$("$program" --version)" = "vxorial $version" ] || fail "--version prints more than its line"
help=$("$program" --help)
for word in -startcheck -startprog VX_FTDI_LIBRARY VX_VENDOR_LIBRARY VX_SIM_CONFIG \
  VX_REGISTRATION_SERVER VX_EVENT_LOG VXOrialConf.ini XDG_CONFIG_HOME; do
  grep -qF -- "$word" <<<"$help" || fail "--help does not mention $word"
done

# A value that names no server is said so on standard error, in a line that names it.
err=$(VX_REGISTRATION_SERVER=reg.example:0 "$program" --registration-server 2>&1 >/dev/null)
status=$?
[ $status -eq 1 ] || fail "--registration-server with an unusable value: exit status $status"
grep -qF 'VX_REGISTRATION_SERVER="reg.example:0"' <<<"$err" ||
  fail "--registration-server with an unusable value: $err"

[ $failures -eq 0 ] || exit 1
echo "program arguments: all cases passed"
