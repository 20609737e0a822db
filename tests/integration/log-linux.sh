#!/usr/bin/env bash
# The log's edges with the real Linux program: an argument that spells a log line of its own, a
# log path that is no regular file or not the user's own, a log that cannot be written at all,
# and a user with no home folder.
#   log-linux.sh PATH/TO/vandrel-helper
# The cases of another user's file and without a home folder need root (to give a file to
# another user, to run as a user with no passwd entry; and strace); without it they are left out
# and said so.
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

# --- A log path that is not the user's own file: a link to the user's notes, another user's
# file that anyone may write. Nothing is written through it, and the helper says so, once.
notes=$scratch/notes.txt
cases=(
  "a link to the user's notes|ln -s $notes $log|$notes|is a symbolic link"
  "another user's file, mode 666|touch $log && chmod 666 $log && chown nobody $log|$log|is owned by user"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name make target reason <<<"$row"
  echo "--- $name"
  if [ "$(id -u)" != 0 ] && [[ $make == *chown* ]]; then
    echo "SKIP ($name): needs root"
    continue
  fi
  rm -f "$log" "$notes"
  echo "the user's own notes" >"$notes"
  eval "$make"
  cp "$target" "$scratch/before"
  "$helper" unmount Q 2>"$scratch/stderr" || fail "$name: exit status $?"
  cmp -s "$target" "$scratch/before" || fail "$name: written through: $(cat -A "$target")"
  [ "$(wc -l <"$scratch/stderr")" == 1 ] &&
    grep -qF "The log cannot be written, and its lines are lost: $log: it $reason" "$scratch/stderr" ||
    fail "$name: standard error: $(cat "$scratch/stderr")"
done
rm -f "$log" "$notes"

# --- A log that cannot be written at all (its folder is a file): one line on standard error
# for the whole run, naming the path and why, and the update still runs.
rm -rf "$XDG_DATA_HOME"
mkdir -p "$XDG_DATA_HOME/Tolvence"
echo "not a folder" >"$XDG_DATA_HOME/Tolvence/Vandrel"
printf 'new program\n' >"$scratch/program"
printf 'old program\n' >"$scratch/installed"
"$helper" update "$scratch/program" "$scratch/installed" 2>"$scratch/stderr" ||
  fail "folder a file: exit status $?"
[ "$(cat "$scratch/installed")" == "new program" ] || fail "folder a file: the update did not run"
# (Standard error also holds the progress dialog's text, as there is no display.)
expect_lines "$(grep -a 'The log cannot be written' "$scratch/stderr")" \
  "The log cannot be written, and its lines are lost: $log: Not a directory"
rm -rf "$XDG_DATA_HOME"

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
