#!/usr/bin/env bash
# The power-cut test of the update: every case runs the real program on a real file system
# whose disk records each block write and each cache flush, then rebuilds the disk as a power
# cut at each flush would leave it and checks, after the journal's replay, that every file the
# update writes holds its old bytes or its new bytes (a file new in this version may be
# absent), that the log never says "Result: 1" for a file that the disk does not hold new, that
# a single program's package is gone only once the target holds the new program, that no file
# is new past the one after the last entry logged (none but entry 0's before the first
# "Extract" line), that an update that fails half way leaves every file as it was, and that
# every surviving log line is whole.
#   power-cut.sh linux PATH/TO/vandrel-helper [CASE...]
#   power-cut.sh wine PATH/TO/VandrelHelper.exe PATH/TO/vandrel_flush_probe.exe [CASE...]
# With no CASE, every case of the table below. Needs root, /dev/fuse and loop devices: exits 77,
# skipped, without them. POWER_CUT_KEEP=1 keeps the work folder (images and records).
#
# The disk: recorder.c serves a disk image over FUSE, a loop device sits on that file, and the
# file system is made on the loop device. A case with a second file system mounted inside the
# install folder has a second image in the same recorder, a loop device of its own and one
# record for both, so that every cut falls on both disks at one instant. Why each part is set
# as it is:
#  - The loop device asks for direct I/O (--direct-io=on: O_DIRECT on its backing file). On a
#    FUSE file the kernel grants it (kernel 6.18 here: /sys/block/loopN/loop/dio reads 1); where
#    it would not, the loop device is attached buffered. Either way every read and write reaches
#    the recorder in order, since the recorder opens the file with direct_io and without FUSE's
#    write-back cache (recorder.c).
#  - The loop device has a volatile write cache (queue/write_cache reads "write back") and no
#    FUA (queue/fua reads 0), so the block layer sends every REQ_PREFLUSH and FUA write of the
#    file system as a flush, which loop turns into vfs_fsync of its backing file: an fsync
#    record. probe_disk below checks that fsync(2) and syncfs(2) on the mounted file system,
#    and FlushFileBuffers under Wine, arrive so, and prints the loop device's settings.
#  - The file system is made and filled before the recording, on the image file itself (the
#    base image): only the update's own run is recorded, with the mount and unmount around it.
#  - A cut's disk is mounted read-write from a copy (powercut.py), so that ext4's journal, XFS's
#    log and btrfs's log tree are replayed as at the next boot.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
platform=${1:-}
helper=${2:-}
case $platform in
  linux) shift 2 ;;
  wine) probe=$(realpath "${3:-}"); shift 3 ;;
  *) echo "usage: $0 linux|wine PROGRAM [FLUSH_PROBE.exe] [CASE...]" >&2; exit 2 ;;
esac
helper=$(realpath "$helper")

# The cases. zip-fails: the zip package over the same old install, whose disk another writer
# fills (all but 256 KiB) while the package's 18 MB entry is read, through the read gate of
# ../integration/read-gate.c that serves the package: the update fails half way, and at every
# cut the install must be as it was. program: the program under test (helper), or the control (unflushed): an update
# that flushes only its log lines, as the program did before it flushed its files, which the
# check must find faults in, or the check itself is broken; with a second file system, faults
# in the files on that one, which only its own disk's flushes keep. at install/sub: for the
# zip-sub package, the second file system mounted there, as FS:OPTIONS; the log and the rest of
# the install stay on the first. The inner ext4's commit=60 keeps its own periodic commit (every
# 5 s by default) from flushing, during the run, what the update left unflushed there.
# name                   package   file system  mount options    program    at install/sub
cases=(
  "control-ext4-noauto    zip       ext4         noauto_da_alloc  unflushed  -"
  "control-ext4-sub-ext4  zip-sub   ext4         defaults         unflushed  ext4:commit=60"
  "zip-ext4               zip       ext4         defaults         helper     -"
  "zip-ext4-noauto        zip       ext4         noauto_da_alloc  helper     -"
  "zip-xfs                zip       xfs          defaults         helper     -"
  "zip-btrfs              zip       btrfs        defaults         helper     -"
  "zip-ext4-sub-ext4      zip-sub   ext4         defaults         helper     ext4:commit=60"
  "zip-ext4-sub-btrfs     zip-sub   ext4         defaults         helper     btrfs:defaults"
  "fails-ext4             zip-fails ext4         defaults         helper     -"
  "exe-over-ext4          exe-over  ext4         defaults         helper     -"
  "exe-over-ext4-noauto   exe-over  ext4         noauto_da_alloc  helper     -"
  "exe-new-ext4           exe-new   ext4         defaults         helper     -"
  "exe-new-ext4-noauto    exe-new   ext4         noauto_da_alloc  helper     -"
)

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" == 0 ] || skip "needs root to attach loop devices, mount, and serve FUSE"
[ -c /dev/fuse ] && [ -w /dev/fuse ] || skip "/dev/fuse is missing"
[ -w /dev/loop-control ] || skip "/dev/loop-control is not usable here"
for tool in cc pkg-config python3 losetup mkfs.ext4 mkfs.xfs mkfs.btrfs; do
  command -v "$tool" >/dev/null || skip "$tool is missing (tools/install-deps.sh installs it)"
