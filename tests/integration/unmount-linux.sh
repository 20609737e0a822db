#!/usr/bin/env bash
# The real Linux program's unmount command on paths that name no disk or the running system's
# own, and its refusal while the main application runs.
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

# The disk that holds the running system is never ejected, whatever names it: the root, a file
# on it and the root's device node (where it has one) count as on no disk. The system bus named
# is one that is not there, so that not even a fault here could reach udisks2 and eject a disk.
system_drives=(/ /etc/hostname)
root_source=$(findmnt -n -o SOURCE / 2>/dev/null)
[ -b "$root_source" ] && system_drives+=("$root_source")
for drive in "${system_drives[@]}"; do
  rm -f "$log"
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/no-bus" "$helper" unmount "$drive" ||
    fail "exit status $? for \"$drive\""
  expect_log "INFO: [Helper]InitInstance visited." \
    "INFO: [Helper]CommandLine. Parameter: 1. Content: unmount" \
    "INFO: [Helper]CommandLine. Parameter: 2. Content: $drive" \
    "INFO: [Helper]Unmount was visited." \
    "INFO: [Helper]Vandrel's device number is: -1."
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
