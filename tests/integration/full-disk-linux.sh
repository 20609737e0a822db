#!/usr/bin/env bash
# Packages that meet a nearly full disk or too few inodes, with the real Linux program. Each
# package either lands whole or touches nothing: never half old, half new. An old file's space
# comes back only when its new file is moved over it, in the package's order, and while a file
# waits for its move the next one is already being written; a package that fits only when each
# file is moved before the next is written lands so.
#   full-disk-linux.sh PATH/TO/vandrel-helper
# Needs to mount a tmpfs and an ext4 image (root, loop devices); exits 77, skipped, where it
# cannot. FULL_DISK_KEEP_GOING=1 runs every case and says which failed, for a look at an older
# program.
set -uo pipefail
helper=$1
source "$(dirname "$0")/linux-lib.sh"
source "$(dirname "$0")/../update/full-disk-package.sh"

drive="$scratch/drive"
mkdir -p "$drive"
mounted=
on_exit() { [ -z "$mounted" ] || umount "$drive" 2>/dev/null || umount -l "$drive"; }
unmount_drive() {
  umount "$drive" || fail "cannot unmount $drive"
  mounted=
}

mount_tmpfs() {
  mount -t tmpfs -o "size=$1" vandrel-full-disk "$drive" 2>"$scratch/mount.txt" ||
    { echo "SKIP: cannot mount a tmpfs ($(cat "$scratch/mount.txt")): the full disk is not shown"; exit 77; }
  mounted=1
}

# Fills the drive so that exactly BYTES (a multiple of 4 KiB) stay free to the user.
leave_free() {
  local available
  available=$(stat -f -c '%a * %S' "$drive")
  available=$((available))
  [ "$available" -ge "$1" ] || fail "only $available bytes free, $1 wanted"
  [ "$available" == "$1" ] || fallocate -l $((available - $1)) "$drive/ballast"
}

# Files of SIZE bytes (as head -c takes it) all of the letter CHAR, each "PATH:SIZE:CHAR".
make_files() {
  local folder=$1 spec path size char
  shift
  for spec in "$@"; do
    IFS=: read -r path size char <<<"$spec"
    mkdir -p "$(dirname "$folder/$path")"
    head -c "$size" /dev/zero | tr '\0' "$char" >"$folder/$path"
  done
}

