# What the command-line tool's test scripts share, sourced after they have set $work (a scratch
# folder) and failures=0.
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# expect STATUS NAME -- COMMAND...: runs it, stdout into $work/out, stderr into $work/err.
expect() {
  local want=$1 name=$2
  shift 3
  "$@" > "$work/out" 2> "$work/err"
  local got=$?
  if [ "$got" -ne "$want" ]; then
    fail "$name: exit status $got, expected $want"
    sed 's/^/  out: /' "$work/out"
    sed 's/^/  err: /' "$work/err"
  fi
}
contains() {  # FILE TEXT NAME
  grep -qF -- "$2" "$1" || { fail "$3: '$2' not in $(basename "$1")"; sed 's/^/  | /' "$1"; }
}
