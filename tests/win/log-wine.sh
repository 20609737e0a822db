#!/usr/bin/env bash
# The log on a full disk, with the real Windows program under Wine: the prefix's log folder is a
# small tmpfs, the log ends 20 bytes short of a page and the disk is full while the helper runs
# (it logs a dozen lines); then space comes back and it runs again. A line lands whole or is lost
# whole: no piece of a line, no line glued onto another.
#   log-wine.sh HELPER.exe
# Needs to mount a tmpfs (root); exits 77, skipped, where it cannot.
set -uo pipefail
helper=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/wine-lib.sh"

wine_begin
folder=$(dirname "$WINE_LOG")
mkdir -p "$folder"
work=$(mktemp -d)
mounted=
finish() {
  wine_end
  [ -z "$mounted" ] || umount "$folder" 2>/dev/null || umount -l "$folder"
  rm -rf "$work"
}
trap finish EXIT
mount -t tmpfs -o size=1m vandrel-log-disk "$folder" 2>"$work/mount.txt" ||
  { echo "SKIP: cannot mount a tmpfs ($(cat "$work/mount.txt")): the full disk is not shown"; exit 77; }
mounted=1

make_log $((4 * 4096 - 20))
cp "$log" "$work/before.log"
cat /dev/zero >"$folder/ballast" 2>/dev/null
run_wine "$helper" unmount Q || fail "exit status $?"
expect_whole_lines 0
cmp -s "$log" "$work/before.log" || fail "lines were written on the full disk"

rm "$folder/ballast"
run_wine "$helper" unmount Q || fail "exit status $?"
expect_whole_lines 0
cmp -s <(head -c "$(stat -c %s "$work/before.log")" "$log") "$work/before.log" ||
  fail "the log's earlier lines changed"
expect_lines "$(log_lines | grep -v -E 'filler|last' | sed -n 1p)" "INFO: [Helper]InitInstance visited."
echo PASS
