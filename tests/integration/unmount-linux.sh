#!/usr/bin/env bash
# The real Linux program's unmount command on paths that name no disk, and its refusal while
# the main application runs.
#   unmount-linux.sh PATH/TO/vandrel-helper
set -uo pipefail
helper=$1

source "$(dirname "$0")/linux-lib.sh"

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
hold_mutex 30
rm -f "$log"
"$helper" unmount /nonexistent/vandrel 2>"$scratch/stderr" || fail "exit status $? after refusal"
expect_log "INFO: [Helper]InitInstance visited." \
  "INFO: [Helper]CommandLine. Parameter: 1. Content: unmount" \
  "INFO: [Helper]CommandLine. Parameter: 2. Content: /nonexistent/vandrel" \
  "INFO: [Helper]Unmount was visited." \
  "INFO: [Helper]Vandrel.exe is still alive, wait for it to terminate itself."
grep -q "We can't eject your Vandrel drive now" "$scratch/stderr" || fail "no refusal text: $(cat "$scratch/stderr")"

echo PASS
