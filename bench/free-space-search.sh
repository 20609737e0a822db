#!/usr/bin/env bash
# The least free space at which a package lands, against the space that it really takes, on
# fresh loop file systems: how much room the cautious count asks beyond what the landing needs.
#   free-space-search.sh PATH/TO/vandrel-helper [FS...]
# FS: ext4 xfs btrfs exfat ntfs (exFAT and NTFS through FUSE, as exfat-fuse and ntfs-3g serve
# them); all five by default, LAYOUTS="small folders large update" by default. Each probe makes
# its file system afresh in an image of 400 MB (in a tmpfs of the script's own, removed after),
# puts the old install on it, fills it to the free space probed, runs the update and looks at the
# tree: whole, untouched, or mixed (which the count exists to prevent: the line says so). A
# line per file system and layout:
#   FS LAYOUT used BYTES least BYTES ratio R [mixed at BYTES...]
# used: what the landing took of the free space (statfs's f_bavail before and after, each after a
# sync; on btrfs what its block groups hold) with room to spare; for the update over an old install, which frees space, the largest
# new file in whole units (what a landing one file at a time must find free at its peak).
# least: the least free space at which it landed whole, found by bisection to 2% of used.
# Needs root (loop devices, mounts). RUNS nothing timed: the figures are bytes.
set -uo pipefail
helper=$(realpath "$1")
shift
file_systems=("$@")
[ ${#file_systems[@]} -gt 0 ] || file_systems=(ext4 xfs btrfs exfat ntfs)
read -r -a layouts <<<"${LAYOUTS:-small folders large update}"

scratch=$(mktemp -d)
export XDG_DATA_HOME=$scratch/data XDG_RUNTIME_DIR=$scratch/run
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$scratch/no-bus
unset DISPLAY WAYLAND_DISPLAY
mkdir -m 700 "$XDG_RUNTIME_DIR"
drive=$scratch/drive
images=$scratch/images
mkdir -p "$drive" "$images"
mount -t tmpfs -o size=1g vandrel-search-images "$images" || exit 1
cleanup() {
  unmount_drive
  umount "$images" 2>/dev/null || umount -l "$images"
  rm -rf "$scratch"
}
trap cleanup EXIT

MiB=1048576

# The files of each layout's package (char n) and of the old install it meets (char o), as
# "PATH:SIZE" lines.
layout_files() {
  local layout=$1 char=$2 i
  case $layout in
    small)
      [ "$char" == o ] && { echo "old.txt:3"; return; }
      for ((i = 0; i < 2000; i++)); do printf 'small-%04d.txt:300\n' "$i"; done ;;
    folders)
      [ "$char" == o ] && { echo "old.txt:3"; return; }
      for ((i = 0; i < 2000; i++)); do printf 'dir-%04d/file.txt:300\n' "$i"; done ;;
    large)
      [ "$char" == o ] && { echo "old.txt:3"; return; }
      for i in 0 1 2 3; do echo "large-$i.bin:$((24 * MiB))"; done ;;
    update)
      for i in 0 1 2 3 4 5 6 7; do
        if [ "$char" == o ]; then echo "part-$i.bin:$((10 * MiB))"; else echo "part-$i.bin:$((8 * MiB))"; fi
      done ;;
  esac
}

