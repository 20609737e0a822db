#!/usr/bin/env bash
# The real Linux program: dispatch, the log under $XDG_DATA_HOME, the main application's
# mutex held by another process, and lines of concurrent writers.
#   startup-wait.sh PATH/TO/vandrel-helper
set -uo pipefail
helper=$1

source "$(dirname "$0")/linux-lib.sh"
lock=$XDG_RUNTIME_DIR/VANDREL_MUTEX_OBJECT

# --- The first line creates the folders and the file: exact bytes, CR LF, no byte-order mark.
"$helper" || fail "exit status $? without arguments"
grep -qaxP '^- \d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO: \[Helper\]InitInstance visited\.\r$' "$log" ||
  fail "start line"
[ "$(wc -l <"$log")" == 1 ] || fail "one line expected"
[ "$(stat -c %a "$XDG_DATA_HOME/Tolvence")" == 700 ] || fail "the log's folders are private"

# --- Arguments: each logged whole, numbered from 1; a blank or non-ASCII text stays as it is.
rm -f "$log"
"$helper" update "/media/u/Update Files/caf$(printf '\xc3\xa9') 100%.zip" || fail "exit status $?"
expect_log "INFO: [Helper]InitInstance visited." \
  "INFO: [Helper]CommandLine. Parameter: 1. Content: update" \
  "INFO: [Helper]CommandLine. Parameter: 2. Content: /media/u/Update Files/caf$(printf '\xc3\xa9') 100%.zip"

# --- Refusal: the main application runs through the whole pause.
refuse_case() {
  local caption=$1 text=$2
  shift 2
  rm -f "$log"
  hold_mutex 30
  local started=$SECONDS
  "$helper" "$@" 2>"$scratch/stderr" || fail "exit status $? after refusal"
  local took=$((SECONDS - started))
  end_holder
  [ "$took" -ge 3 ] || fail "refused after ${took}s, before the 3 s pause"
  [ "$took" -lt 10 ] || fail "refused after ${took}s: more than one pause"
  [ "$(cat "$scratch/stderr")" == "$caption: $text" ] || fail "refusal text: $(cat "$scratch/stderr")"
}

refuse_case "Vandrel - Check for Update" \
  "We can't update your Vandrel software now, please ensure you have closed all files inside your Vandrel drive and try again." \
  update /nowhere/pkg.zip /nowhere/target
expect_log "INFO: [Helper]InitInstance visited." \
  "INFO: [Helper]CommandLine. Parameter: 1. Content: update" \
  "INFO: [Helper]CommandLine. Parameter: 2. Content: /nowhere/pkg.zip" \
  "INFO: [Helper]CommandLine. Parameter: 3. Content: /nowhere/target" \
  "INFO: [Helper]Relaunch was visited." \
  "INFO: [Helper]Vandrel.exe is still alive, wait for it to terminate itself."

refuse_case "Vandrel - Eject Drive" \
  "We can't eject your Vandrel drive now, please ensure you have closed all files inside your Vandrel drive and try again." \
  unmount /nowhere
expect_log "INFO: [Helper]InitInstance visited." \
  "INFO: [Helper]CommandLine. Parameter: 1. Content: unmount" \
  "INFO: [Helper]CommandLine. Parameter: 2. Content: /nowhere" \
  "INFO: [Helper]Unmount was visited." \
  "INFO: [Helper]Vandrel.exe is still alive, wait for it to terminate itself."

# --- The main application ends during the pause: the command goes on after one pause, and
# from then on the helper holds the mutex itself.
rm -f "$log"
hold_mutex 60
"$helper" unmount /nowhere 2>"$scratch/stderr" &
helper_pid=$!
until [ -f "$log" ] && grep -q 'still alive' "$log"; do sleep 0.05; done
end_holder
wait "$helper_pid" || fail "exit status $?"
[ ! -s "$scratch/stderr" ] || fail "refused although the main application ended: $(cat "$scratch/stderr")"
[ "$(log_lines | grep -c 'still alive')" == 1 ] || fail "one still-alive line expected"
[ "$(log_lines | tail -n 1)" != "INFO: [Helper]Vandrel.exe is still alive, wait for it to terminate itself." ] || fail "the command did not go on after the wait"

# --- A crashed holder lets go: the kernel drops its lock.
rm -f "$log"
flock -o "$lock" sleep 30 >/dev/null 2>&1 &
holder=$!
sleep 0.3
kill -9 "$holder"
end_holder
"$helper" unmount /nowhere 2>"$scratch/stderr"
! log_has 'still alive' || fail "a dead holder still counts as running"

# --- Concurrent writers: many helpers at once, each line whole and none lost.
rm -f "$log"
writers=12
args=()
for i in $(seq 8); do args+=("$(head -c 3000 </dev/zero | tr '\0' "$(printf "\\x$(printf %x $((64 + i)))")")"); done
pids=()
for _ in $(seq $writers); do
  "$helper" "${args[@]}" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || fail "a writer failed"; done
total=$(wc -l <"$log")
[ "$total" == $((writers * 9)) ] || fail "$total lines, expected $((writers * 9))"
bad=$(grep -cavP '^- \d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO: \[Helper\](InitInstance visited\.|CommandLine\. Parameter: (\d)\. Content: ([A-H])\3{2999})\r$' "$log")
[ "$bad" == 0 ] || fail "$bad lines were mixed"

echo PASS
