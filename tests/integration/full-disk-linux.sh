#!/usr/bin/env bash
# A ZIP package that cannot fit on the install's file system, with the real Linux program: a
# 1 MiB tmpfs holds the old install. The extraction stops before any file is touched, as a
# failed extraction stops ("Unknown Exception."), and the old install stays byte for byte.
#   full-disk-linux.sh PATH/TO/vandrel-helper
# Needs to mount a tmpfs (root); exits 77, skipped, where it cannot.
set -uo pipefail
helper=$1
source "$(dirname "$0")/linux-lib.sh"
source "$(dirname "$0")/../update/full-disk-package.sh"

drive="$scratch/drive"
mkdir -p "$drive"
if ! mount -t tmpfs -o size=1m vandrel-full-disk "$drive" 2>"$scratch/mount.txt"; then
  echo "SKIP: cannot mount a tmpfs to fill ($(cat "$scratch/mount.txt")): the full disk is not shown"
  exit 77
fi
on_exit() { umount "$drive" 2>/dev/null || umount -l "$drive"; }

make_full_disk_install "$drive/app"
make_full_disk_package "$scratch/update.zip"
"$helper" update "$scratch/update.zip" "$drive/app" 2>/dev/null || fail "exit status $?"
expect_lines "$(log_lines | sed -n '/Relaunch was visited/,$p' | tail -n +2)" \
  "INFO: [Helper]Install ZIP package. From $scratch/update.zip To $drive/app." \
  "INFO: [Helper]Open ZIP package. Found 4 Entries." \
  "ERROR: [Helper]Unknown Exception."
expect_old_install "$drive/app"
echo PASS