# Writes the files of a "PATH:SIZE" list under FOLDER, all of the letter CHAR.
declare -A contents
make_files() {
  local folder=$1 char=$2 spec path size
  mkdir -p "$folder"
  while IFS=: read -r path size; do
    [[ $path != */* ]] || mkdir -p "$folder/${path%/*}"
    if [ "$size" -gt 65536 ]; then
      head -c "$size" /dev/zero | tr '\0' "$char" >"$folder/$path"
      continue
    fi
    [ -n "${contents[$size$char]+set}" ] ||
      contents[$size$char]=$(head -c "$size" /dev/zero | tr '\0' "$char")
    printf '%s' "${contents[$size$char]}" >"$folder/$path"
  done
}

# An image on a loop device of its own, so that the FUSE file systems serve a block device (as
# they do a user's disk) and the kernel's see no difference.
unmount_drive() {
  umount "$drive" 2>/dev/null || umount -l "$drive" 2>/dev/null
  losetup -n -O NAME -j "$images/drive.img" 2>/dev/null | xargs -r -n 1 losetup -d
}
mount_fresh() {
  local fs=$1 image=$images/drive.img
  unmount_drive
  rm -f "$image"
  truncate -s 400M "$image"
  local loop
  loop=$(losetup -f --show "$image") || return 1
  case $fs in
    ext4) mkfs.ext4 -q -F -b 4096 -m 0 "$loop" && mount "$loop" "$drive" ;;
    xfs) mkfs.xfs -q -f "$loop" && mount "$loop" "$drive" ;;
    btrfs) mkfs.btrfs -q -f "$loop" >/dev/null && mount "$loop" "$drive" ;;
    exfat) mkfs.exfat "$loop" >/dev/null && mount.exfat-fuse "$loop" "$drive" ;;
    ntfs) mkfs.ntfs -q -F -f "$loop" && ntfs-3g "$loop" "$drive" ;;
  esac >"$scratch/mount.txt" 2>&1
}

free_bytes() { echo $(($(stat -f -c '%a * %S' "$drive"))); }

# What the landing took, by the free space before and after it. btrfs's f_bavail moves by whole
# block groups as it takes them (302 MB for 2,000 files of 300 bytes kept in the metadata), so
# there the room is the drive's size less what its block groups hold, each byte times the copies
# that its profile keeps.
room() {
  if [ "$fs" != btrfs ]; then free_bytes; return; fi
  btrfs filesystem df -b "$drive" | awk -v size=$((400 * MiB)) '
    /^GlobalReserve/ { next }
    { copies = /DUP|RAID1/ ? 2 : 1; sub(/.*used=/, ""); held += $0 * copies }
    END { print size - held }'
}

# Fills the drive so that about BYTES stay free (to a unit: FUSE file systems give back their
# clusters in their own time).
leave_free() {
  local want=$1 available tries=0 fill
  while :; do
    sync -f "$drive"
    available=$(free_bytes)
    [ "$available" -gt "$want" ] && [ $((tries += 1)) -le 6 ] || break
    fill=$((available - want))
    fallocate -l "$fill" "$drive/ballast$tries" 2>/dev/null ||
      head -c "$fill" /dev/zero >"$drive/ballast$tries"
  done
}

# probe LAYOUT FREE: lands the package on a fresh drive left with FREE bytes (none: all the room
# there is) and prints "whole", "untouched" or "mixed", then the free bytes before and after.
probe() {
  local layout=$1 free=$2 before after
  mount_fresh "$fs" || { echo "error"; return; }
  cp -a "$scratch/$layout.install" "$drive/app"
  mkdir -p "$drive/data"
  [ -z "$free" ] || leave_free "$free"
  sync -f "$drive"
  before=$(room)
  XDG_DATA_HOME=$drive/data "$helper" update "$scratch/$layout.zip" "$drive/app" 2>/dev/null
  sync -f "$drive"
  after=$(room)
  local tree
  tree=$(cd "$drive/app" && find . -type f ! -name '.*.tmp' -print0 | xargs -0r sha256sum | LC_ALL=C sort)
  if [ "$tree" == "$(cat "$scratch/$layout.new")" ]; then
    echo "whole $before $after"
  elif [ "$tree" == "$(cat "$scratch/$layout.old")" ] && [ -z "$(find "$drive/app" -name '.*.tmp')" ]; then
    echo "untouched $before $after"
  else
    echo "mixed $before $after"
  fi
  unmount_drive
}

for layout in "${layouts[@]}"; do
  rm -rf "$scratch/new" "$scratch/package"
  layout_files "$layout" o | make_files "$scratch/$layout.install" o
  layout_files "$layout" n | make_files "$scratch/package" n
  (cd "$scratch/package" && layout_files "$layout" n | cut -d: -f1 | zip -q -X -0 -@ "$scratch/$layout.zip")
  # What the install holds once the package has landed, and before.
  cp -a "$scratch/$layout.install" "$scratch/new"
  cp -a "$scratch/package/." "$scratch/new"
  (cd "$scratch/new" && find . -type f -print0 | xargs -0r sha256sum | LC_ALL=C sort) >"$scratch/$layout.new"
  (cd "$scratch/$layout.install" && find . -type f -print0 | xargs -0r sha256sum | LC_ALL=C sort) >"$scratch/$layout.old"
done

# probe, again when the drive could not be made (a loop device taken meanwhile by another).
probe_outcome() {
  local outcome try
  for try in 1 2 3; do
    read -r outcome _ < <(probe "$@")
    [ "$outcome" != error ] && break
  done
  echo "$outcome"
}

for fs in "${file_systems[@]}"; do
  if ! mount_fresh "$fs"; then
    echo "$fs: SKIP, cannot mount: $(head -n 1 "$scratch/mount.txt")"
    continue
  fi
  unit=$(stat -f -c %S "$drive")
  unmount_drive
  for layout in "${layouts[@]}"; do
    read -r outcome before after < <(probe "$layout" "")
    if [ "$outcome" != whole ]; then
      echo "$fs $layout: did not land with all the room there is ($outcome)"
      continue
    fi
    used=$((before - after))
    if [ "$layout" == update ]; then used=$(((8 * MiB + unit - 1) / unit * unit)); fi
    # btrfs keeps small files in its metadata: statfs's free space may not move at all.
    [ "$used" -ge "$unit" ] || used=$unit
    low=0 high=$((used * 2 + 32 * MiB)) mixed=""
    outcome=$(probe_outcome "$layout" "$high")
    while [ "$outcome" != whole ] && [ "$high" -lt $((300 * MiB)) ]; do
      low=$high high=$((high * 2))
      outcome=$(probe_outcome "$layout" "$high")
    done
    [ "$outcome" == whole ] || { echo "$fs $layout: did not land below 300 MiB"; continue; }
    while [ $((high - low)) -gt $((used / 50 > unit ? used / 50 : unit)) ]; do
      mid=$(((low + high) / 2 / unit * unit))
      outcome=$(probe_outcome "$layout" "$mid")
      case $outcome in
        whole) high=$mid ;;
        mixed) mixed+=" mixed at $mid" low=$mid ;;
        *) low=$mid ;;
      esac
    done
    printf '%s %s used %d least %d ratio %.2f%s\n' "$fs" "$layout" "$used" "$high" \
      "$(echo "$high / $used" | bc -l)" "$mixed"
  done
done
