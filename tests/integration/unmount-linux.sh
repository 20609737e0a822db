#!/usr/bin/env bash
# The real Linux program's unmount command on paths that name no disk, and its refusal while
# the main application runs. The system bus is pointed at nothing, so that no test can ever
# reach the machine's own udisks2.
#   unmount-linux.sh PATH/TO/vandrel-helper
set -uo pipefail
helper=$1

scratch=$(mktemp -d)
holder=
cleanup() {
  if [ -n "$holder" ]; then
    pkill -P "$holder" 2>/dev/null
    kill "$holder" 2>/dev/null
    wait "$holder" 2>/dev/null
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

export XDG_DATA_HOME=$scratch/data XDG_RUNTIME_DIR=$scratch/run
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$scratch/no-bus
mkdir -m 700 "$XDG_RUNTIME_DIR"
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

# drive, device-number line: a path that does not exist (or nothing at all) does not open;
# a path on a file system without a disk has no device number.
for row in "/nonexistent/vandrel|0" "|0" "/proc/self|-1"; do
  IFS='|' read -r drive number <<<"$row"
  rm -f "$log"
  "$helper" unmount "$drive" || fail "exit status $? for \"$drive\""
  expect_log "INFO: [Helper]InitInstance visited." \
    "INFO: [Helper]CommandLine. Parameter: 1. Content: unmount" \
    "INFO: [Helper]CommandLine. Parameter: 2. Content: $drive" \
    "INFO: [Helper]Unmount was visited." \
    "INFO: [Helper]Vandrel's device number is: $number."
done

# The main application holds its mutex past the pause: the refusal, and no lookup at all.
flock -o "$XDG_RUNTIME_DIR/VANDREL_MUTEX_OBJECT" sleep 30 &
holder=$!
sleep 0.3
rm -f "$log"
"$helper" unmount /nonexistent/vandrel 2>"$scratch/stderr" || fail "exit status $? after refusal"
expect_log "INFO: [Helper]InitInstance visited." \
  "INFO: [Helper]CommandLine. Parameter: 1. Content: unmount" \
  "INFO: [Helper]CommandLine. Parameter: 2. Content: /nonexistent/vandrel" \
  "INFO: [Helper]Unmount was visited." \
  "INFO: [Helper]Vandrel.exe is still alive, wait for it to terminate itself."
grep -q "We can't eject your Vandrel drive now" "$scratch/stderr" || fail "no refusal text: $(cat "$scratch/stderr")"

echo PASS
