#!/usr/bin/env bash
# The log on a full disk, with the real Linux program: the log ends 20 bytes short of a block,
# the disk is full, and the helper runs (it logs a dozen lines); then space comes back and it
# runs again. A line lands whole or is lost whole: no piece of a line, no line glued onto another.
# On a tmpfs, which reserves space ahead (fallocate), every line stays in the line format. On
# ext2, which cannot, a line that comes up short is blanked where it stands.
#   log-full-disk-linux.sh PATH/TO/vandrel-helper
# Needs to mount a tmpfs and an ext2 image (root, loop devices); exits 77, skipped, where it
# cannot.
set -uo pipefail
helper=$1
source "$(dirname "$0")/linux-lib.sh"

mkdir -p "$XDG_DATA_HOME"
mounted=
on_exit() { [ -z "$mounted" ] || umount "$XDG_DATA_HOME" 2>/dev/null || umount -l "$XDG_DATA_HOME"; }
skip() {
  echo "SKIP: $1 ($(cat "$scratch/mount.txt")): the full disk is not shown"
  exit 77
}

# Small writes: ext2 refuses a write of a whole page while a few blocks are still free.
fill_disk() {
  dd if=/dev/zero of="$XDG_DATA_HOME/ballast" bs=1k 2>/dev/null
  [ "$(stat -f -c %a "$XDG_DATA_HOME")" == 0 ] ||
    fail "the disk does not fill: $(stat -f -c %a "$XDG_DATA_HOME") blocks free"
}

run_helper() { "$helper" unmount Q 2>/dev/null || fail "exit status $?"; }

# name | mount | block size | blank lines allowed
cases=(
  "tmpfs|mount -t tmpfs -o size=1m vandrel-log-disk $XDG_DATA_HOME|4096|0"
  "ext2|mount_ext2|1024|1"
)
mount_ext2() {
  truncate -s 2M "$scratch/ext2.img"
  mkfs.ext2 -q -F -b 1024 -m 0 "$scratch/ext2.img" >/dev/null 2>&1 || fail "mkfs.ext2 failed"
  mount -t ext2 -o loop "$scratch/ext2.img" "$XDG_DATA_HOME"
}
for row in "${cases[@]}"; do
  IFS='|' read -r name mount block blanks <<<"$row"
  echo "--- $name"
  eval "$mount" 2>"$scratch/mount.txt" || skip "cannot mount $name"
  mounted=1
  make_log $((4 * block - 20))
  cp "$log" "$scratch/before.log"
  fill_disk
  run_helper
  expect_whole_lines "$blanks"
  # Lost whole where space is reserved first; on ext2 the one write that came up short (the 20
  # bytes left in the last block) is a blank line now, and the lines after it are lost whole.
  if [ "$blanks" == 0 ]; then
    cmp -s "$log" "$scratch/before.log" || fail "$name: lines were written on the full disk"
  else
    cmp -s "$log" <(cat "$scratch/before.log"; printf '%18s\r\n' '') ||
      fail "$name: the log is not its earlier lines and one blank line of 20 bytes"
  fi
  rm "$XDG_DATA_HOME/ballast"
  run_helper
  expect_whole_lines "$blanks"
  cmp -s <(head -c "$(stat -c %s "$scratch/before.log")" "$log") "$scratch/before.log" ||
    fail "$name: the log's earlier lines changed"
  expect_lines "$(log_lines | grep -v -E '^ *$' | grep -v -E 'filler|last' | sed -n 1p)" \
    "INFO: [Helper]InitInstance visited."
  umount "$XDG_DATA_HOME" || fail "cannot unmount"
  mounted=
done
echo PASS