# Fails unless FOLDER holds exactly these files, each of its size and letter.
expect_files() {
  local folder=$1 spec path size char listed expected=
  shift
  for spec in "$@"; do
    IFS=: read -r path size char <<<"$spec"
    expected+="./$path "
    cmp -s <(head -c "$size" /dev/zero | tr '\0' "$char") "$folder/$path" ||
      fail "$path is not $size bytes of '$char'"
  done
  listed=$(cd "$folder" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
  expected=$(tr ' ' '\n' <<<"$expected" | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ')
  [ "$listed" == "$expected" ] || fail "the install holds: $listed; expected: $expected"
}

# The package of these files, in this order.
make_package() {
  local zip=$1 contents
  shift
  contents=$(mktemp -d)
  make_files "$contents" "$@"
  (cd "$contents" && zip -q -X "$zip" $(printf '%s\n' "$@" | cut -d: -f1))
  rm -rf "$contents"
}

# The update's log lines: landed whole, or stopped before any file was touched.
expect_outcome() {
  local outcome=$1 count=$2 i lines=()
  lines+=("INFO: [Helper]Install ZIP package. From $scratch/update.zip To $drive/app.")
  lines+=("INFO: [Helper]Open ZIP package. Found $count Entries.")
  if [ "$outcome" == whole ]; then
    for ((i = 0; i < count; i++)); do lines+=("INFO: [Helper]Extract the $i Entry. Result: 1"); done
  else
    lines+=("ERROR: [Helper]Unknown Exception.")
  fi
  expect_lines "$(log_lines | sed -n '/Relaunch was visited/,$p' | tail -n +2)" "${lines[@]}"
}

run_update() {
  rm -f "$log"
  "$helper" update "$scratch/update.zip" "$drive/app" 2>/dev/null || fail "exit status $?"
}

# Runs a case's checks; with FULL_DISK_KEEP_GOING=1 a failed case is told and the next one runs.
failed_cases=()
check_case() {
  if [ "${FULL_DISK_KEEP_GOING:-}" != 1 ]; then
    "$@"
  elif ! ("$@") >"$scratch/case.txt" 2>&1; then
    failed_cases+=("$name: $(head -n 1 "$scratch/case.txt")")
  fi
}

# The cases on a tmpfs: what is installed, the space left free, the package in its order, and
# whether it lands. Sizes as head -c takes them.
# name | free | old install | package | outcome
# The check keeps a margin of 1 MiB and a 64th of the data on each file system besides the files,
# and two allocation units for each folder written into (src/files/SpaceCheck.cpp): the space
# left free is that much above what the files alone take.
cases=(
  # Both files replaced at their size: with the margin, the check lets the second one's
  # temporary file be written only once the first has landed (2,088 KiB at the most, 3,112 KiB
  # with both alive).
  "replaced-pair|2600K|x.bin:1M:o y.bin:1M:o|x.bin:1M:n y.bin:1M:n|whole"
  # The space that b.bin's shrinking frees comes only after a.bin needs it.
  "freed-too-late|1600K|c.bin:100K:o b.bin:3M:o|c.bin:100K:n a.bin:1M:n b.bin:4K:n|untouched"
  "freed-in-time|1600K|c.bin:100K:o b.bin:3M:o|b.bin:4K:n c.bin:100K:n a.bin:1M:n|whole"
  "room-to-spare|8M|c.bin:100K:o b.bin:3M:o|c.bin:100K:n a.bin:1M:n b.bin:4K:n|whole"
)
tmpfs_case() {
  expect_outcome "$outcome" "${#new[@]}"
  if [ "$outcome" == whole ]; then
    # The old install's files that the package does not write stay as they were.
    local kept=() spec
    for spec in "${old[@]}"; do
      grep -q "^${spec%%:*}:" <<<"$(printf '%s\n' "${new[@]}")" || kept+=("$spec")
    done
    expect_files "$drive/app" "${kept[@]}" "${new[@]}"
  else
    expect_files "$drive/app" "${old[@]}"
  fi
}
for row in "${cases[@]}"; do
  IFS='|' read -r name free old new outcome <<<"$row"
  echo "--- $name"
  read -ra old <<<"$old"
  read -ra new <<<"$new"
  mount_tmpfs 16m
  make_files "$drive/app" "${old[@]}"
  make_package "$scratch/update.zip" "${new[@]}"
  leave_free "$(numfmt --from=iec "$free")"
  run_update
  check_case tmpfs_case
  rm -f "$scratch/update.zip"
  unmount_drive
done

# A file system of 1 MiB in all, the old install on it, and a package with a file larger than
# the whole disk.
name=small-disk
echo "--- $name"
mount_tmpfs 1m
make_full_disk_install "$drive/app"
make_full_disk_package "$scratch/update.zip"
run_update
small_disk_case() {
  expect_outcome untouched 4
  expect_old_install "$drive/app"
}
check_case small_disk_case
rm -f "$scratch/update.zip"
unmount_drive

# Inodes: an ext4 made with 64 inodes, of which the file system keeps some for itself. A package
# of 100 files cannot fit however small they are; one of 20 does.
inodes_case() {
  expect_outcome "$outcome" "$count"
  if [ "$outcome" == whole ]; then
    expect_files "$drive/app" "old.txt:3:o" "${new[@]}"
  else
    expect_files "$drive/app" "old.txt:3:o"
  fi
}
for row in "too-few-inodes 100 untouched" "enough-inodes 20 whole"; do
  read -r name count outcome <<<"$row"
  echo "--- $name"
  truncate -s 16M "$scratch/ext4.img"
  mkfs.ext4 -q -N 64 -F "$scratch/ext4.img" >/dev/null 2>&1 || fail "mkfs.ext4 failed"
  mount -o loop "$scratch/ext4.img" "$drive" 2>"$scratch/mount.txt" ||
    { echo "SKIP: cannot mount an ext4 image ($(cat "$scratch/mount.txt")): the inodes are not shown"; exit 77; }
  mounted=1
  make_files "$drive/app" "old.txt:3:o"
  new=()
  for ((i = 0; i < count; i++)); do new+=("f$i.txt:10:n"); done
  make_package "$scratch/update.zip" "${new[@]}"
  run_update
  check_case inodes_case
  rm -f "$scratch/update.zip" "$scratch/ext4.img"
  unmount_drive
done

if [ ${#failed_cases[@]} -gt 0 ]; then
  printf 'FAILED %s\n' "${failed_cases[@]}"
  exit 1
fi
echo PASS