done
pkg-config --exists fuse3 || skip "libfuse3-dev is missing (tools/install-deps.sh installs it)"

work=$(mktemp -d "${TMPDIR:-/tmp}/vandrel-power-cut.XXXXXX")
# The images, records and cut copies live in a tmpfs of their own, where the cut mounts' flushes
# cost nothing: on the machine's disk, every journal replay and unmount of a cut flushes its
# copy's file to the real disk, which took a btrfs case from 13 s to over a minute on a busy
# machine. The images are sparse: the tmpfs holds 85 MiB at most. POWER_CUT_KEEP=1 keeps them
# on the disk instead.
if [ "${POWER_CUT_KEEP:-}" != 1 ] &&
  mount -t tmpfs -o size=1g,mode=700 vandrel-power-cut "$work"; then
  work_tmpfs=1
fi
mnt=$work/mnt
fuse=$work/fuse
gate_mount=$work/gate
recorder_pid=
gate_pid=
loop_devices=()
wine_links=()

# Every exit path: the file systems first, then the loop devices under them, then the FUSE
# mount that serves a loop device's backing file, then the recorder.
cleanup() {
  local target type device file
  if [ "$platform" == wine ]; then
    wine_end
    wineserver -k 2>/dev/null
    rm -f "${wine_links[@]}"
  fi
  while read -r target type; do
    [[ $target == "$work"/* && $type != fuse* ]] || continue
    umount "$target" 2>/dev/null || umount -l "$target"
  done < <(findmnt -rn -o TARGET,FSTYPE | sort -r)
  for device in "${loop_devices[@]}"; do losetup -d "$device"; done
  # The loop devices of the cut points' mounts (autoclear) went with their file systems.
  while read -r device file; do
    [[ $file == "$work"/* ]] && losetup -d "$device"
  done < <(losetup -n -O NAME,BACK-FILE)
  stop_gate
  mountpoint -q "$fuse" && { umount "$fuse" 2>/dev/null || umount -l "$fuse"; }
  [ -n "$recorder_pid" ] && { kill "$recorder_pid" 2>/dev/null; wait "$recorder_pid" 2>/dev/null; }
  [ -n "${work_tmpfs:-}" ] && { umount "$work" 2>/dev/null || umount -l "$work"; }
  if [ "${POWER_CUT_KEEP:-}" == 1 ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

read -ra fuse_flags < <(pkg-config --cflags --libs fuse3)
cc -O2 -Wall -Wextra -Werror -o "$work/recorder" "$here/recorder.c" "${fuse_flags[@]}" ||
  { echo "FAIL: the recorder does not build"; exit 1; }
cc -O2 -Wall -Wextra -Werror -o "$work/read-gate" "$here/../integration/read-gate.c" \
  "${fuse_flags[@]}" || { echo "FAIL: the read gate does not build"; exit 1; }
mkdir -p "$mnt" "$fuse" "$gate_mount" "$work/run"
chmod 700 "$work/run"

if [ "$platform" == wine ]; then
  # A prefix of its own, since the log folder inside it becomes a link to the recorded disk:
  # POWER_CUT_WINEPREFIX (CTest sets it), or beside the program's build, where CTest puts it.
  export WINEPREFIX=${POWER_CUT_WINEPREFIX:-$(dirname "$helper")/../tests/powercut/wineprefix}
  source "$here/../win/wine-lib.sh"
  wine_begin
  trap cleanup EXIT
  # The recorded disk is drive P:, and the roaming application-data folder's Tolvence is a
  # folder on it, so the log is written there.
  roaming="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming"
  mkdir -p "$roaming"
  rm -rf "$WINEPREFIX/dosdevices/p:" "$roaming/Tolvence"
  ln -s "$mnt" "$WINEPREFIX/dosdevices/p:"
  ln -s "$mnt/data/Tolvence" "$roaming/Tolvence"
  wine_links=("$WINEPREFIX/dosdevices/p:" "$roaming/Tolvence")
  # One Wine server for the whole run, rather than one started per case.
  wineserver -p
fi

# make_base IMAGE FS SOURCE: a fresh file system in a sparse IMAGE holding the tree SOURCE,
# unmounted, so that all of it is on the image.
make_base() {
  local image=$1 fs=$2 source=$3
  rm -f "$image"
  truncate -s 512M "$image"
  case $fs in
    ext4) mkfs.ext4 -q -F "$image" ;;
    xfs) mkfs.xfs -q -f "$image" ;;
    btrfs) mkfs.btrfs -q -f "$image" >/dev/null ;;
  esac || return 1
  mount -o loop "$image" "$mnt" || return 1
  cp -a "$source/." "$mnt/"
  umount "$mnt"
}

# start_recording BASE FS OPTIONS [INNER_BASE INNER_FS INNER_OPTIONS]: the recorded disk,
# BASE's file system on it mounted at $mnt; with INNER_BASE, a second recorded disk in the same
# record, its file system mounted at $mnt/install/sub.
start_recording() {
  local images=() number device cache
  cp --sparse=always "$1" "$work/disk0.img"
  images+=("$work/disk0.img")
  if [ $# -gt 3 ]; then
    cp --sparse=always "$4" "$work/disk1.img"
    images+=("$work/disk1.img")
  fi
  # A session of its own: a signal to the test's process group must not end the recorder
  # before the file system and the loop device above it are gone (cleanup does that, in order),
  # or its lazy unmount would leave the loop device on a file that no mount shows any more.
  setsid "$work/recorder" "$work/record" "$fuse" "${images[@]}" &
  recorder_pid=$!
  for _ in $(seq 100); do
    [ -e "$fuse/disk0" ] && break
    sleep 0.05
  done
  for number in "${!images[@]}"; do
    device=$(losetup --find --show "$fuse/disk$number") || return 1
    loop_devices+=("$device")
    # Direct I/O where the kernel allows it on a FUSE file; buffered otherwise, which the
    # recorder's direct_io makes the same for the record.
    losetup --direct-io=on "$device" 2>/dev/null
    # A loop device keeps "write through" in queue/write_cache from an earlier user who set it
    # (the kernel keeps that choice across detach and attach: seen here on a reused
    # /dev/loop0), and then the block layer drops every flush before it reaches the recorder.
    cache=/sys/block/${device#/dev/}/queue/write_cache
    [ "$(cat "$cache")" == "write back" ] || echo "write back" >"$cache" || return 1
  done
  mount -t "$2" -o "$3" "${loop_devices[0]}" "$mnt" || return 1
  if [ $# -gt 3 ]; then
    mount -t "$5" -o "$6" "${loop_devices[1]}" "$mnt/install/sub" || return 1
  fi
}

# stop_recording: unmounts and detaches; the record is whole once the recorder has ended.
stop_recording() {
  local point ended
  # The inner file system first.
  for point in "$mnt/install/sub" "$mnt"; do
    mountpoint -q "$point" || continue
    ended=0
    for _ in $(seq 50); do
      umount "$point" 2>/dev/null && { ended=1; break; }
      # Wine's processes may still have something open there.
      [ "$platform" == wine ] && wineserver -k 2>/dev/null
      sleep 0.1
    done
    [ "$ended" == 1 ] || { echo "FAIL: $point stays busy"; return 1; }
  done
  local device
  for device in "${loop_devices[@]}"; do losetup -d "$device"; done
  loop_devices=()
  umount "$fuse"
  wait "$recorder_pid"
  local status=$?
  recorder_pid=
  return "$status"
}

# start_gate PACKAGE OFFSET: PACKAGE served at $gate_mount by the read gate, which fills the
# recorded disk, all but 256 KiB (room for the log's lines), before it answers the read of byte
# OFFSET.
start_gate() {
  # Allocated where it can be in one go, then a block at a time: an allocation of all the free
  # space at once can fail whole for the extents' own blocks. The free blocks counted are all of
  # them (%f), those kept for root too: the program runs as root here. At most 256 blocks one
  # at a time: btrfs counts what it allocates in its free space only later.
  cat >"$work/fill.sh" <<FILL
fallocate -l \$(( \$(stat -f -c '%f * %S' '$mnt') - 524288 )) '$mnt/filler'
i=0
while [ \$(( \$(stat -f -c '%f * %S' '$mnt') )) -gt 266240 ] && [ \$i -lt 256 ]; do
  fallocate -l 4096 '$mnt/filler-'\$((i += 1)) || break
done
stat -f -c 'filled: %f blocks of %S bytes free' '$mnt'
FILL
  setsid "$work/read-gate" "$1" "$gate_mount" "$2" "sh $work/fill.sh" >"$work/gate.txt" 2>&1 &
  gate_pid=$!
  for _ in $(seq 100); do
    [ -e "$gate_mount/$(basename "$1")" ] && return 0
    sleep 0.05
  done
  return 1
}
stop_gate() {
  mountpoint -q "$gate_mount" && { umount "$gate_mount" 2>/dev/null || umount -l "$gate_mount"; }
  [ -n "$gate_pid" ] && { kill "$gate_pid" 2>/dev/null; wait "$gate_pid" 2>/dev/null; }
  gate_pid=
}

# run_update PACKAGE TARGET: the program under test, on $mnt; paths as seen on Linux.
run_update() {
  if [ "$platform" == linux ]; then
    (cd "$work" && XDG_DATA_HOME=$mnt/data XDG_RUNTIME_DIR=$work/run \
      DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-bus \
      env -u DISPLAY -u WAYLAND_DISPLAY "$helper" update "$1" "$2")
  else
    (cd "$work" && run_wine "$helper" update "$(windows_path "$1")" "$(windows_path "$2")")
  fi
}

# A Linux path as the Windows program sees it: on the recorded disk through P:, elsewhere Z:.
windows_path() {
  local path=$1
  if [[ $path == "$mnt"/* ]]; then path="P:${path#"$mnt"}"; else path="Z:$path"; fi
  printf '%s' "${path//\//\\}"
}

# --- The disk passes on the file system's writes and flushes: fsync(2) and syncfs(2) on it
# give a flush after the data, and under Wine, FlushFileBuffers does.
probe_disk() {
  local bytes="python3 $here/powercut.py probe-bytes"
  mkdir -p "$work/probe"
  if ! make_base "$work/probe.img" ext4 "$work/probe" ||
    ! start_recording "$work/probe.img" ext4 defaults; then
    echo "FAIL: the recorded disk could not be set up"
    return 1
  fi
  local queue=/sys/block/${loop_devices[0]#/dev/}
  echo "  disk: loop device direct I/O $(cat "$queue/loop/dio")," \
    "cache $(cat "$queue/queue/write_cache")"
  $bytes fsync.bin | dd of="$mnt/fsync.bin" conv=fsync status=none
  $bytes syncfs.bin >"$mnt/syncfs.bin"
  sync -f "$mnt"
  # fsync(2), syncfs(2) and, under Wine, FlushFileBuffers must each give a flush after their
  # file's data and before the next probe file is written. after.bin is written last and never
  # flushed.
  local flushed=(fsync.bin syncfs.bin) next=after.bin
  if [ "$platform" == wine ]; then
    mkdir "$mnt/probe"
    (cd "$work" && run_wine "$probe" 'P:\probe') | tr -d '\r' | sed 's/^/  Wine: /'
    flushed+=(flush-file-buffers.bin)
    next=nt-flush-ex-0.bin
  fi
  $bytes after.bin >"$mnt/after.bin"
  stop_recording || return 1
  python3 "$here/powercut.py" flushed "$work/record" "${flushed[@]}" "$next" | sed 's/^/  disk: /'
  if [ "${PIPESTATUS[0]}" != 0 ]; then
    echo "FAIL: the recorded disk does not pass on every flush"
    return 1
  fi
  if [ "$platform" == wine ]; then
    # What the other ways of flushing do under this Wine: reported, not required.
    python3 "$here/powercut.py" flushed "$work/record" nt-flush-ex-0.bin nt-flush-ex-data.bin \
      nt-flush-ex-no-sync.bin write-through.bin moved.tmp after.bin | sed 's/^/  Wine: /'
  fi
  rm -f "$work/record" "$work/disk0.img" "$work/probe.img"
  return 0
}

# --- One case: its content, the base images, the recorded update, the check of every cut.
run_case() {
  local name=$1 kind=$2 fs=$3 options=$4 program=$5 inside=$6 start=$SECONDS
  local folder=$work/$name package target disks=() checked=() title
  mkdir -p "$folder"
  python3 "$here/powercut.py" make "$kind" "$folder" || return 1
  if ! make_base "$folder/base.img" "$fs" "$folder/disk"; then
    echo "FAIL $name: no $fs file system could be made and mounted here"
    return 1
  fi
  disks=("$folder/base.img" "$fs" "$options")
  checked=(--base "$folder/base.img" --fs "$fs")
  title="$name ($platform, $fs, $options"
  if [ "$inside" != - ]; then
    local inner_fs=${inside%%:*} inner_options=${inside#*:}
    if ! make_base "$folder/sub-base.img" "$inner_fs" "$folder/sub-disk"; then
      echo "FAIL $name: no $inner_fs file system could be made and mounted here"
      return 1
    fi
    disks+=("$folder/sub-base.img" "$inner_fs" "$inner_options")
    checked+=(--base "$folder/sub-base.img" --fs "$inner_fs")
    title+="; install/sub: $inner_fs, $inner_options"
  fi
  title+=")"
  if [ "$kind" == exe-over ] || [ "$kind" == exe-new ]; then
    package=$mnt/downloads/Vandrel-new.exe target=$mnt/install/Vandrel.exe
  else
    package=$folder/package.zip target=$mnt/install
  fi
  if ! start_recording "${disks[@]}"; then
    echo "FAIL $name: no recorded disk"
    return 1
  fi
  if [ "$kind" == zip-fails ]; then
    start_gate "$package" "$(cat "$folder/gate-offset")" ||
      { echo "FAIL $name: the read gate did not start"; return 1; }
    package=$gate_mount/package.zip
  fi
  if [ "$program" == helper ]; then
    run_update "$package" "$target" >"$folder/helper.out" 2>&1
  else
    python3 "$here/powercut.py" unflushed-update "$package" "$target" \
      "$mnt/data/Tolvence/Vandrel/Vandrel.log"
  fi
  if [ "$kind" == zip-fails ]; then
    stop_gate
    grep -q '^filled' "$work/gate.txt" || { echo "FAIL $name: the disk was not filled"; return 1; }
    sed 's/^/  read gate: /' "$work/gate.txt"
  fi
  stop_recording || { echo "FAIL $name: the recording did not end cleanly"; return 1; }
  mv "$work/record" "$folder/record"
  rm -f "$work"/disk[0-9].img
  python3 "$here/powercut.py" check --name "$title" "${checked[@]}" --record "$folder/record" \
    --manifest "$folder/manifest.json" --scratch "$folder/cuts" >"$folder/check.out"
  local status=$?
  # The control's faults are expected: its count alone.
  if [ "$program" == unflushed ]; then
    head -n 1 "$folder/check.out"
  else
    cat "$folder/check.out"
  fi
  # The run itself went wrong: what the program said.
  [ "$status" == 2 ] && [ -f "$folder/helper.out" ] && sed 's/^/  program: /' "$folder/helper.out"
  echo "  ($((SECONDS - start)) s)"
  if [ "$program" == unflushed ]; then
    # Files the log calls written that the disk does not hold (with a second file system, files
    # on that one), and half a log line.
    local missed="though the log says"
    [ "$inside" != - ] && missed="install/sub/.*$missed"
    if [ "$status" == 1 ] && grep -q "$missed" "$folder/check.out" &&
      grep -q "log: a partial last line" "$folder/check.out"; then
      echo "  (the control's faults are found: as it should be)"
      status=0
    else
      echo "FAIL $name: the check misses the faults of an update that does not flush its files"
      status=1
    fi
  fi
  [ "${POWER_CUT_KEEP:-}" == 1 ] || rm -f "$folder/base.img" "$folder/sub-base.img" "$folder/record"
  return "$status"
}

names=$(for row in "${cases[@]}"; do read -r name _ <<<"$row"; echo "$name"; done)
for wanted in "$@"; do
  grep -qxF "$wanted" <<<"$names" || { echo "no case $wanted; the cases:" $names; exit 2; }
done

status=0
probe_disk || exit 1
for row in "${cases[@]}"; do
  read -r name kind fs options program inside <<<"$row"
  if [ $# -gt 0 ] && ! grep -qxF -- "$name" <<<"$(printf '%s\n' "$@")"; then continue; fi
  run_case "$name" "$kind" "$fs" "$options" "$program" "$inside" || status=1
done
[ "$status" == 0 ] && echo PASS || echo "FAIL (above)"
exit "$status"
