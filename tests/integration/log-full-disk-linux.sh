#!/usr/bin/env bash
# The log on a full disk, with the real Linux program: the disk is full while the helper runs (it
# logs five lines); then space comes back and it runs again. Every line that fits in the space
# the log has is kept, and a line lands whole or is lost whole: no piece of a line, no line glued
# onto another.
# - The log ends 20 bytes short of a block: no line fits. On a tmpfs, which reserves space ahead
#   (fallocate), every line is lost whole. On ext2, which cannot, the one write that comes up
#   short is blanked where it stands.
# - The log's last block has room for the run's lines: they are all there, as with space to
#   spare (seen lost: the main application then read the last run's lines as this run's outcome).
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

# The lines of the log after its first $1 bytes, without time stamps.
lines_after() { tail -c +$(($1 + 1)) "$log" | sed -e 's/^- [0-9-]\{10\} [0-9:]\{8\} //' -e 's/\r$//'; }

mount_tmpfs() { mount -t tmpfs -o size=1m vandrel-log-disk "$XDG_DATA_HOME"; }
mount_ext2() {
  truncate -s 2M "$scratch/ext2.img"
  mkfs.ext2 -q -F -b 1024 -m 0 "$scratch/ext2.img" >/dev/null 2>&1 || fail "mkfs.ext2 failed"
  mount -t ext2 -o loop "$scratch/ext2.img" "$XDG_DATA_HOME"
}

# name | mount | log size | what the full disk leaves of the run's lines: none (lost whole),
# blank (a blank line where the write came up short, the rest lost whole) or all
cases=(
  "tmpfs|mount_tmpfs|$((4 * 4096 - 20))|none"
  "tmpfs with room in the last block|mount_tmpfs|53|all"
  "ext2|mount_ext2|$((4 * 1024 - 20))|blank"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name mount size left <<<"$row"
  echo "--- $name"
  $mount 2>"$scratch/mount.txt" || skip "cannot mount $name"
  mounted=1
  blanks=0
  [ "$left" != blank ] || blanks=1
  make_log "$size"
  cp "$log" "$scratch/before.log"
  fill_disk
  run_helper
  expect_whole_lines "$blanks"
  cmp -s <(head -c "$size" "$log") "$scratch/before.log" || fail "$name: the log's earlier lines changed"
  full_run=$(lines_after "$size")
  cp "$log" "$scratch/full.log"
  case $left in
    none) [ -z "$full_run" ] || fail "$name: lines were written on the full disk" ;;
    blank) cmp -s "$log" <(cat "$scratch/before.log"; printf '%18s\r\n' '') ||
      fail "$name: the log is not its earlier lines and one blank line of 20 bytes" ;;
  esac
  rm "$XDG_DATA_HOME/ballast"
  run_helper
  expect_whole_lines "$blanks"
  cmp -s <(head -c "$(stat -c %s "$scratch/full.log")" "$log") "$scratch/full.log" ||
    fail "$name: the log's earlier lines changed"
  spare_run=$(lines_after "$(stat -c %s "$scratch/full.log")")
  expect_lines "$(sed -n 1p <<<"$spare_run")" "INFO: [Helper]InitInstance visited."
  # The same run, so the same lines: the full disk cost none of them.
  [ "$left" != all ] || expect_lines "$full_run" "$spare_run"
  umount "$XDG_DATA_HOME" || fail "cannot unmount"
  mounted=
done
echo PASS
