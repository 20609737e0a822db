#!/usr/bin/env bash
# The real Windows program under Wine: dispatch, the log in the prefix's roaming AppData, and
# the wait for the main application with its refusal box, read and closed by our probe.
#   startup-wait.sh HELPER.exe TOOLS_FOLDER
set -uo pipefail
helper=$1
tools=$2
WINE_TOOLS=$tools
source "$(dirname "$0")/wine-lib.sh"
wine_begin

# Dispatch: every argument is logged; nothing else happens for a command line that matches no
# command. The exit status is 0 throughout.
rm -f "$WINE_LOG"
run_wine "$helper" || fail "exit status $? without arguments"
expect_log "INFO: [Helper]InitInstance visited."

rm -f "$WINE_LOG"
run_wine "$helper" Unmount "C:\\" || fail "exit status $?"
expect_log "INFO: [Helper]InitInstance visited." \
  "INFO: [Helper]CommandLine. Parameter: 1. Content: Unmount" \
  "INFO: [Helper]CommandLine. Parameter: 2. Content: C:\\"

rm -f "$WINE_LOG"
run_wine "$helper" update "C:\\Update Files\\caf$(printf '\xc3\xa9').zip" || fail "exit status $?"
expect_log "INFO: [Helper]InitInstance visited." \
  "INFO: [Helper]CommandLine. Parameter: 1. Content: update" \
  "INFO: [Helper]CommandLine. Parameter: 2. Content: C:\\Update Files\\caf$(printf '\xc3\xa9').zip"
[ "$(head -c 2 "$WINE_LOG")" == "- " ] || fail "the log must begin with the line, no byte-order mark"

# Refusal: the stand-in main application holds the mutex past the pause.
refuse_case() {
  local command=$1 caption=$2 text=$3 drive_or_source=$4
  rm -f "$WINE_LOG"
  start_standin 30 ${standin_mode:-}
  local started=$SECONDS
  run_wine "$helper" "$command" "$drive_or_source" ${5:+"$5"} &
  local helper_pid=$!
  local shown
  shown=$(run_wine "$tools/vandrel_probe.exe" msgbox "$caption" 30000) || fail "no refusal box \"$caption\""
  wait "$helper_pid" || fail "exit status $? after refusal"
  local took=$((SECONDS - started))
  stop_standin
  [ "${shown%$'\r'}" == "$text" ] || fail "box text: $shown"
  [ "$took" -ge 3 ] || fail "refused after ${took}s, before the 3 s pause"
}

refuse_case update "Vandrel - Check for Update" \
  "We can't update your Vandrel software now, please ensure you have closed all files inside your Vandrel drive and try again." \
  "C:\\pkg.zip" "C:\\target"
expect_log "INFO: [Helper]InitInstance visited." \
  "INFO: [Helper]CommandLine. Parameter: 1. Content: update" \
  "INFO: [Helper]CommandLine. Parameter: 2. Content: C:\\pkg.zip" \
  "INFO: [Helper]CommandLine. Parameter: 3. Content: C:\\target" \
  "INFO: [Helper]Relaunch was visited." \
  "INFO: [Helper]Vandrel.exe is still alive, wait for it to terminate itself."

refuse_case unmount "Vandrel - Eject Drive" \
  "We can't eject your Vandrel drive now, please ensure you have closed all files inside your Vandrel drive and try again." \
  "Q"
expect_log "INFO: [Helper]InitInstance visited." \
  "INFO: [Helper]CommandLine. Parameter: 1. Content: unmount" \
  "INFO: [Helper]CommandLine. Parameter: 2. Content: Q" \
  "INFO: [Helper]Unmount was visited." \
  "INFO: [Helper]Vandrel.exe is still alive, wait for it to terminate itself."

# A main application that runs elevated: its mutex exists, but the helper may not open it
# (Wine, like Windows, refuses CreateMutexW with ERROR_ACCESS_DENIED for a mutex whose access
# list grants nothing). It runs: the helper waits and refuses.
standin_mode=denied refuse_case update "Vandrel - Check for Update" \
  "We can't update your Vandrel software now, please ensure you have closed all files inside your Vandrel drive and try again." \
  "C:\\pkg.zip" "C:\\target"
expect_log "INFO: [Helper]InitInstance visited." \
  "INFO: [Helper]CommandLine. Parameter: 1. Content: update" \
  "INFO: [Helper]CommandLine. Parameter: 2. Content: C:\\pkg.zip" \
  "INFO: [Helper]CommandLine. Parameter: 3. Content: C:\\target" \
  "INFO: [Helper]Relaunch was visited." \
  "INFO: [Helper]Vandrel.exe is still alive, wait for it to terminate itself."

# The main application ends during the pause: one still-alive line, no box, and the command
# goes on (its own lines follow the wait).
rm -f "$WINE_LOG"
start_standin 120
run_wine "$helper" unmount Q &
helper_pid=$!
for _ in $(seq 600); do
  log_has 'still alive' && break
  sleep 0.1
done
stop_standin
for _ in $(seq 300); do
  kill -0 "$helper_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$helper_pid" 2>/dev/null; then
  run_wine "$WINE_TOOLS/vandrel_probe.exe" msgbox "Vandrel - Eject Drive" 1000 >/dev/null
  fail "the helper refused although the main application had ended during the pause"
fi
wait "$helper_pid" || fail "exit status $?"
[ "$(log_lines | grep -c 'still alive')" == 1 ] || fail "expected one still-alive line"
[ "$(log_lines | tail -n 1)" != "INFO: [Helper]Vandrel.exe is still alive, wait for it to terminate itself." ] ||
  fail "the command did not go on after the wait"

echo "PASS"
