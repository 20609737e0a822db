#!/usr/bin/env bash
# The log's edges with the real Linux program: an argument that spells a log line of its own, a
# log path that is no regular file, and a user with no home folder.
#   log-linux.sh PATH/TO/vandrel-helper
# The case without a home folder needs root (to run as a user with no passwd entry) and strace;
# without them it is left out and said so.
set -uo pipefail
helper=$(realpath "$1")
source "$(dirname "$0")/linux-lib.sh"

# --- An argument with CR LF that spells a whole line: the main application, which reads this
# log, must not find an extraction that never happened.
forged='- 2026-12-17 13:00:00 INFO: [Helper]Extract the 0 Entry. Result: 1'
package=$(printf '%s\r\n%s' "$scratch/nonexistent.zip" "$forged")
shown="$scratch/nonexistent.zip\\x0D\\x0A$forged"
"$helper" update "$package" "$scratch/target" 2>/dev/null || fail "exit status $?"
# Every line of the file is one of ours, in the line format, ending in CR LF, and they are these.
expect_whole_lines 0
expect_log \
  "INFO: [Helper]InitInstance visited." \
  "INFO: [Helper]CommandLine. Parameter: 1. Content: update" \
  "INFO: [Helper]CommandLine. Parameter: 2. Content: $shown" \
  "INFO: [Helper]CommandLine. Parameter: 3. Content: $scratch/target" \
  "INFO: [Helper]Relaunch was visited." \
  "INFO: [Helper]Install single EXE file. From $shown To $scratch/target."
[ "$(grep -c 'Extract the 0 Entry' "$log")" == 2 ] || fail "the forged text is not inside two lines"
! grep -q "^$forged" "$log" || fail "a forged line"

# --- A log path that is no regular file: the helper ends, and writes nothing into it.
# Each case: a name, then the command that puts something at the log path.
rm -f "$log"
fifo_with_reader() {
  mkfifo "$log"
  # Read and write, so the helper's open finds a reader; the test reads it back below.
  exec 3<>"$log"
}
cases=(
  "fifo|mkfifo $log"
  "fifo with a reader|fifo_with_reader"
  "character device|ln -s /dev/null $log"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name make <<<"$row"
  echo "--- $name"
  rm -f "$log"
  eval "$make"
  # A hang must fail the test, not block it: the helper ends at once.
  timeout 10 "$helper" unmount Q 2>/dev/null
  status=$?
  [ "$status" == 0 ] || fail "$name: exit status $status (124: it hung)"
  if [ "$name" == "fifo with a reader" ]; then
    echo end >&3
    read -r -t 5 first <&3
    exec 3>&-
    [ "$first" == end ] || fail "$name: the helper wrote into it: $first"
  fi
  [ ! -f "$log" ] || fail "$name: it became a regular file"
done
rm -f "$log"

# --- No home folder: a user with no passwd entry and no HOME or XDG_DATA_HOME. The line is
# lost; nothing is made at the root or in the current folder.
no_home() {
  if [ "$(id -u)" != 0 ] || ! command -v strace >/dev/null || ! command -v setpriv >/dev/null; then
    echo "SKIP (no home folder): needs root, setpriv and strace"
    return
  fi
  local uid=54321
  while getent passwd "$uid" >/dev/null; do uid=$((uid + 1)); done
  local cwd="$scratch/cwd"
  mkdir -m 777 "$cwd"
  # strace shows every folder made and file opened, also those that fail (a user cannot make
  # /Tolvence, so the file system alone would not show the attempt). LeakSanitizer cannot run
  # under a tracer, so the AddressSanitizer build is told not to look for leaks here.
  (cd "$cwd" && env -i ASAN_OPTIONS=detect_leaks=0 \
    strace -f -qq -e trace=mkdir,mkdirat,open,openat,creat -o "$scratch/trace" \
    "$(command -v setpriv)" --reuid="$uid" --regid="$uid" --clear-groups "$helper" unmount Q 2>/dev/null) ||
    fail "no home folder: exit status $?"
  local tried
  tried=$(grep -E 'Tolvence|Vandrel\.log' "$scratch/trace")
  [ -z "$tried" ] || fail "no home folder: the helper went for a log file: $tried"
  [ -z "$(ls -A "$cwd")" ] || fail "no home folder: made in the current folder: $(ls -A "$cwd")"
}
echo "--- no home folder"
no_home
echo PASS
