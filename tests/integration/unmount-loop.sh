#!/usr/bin/env bash
# The real Linux program's unmount command on a real disk: a loop device with a mounted file
# system, named by its mount point, by a file on it and by its device node. The lookup finds
# /dev/loopN; a loop device has nothing a user unplugs, so it ends at the parent and nothing is
# ejected. Exit status 77 (skipped) where a loop device cannot be attached and mounted.
#   unmount-loop.sh PATH/TO/vandrel-helper
set -uo pipefail
helper=$1
skip() { echo "SKIP: $*"; exit 77; }

[ "$(id -u)" == 0 ] || skip "needs root to attach and mount a loop device"
[ -w /dev/loop-control ] || skip "/dev/loop-control is not usable here"
command -v mke2fs >/dev/null || skip "mke2fs (e2fsprogs) is missing"

source "$(dirname "$0")/linux-lib.sh"
device=
on_exit() {
  mountpoint -q "$scratch/mnt" 2>/dev/null && umount "$scratch/mnt"
  [ -n "$device" ] && losetup -d "$device" 2>/dev/null
  return 0
}

truncate -s 8M "$scratch/volume.img"
mke2fs -q -F -t ext2 "$scratch/volume.img" || skip "mke2fs failed"
device=$(losetup --find --show "$scratch/volume.img") || skip "no loop device could be attached"
mkdir "$scratch/mnt"
mount -t ext2 "$device" "$scratch/mnt" 2>/dev/null || skip "cannot mount $device here"

# The number is the disk's dev_t as stat shows it (major and minor in hexadecimal).
read -r major minor < <(stat -c '%t %T' "$device")
number=$(((0x$major << 8) | (0x$minor & 0xff) | ((0x$minor & ~0xff) << 12)))

for drive in "$scratch/mnt" "$scratch/mnt/lost+found" "$device"; do
  rm -f "$log"
  "$helper" unmount "$drive" || fail "exit status $? for $drive"
  lines=$(log_lines)
  [ "$(sed -n 5p <<<"$lines")" == "INFO: [Helper]Vandrel's device number is: $number." ] ||
    fail "device-number line for $drive"
  grep -qxF "INFO: [Helper]EnumerateDevices: $device" <<<"$lines" || fail "$device not enumerated"
  [ "$(tail -n 2 <<<"$lines")" == "INFO: [Helper]Matched device path: $device.
INFO: [Helper]Get parent device result: 13." ] || fail "match and parent lines for $drive"
  # Every enumeration line comes before the match.
  [ "$(grep -n 'EnumerateDevices' <<<"$lines" | tail -1 | cut -d: -f1)" -lt "$(grep -n 'Matched' <<<"$lines" | cut -d: -f1)" ] ||
    fail "an enumeration line after the match"
done

echo PASS
