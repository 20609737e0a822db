# Shell functions for the tests of the Linux program's unmount command. Source it, then:
#   $scratch               a temporary folder, removed on exit after `on_exit` has run
#   $log                   the product's log file, under $scratch
#   fail MESSAGE           prints the message and the log, then exits 1
#   log_lines              the log's lines without time stamps: "LEVEL: message"
#   expect_log LINE...     fails unless the log holds exactly these lines
# The log and the mutex live under $scratch, and the system bus is pointed at nothing, so that
# no test can ever reach the machine's own udisks2.

scratch=$(mktemp -d)
on_exit() { :; }
trap 'on_exit; rm -rf "$scratch"' EXIT

export XDG_DATA_HOME=$scratch/data XDG_RUNTIME_DIR=$scratch/run
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$scratch/no-bus
mkdir -m 700 "$XDG_RUNTIME_DIR"
# No display: a refusal goes to standard error.
unset DISPLAY WAYLAND_DISPLAY
log=$XDG_DATA_HOME/Tolvence/Vandrel/Vandrel.log

fail() {
  echo "FAIL: $*" >&2
  [ -f "$log" ] && { echo "--- log:" >&2; cat -A "$log" >&2; }
  exit 1
}
log_lines() { sed -e 's/^- [0-9-]\{10\} [0-9:]\{8\} //' -e 's/\r$//' "$log"; }
expect_log() {
  local expected actual
  expected=$(printf '%s\n' "$@")
  actual=$(log_lines)
  [ "$actual" == "$expected" ] || fail "log differs:
--- expected
$expected
--- actual
$actual"
}
