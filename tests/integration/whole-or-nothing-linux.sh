#!/usr/bin/env bash
# A ZIP update over an old install lands whole or leaves the install untouched, with the real
# Linux program on real file systems, whatever refuses it half way: a disk that another writer
# fills while the package is read, an old file that is held open, the package itself inside
# TARGET, what refuses a move (an append-only or sticky folder, a bind-mounted old file), names
# that the file system takes as one or refuses, a package that holds one name as a file and as
# a folder. Only a package damaged half way keeps the entries before the damage.
#   whole-or-nothing-linux.sh PATH/TO/vandrel-helper [CASE...]
# With no CASE, every case of the table below. Each layout runs at a tight free space (room for
# the package's files one or two at a time, not for all of them beside the old install) and
# with ample room (all of them and more). After each run:
#  - whole: every file of the package holds its new bytes and every entry is logged
#    "Result: 1", no temporary file is left;
#  - untouched: TARGET is as it was (every name, owner, mode and byte), so no temporary file
#    and no folder that the update made, and the log has "Open ZIP package. Found N Entries."
#    and then "Unknown Exception.", with no "Extract" line;
#  - damaged: the entries before the damaged one new and logged "Result: 1", then
#    "CZipException. Code: 11", the rest old, no temporary file.
# Each case prints "NAME ROOM: K of N new, OUTCOME, PASS|FAIL". Needs root (loop devices, FUSE,
# mounts, chattr, a user of its own); a case whose set-up cannot be made here is skipped, and
# the test exits 77 when none could run. KEEP_GOING=1 runs every case after a failure.
set -uo pipefail
helper=$(realpath "$1")
shift
here=$(cd "$(dirname "$0")" && pwd)
source "$here/linux-lib.sh"

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" == 0 ] || skip "needs root to attach loop devices and mount"
[ -w /dev/loop-control ] || skip "/dev/loop-control is not usable here"
for tool in losetup mkfs.ext4 python3; do
  command -v "$tool" >/dev/null || skip "$tool is missing (tools/install-deps.sh installs it)"
done

# name | file system | old install | package | set-up | tight | ample
#   files: "NAME:KiB" each, separated by blanks; an old file holds "old NAME" over and over,
#     a new one "new NAME";
#   set-up: what else is done to the drive before the run (see set_up below), or -;
#   tight, ample: the free space on the drive (as numfmt --from=iec reads it) and the outcome
#     that must follow: whole, untouched, either (whole or untouched) or damaged; "-" for no run
#     at that space.
# At the tight free space the package fits only if each replaced file's space comes back as its
# new file takes its name; the ordered landing (each file written and moved in turn) may land
# it or refuse it, never half. With ample room every file of the package fits beside the old
# install, so nothing but a refusal keeps it from landing.
eight_old="f0:1024 f1:1024 f2:1024 f3:1024 f4:1024 f5:1024 f6:1024 f7:1024"
five_old="f0:1024 f1:1024 f2:1024 f3:1024 f4:1024"
cases=(
  # Another writer fills the disk while the third entry is read (a real ENOSPC half way).
  "filled-half-way | ext4  | $five_old | $five_old | fill-at:2 | - | 32M untouched"
  # The third of five entries fails its CRC: the package's own damage, told as it always was.
  "damaged-third   | ext4  | $five_old | $five_old | crc:2     | - | 32M damaged"
  # Every old file is held open by another process: its blocks stay until that one closes it.
  "held-open       | ext4  | $eight_old | $eight_old | hold:all | 4M either | 32M whole"
  # The package lies in TARGET and is replaced by one of its entries, which counts its space as
  # coming back; the helper holds it open, so it comes back only once the helper has ended, and
  # the new files after it find no room.
  "package-inside  | ext4  | f0:1024 f1:1024 f2:1024 f3:1024 |
     f0:1024 f1:1024 f2:1024 f3:1024 update.zip:1024 n0:1024 n1:1024 n2:1024 n3:1024 |
     package-in-target | 3M either | 32M whole"
  # Small files, stored inline in btrfs metadata, while the metadata chunk is three quarters
  # used and no unallocated space is left for another one (DUP: two chunks).
  "btrfs-metadata  | btrfs | a:1 | $(for i in $(seq 0 5999); do printf 's%04d:1 ' "$i"; done) |
     metadata-75 | 8M either | 160M whole"
  # Refusals of a move over an old file.
  "append-only-dir | ext4  | f0:1024 f1:1024 f2:1024 f3:1024 plugins/p0:1024 plugins/p1:1024 |
     f0:1024 f1:1024 f2:1024 f3:1024 plugins/p0:1024 plugins/p1:1024 | +a:plugins |
     4M either | 32M untouched"
  "sticky-dir      | ext4  | f0:1024 f1:1024 f2:1024 f3:1024 shared/x0:1024 shared/x1:1024 |
     f0:1024 f1:1024 f2:1024 f3:1024 shared/x0:1024 shared/x1:1024 | sticky:shared/x1 |
     4M either | 32M untouched"
  "bind-mounted    | ext4  | $eight_old | $eight_old | bind:f4 | 4M either | 32M untouched"
  # Names that the file system takes as one, or refuses.
  "exfat-one-name  | exfat | a:1024 b:1024 d:1024 e:1024 f:1024 |
     a:1024 b:1024 README:1024 readme/x:1024 d:1024 e:1024 f:1024 | - | 4M either | 32M untouched"
  "ntfs-win-names  | ntfs  | a:1024 b:1024 c:1024 d:1024 e:1024 f:1024 |
     a:1024 b:1024 c:1024 r<1>.txt:1024 d:1024 e:1024 f:1024 | - | 4M either | 32M untouched"
  # One name as a file and as a folder in the package itself.
  "file-and-folder | ext4  | a:1024 b:1024 c:1024 d:1024 e:1024 f:1024 |
     a:1024 lib:1024 b:1024 lib/z.so:1024 c:1024 d:1024 e:1024 f:1024 | - | 4M either |
     32M untouched"
)

drive=$scratch/drive
images=$scratch/images
user=vandrel-test-user
mkdir -p "$drive" "$images"
chmod 755 "$scratch"
# The images live in a tmpfs of their own, sparse, so that nothing reaches the machine's disk.
mount -t tmpfs -o size=1g vandrel-whole-images "$images" 2>"$scratch/mount.txt" ||
  skip "cannot mount a tmpfs ($(cat "$scratch/mount.txt"))"
pids=()
device=
unmount_all() {
  local pid target
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  pids=()
  chattr -R -a -i "$drive" 2>/dev/null
  while read -r target; do
    [[ $target == "$scratch"/* && $target != "$images" ]] || continue
    umount "$target" 2>/dev/null || umount -l "$target"
  done < <(findmnt -rn -o TARGET | LC_ALL=C sort -r)
  [ -z "$device" ] || losetup -d "$device"
  device=
}
on_exit() {
  unmount_all
  umount "$images" 2>/dev/null || umount -l "$images"
}

# The read gate: a FUSE server that runs a command half way through the package's reading.
gate=
build_gate() {
  [ -z "$gate" ] || return 0
  command -v cc >/dev/null && pkg-config --exists fuse3 && [ -w /dev/fuse ] || return 1
  read -ra fuse_flags < <(pkg-config --cflags --libs fuse3)
  cc -O2 -Wall -Wextra -Werror -o "$scratch/read-gate" "$here/read-gate.c" "${fuse_flags[@]}" ||
    fail "the read gate does not build"
  gate=$scratch/read-gate
}

# package.py: writes the old install into a folder, or the package of new files into a ZIP
# (stored, so that every size is exact), and tells where an entry's data lies.
cat >"$scratch/package.py" <<'EOF'
import struct, sys, zipfile

def files(specs):
    for spec in specs:
        name, kib = spec.rsplit(":", 1)
        yield name, int(kib) * 1024

def content(tag, name, size):
    unit = f"{tag} {name}\n".encode()
    return (unit * (size // len(unit) + 1))[:size]

command, where, specs = sys.argv[1], sys.argv[2], sys.argv[3:]
if command == "install":
    import os
    for name, size in files(specs):
        os.makedirs(os.path.dirname(os.path.join(where, name)), exist_ok=True)
        open(os.path.join(where, name), "wb").write(content("old", name, size))
elif command == "package":
    with zipfile.ZipFile(where, "w", zipfile.ZIP_STORED) as package:
        for name, size in files(specs):
            info = zipfile.ZipInfo(name, date_time=(2026, 12, 18, 9, 0, 0))
            info.external_attr = 0o644 << 16
            package.writestr(info, content("new", name, size))
elif command == "sha":  # the new bytes' SHA-256 of each file, "NAME HASH"
    import hashlib
    for name, size in files(specs):
        print(name, hashlib.sha256(content(where, name, size)).hexdigest())
elif command == "landed":  # how many of the files under WHERE hold their new bytes
    import os
    landed = 0
    for name, size in files(specs):
        try:
            landed += open(os.path.join(where, name), "rb").read() == content("new", name, size)
        except OSError:
            pass
    print(landed)
elif command == "middle":  # the offset of the middle of entry K's data
    with zipfile.ZipFile(where) as package:
        info = package.infolist()[int(specs[0])]
    data = open(where, "rb").read()
    name_length, extra_length = struct.unpack_from("<HH", data, info.header_offset + 26)
    print(info.header_offset + 30 + name_length + extra_length + info.compress_size // 2)
elif command == "crc":  # entry K's recorded CRC made wrong, in both its headers
    data = bytearray(open(where, "rb").read())
    with zipfile.ZipFile(where) as package:
        info = package.infolist()[int(specs[0])]
    struct.pack_into("<I", data, info.header_offset + 14, info.CRC ^ 1)
    position = data.find(b"PK\x01\x02")
    while position >= 0:
        if struct.unpack_from("<I", data, position + 42)[0] == info.header_offset:
            struct.pack_into("<I", data, position + 16, info.CRC ^ 1)
        position = data.find(b"PK\x01\x02", position + 4)
    open(where, "wb").write(data)
EOF
package_py() { python3 "$scratch/package.py" "$@"; }

# Every name under FOLDER with its type, owner, mode and attributes, and every file's bytes:
# what an untouched install keeps. A mount point is read through (a bind-mounted file).
snapshot() {
  (cd "$1" && find . -printf '%p %y %u %m\n' | LC_ALL=C sort &&
    find . -type f -exec sha256sum {} + | LC_ALL=C sort &&
    { lsattr -R -d . 2>/dev/null | LC_ALL=C sort; true; })
}

# mount_drive FS: a fresh file system at $drive, 96 MiB (btrfs: 256 MiB, its least for
# metadata of its own beside the data).
mount_drive() {
  local fs=$1 image=$images/drive.img
  rm -f "$image"
  case $fs in
    ext4)
      truncate -s 96M "$image" && mkfs.ext4 -q -F -b 4096 -m 0 "$image" &&
        mount -o loop "$image" "$drive" ;;
    btrfs)
      command -v mkfs.btrfs >/dev/null || return 1
      truncate -s 256M "$image" && mkfs.btrfs -q -f "$image" >/dev/null &&
        mount -o loop "$image" "$drive" ;;
    exfat)
      command -v mkfs.exfat >/dev/null || return 1
      truncate -s 96M "$image" && mkfs.exfat "$image" >/dev/null &&
        device=$(losetup -f --show "$image") && mount.exfat-fuse "$device" "$drive" ;;
    ntfs)
      command -v mkntfs >/dev/null || return 1
      truncate -s 96M "$image" && mkntfs -q -F -Q "$image" >/dev/null &&
        ntfs-3g -o windows_names "$image" "$drive" ;;
  esac >"$scratch/mount.txt" 2>&1
}

free_bytes() { echo $(($(stat -f -c '%a * %S' "$drive"))); }

# Fills the drive so that BYTES stay free to the user: a ballast at the drive's top, outside
# TARGET, allocated where the file system can (written where it cannot: FUSE), then mended
# until the free space is exact, or within a few allocation units where the file system gives
# no finer.
leave_free() {
  local want=$1 unit available tries=0
  unit=$(stat -f -c %S "$drive")
  while :; do
    sync -f "$drive"
    available=$(free_bytes)
    [ "$available" -ge "$want" ] && [ "$available" -le $((want + 4 * unit)) ] && return 0
    [ $((tries += 1)) -le 8 ] || fail "$available bytes free, $want wanted"
    if [ "$available" -gt "$want" ]; then
      fallocate -l $((available - want)) "$drive/ballast$tries" 2>/dev/null ||
        head -c $((available - want)) /dev/zero >"$drive/ballast$tries"
    else
      truncate -s -$((want - available + unit)) "$drive/ballast$((tries - 1))"
    fi
  done
}

# The runner and the log: root, or the case's user (sticky-dir) with a home of its own.
runner=()
as_user() {
  id -u "$user" >/dev/null 2>&1 ||
    useradd --system --no-create-home --shell /usr/sbin/nologin "$user" 2>/dev/null || return 1
  local home=$scratch/home
  rm -rf "$home"
  mkdir -p -m 700 "$home/run"
  chown -R "$user:" "$home" "$target" "$package"
  runner=(runuser -u "$user" -- env -i PATH="$PATH" HOME="$home" XDG_DATA_HOME="$home/data"
    XDG_RUNTIME_DIR="$home/run")
  log=$home/data/Tolvence/Vandrel/Vandrel.log
}

# set_up SETUP: what the row names, once the install and the package are in place. Returns 1
# when this machine cannot make it.
set_up() {
  local file
  case $1 in
    -) ;;
    fill-at:*)
      build_gate || return 1
      mkdir -p "$scratch/gate"
      # Fills the drive: every byte the user may take, and then the rest a block at a time.
      local fill="fallocate -l \$(( \$(stat -f -c '%a * %S' '$drive') )) '$drive/filler' 2>/dev/null;"
      fill+=" dd if=/dev/zero of='$drive/filler2' bs=4k 2>/dev/null; sync -f '$drive'"
      "$gate" "$package" "$scratch/gate" "$(package_py middle "$package" "${1#fill-at:}")" \
        "$fill" 2>"$scratch/gate.txt" &
      pids+=($!)
      for _ in $(seq 100); do
        [ -e "$scratch/gate/update.zip" ] && break
        sleep 0.05
      done
      [ -e "$scratch/gate/update.zip" ] || return 1
      package=$scratch/gate/update.zip ;;
    crc:*) package_py crc "$package" "${1#crc:}" ;;
    hold:all)
      for file in "$target"/*; do
        sleep infinity <"$file" &
        pids+=($!)
      done ;;
    package-in-target)
      mv "$package" "$target/update.zip"
      package=$target/update.zip ;;
    metadata-75) fill_btrfs_metadata || return 1 ;;
    +a:*)
      chattr +a "$target/${1#+a:}" 2>/dev/null || return 1 ;;
    sticky:*)
      file=$target/${1#sticky:}
      as_user || return 1
      chown root: "$(dirname "$file")"
      chmod 1777 "$(dirname "$file")"
      chown nobody: "$file"
      chmod 644 "$file" ;;
    bind:*)
      file=$target/${1#bind:}
      cp -p "$file" "$scratch/bound"
      mount --bind "$scratch/bound" "$file" 2>/dev/null || return 1 ;;
  esac
}

# btrfs: the data chunks take the unallocated space first (the ballast, leaving the row's free
# space), then small files of another folder fill the metadata chunk to three quarters of what
# its global reserve leaves (on this 256 MiB drive the reserve is 5.5 of the chunk's 32 MiB, and
# the first metadata ENOSPC came at 71% of the chunk): the package's small files then need a
# metadata chunk that no unallocated space is left for.
fill_btrfs_metadata() {
  local total used reserve i=0 j text
  leave_free "$(numfmt --from=iec "$free")"
  mkdir -p "$drive/other"
  text=$(printf 'x%.0s' {1..1500})
  while read -r total used reserve <<<"$(btrfs_metadata)" &&
    [ $((used * 4)) -lt $(((total - reserve) * 3)) ]; do
    for ((j = 0; j < 2000; j++)); do printf '%s' "$text" >"$drive/other/$((i++))" || return 1; done
    sync -f "$drive"
  done
}
# The metadata chunks' total and used bytes, and the global reserve's size.
btrfs_metadata() {
  local df
  df=$(btrfs filesystem df -b "$drive") || return 1
  echo "$(sed -n 's/^Metadata[^:]*: total=\([0-9]*\), used=\([0-9]*\)$/\1 \2/p' <<<"$df")" \
    "$(sed -n 's/^GlobalReserve[^:]*: total=\([0-9]*\),.*$/\1/p' <<<"$df")"
}

# The log lines of a damaged package: entries before K logged "Result: 1", then cause 11.
expect_damaged() {
  local k=$1 i lines=()
  lines+=("INFO: [Helper]Install ZIP package. From $package To $target.")
  lines+=("INFO: [Helper]Open ZIP package. Found ${#new[@]} Entries.")
  for ((i = 0; i < k; i++)); do lines+=("INFO: [Helper]Extract the $i Entry. Result: 1"); done
  lines+=("ERROR: [Helper]CZipException. Code: 11. File: $package")
  expect_lines "$(log_lines | sed -n '/Relaunch was visited/,$p' | tail -n +2)" "${lines[@]}"
}

# run_case NAME FS OLD NEW SETUP FREE EXPECTED: one run on a fresh drive; prints its line and
# returns 1 when it failed, 77 when its set-up cannot be made here.
run_case() {
  local name=$1 fs=$2 setup=$5 free=$6 expected=$7 before after landed=0 outcome verdict
  local results old new
  read -ra old <<<"$3"
  read -ra new <<<"$4"
  mount_drive "$fs" || { echo "$name: SKIP, no $fs here ($(head -n 1 "$scratch/mount.txt"))"; unmount_all; return 77; }
  target=$drive/app
  mkdir -p "$target"
  package_py install "$target" "${old[@]}"
  package=$scratch/update.zip
  rm -f "$package"
  package_py package "$package" "${new[@]}"
  runner=()
  log=$XDG_DATA_HOME/Tolvence/Vandrel/Vandrel.log
  set_up "$setup" || { echo "$name: SKIP, cannot set it up here"; unmount_all; return 77; }
  [ "$setup" == metadata-75 ] || leave_free "$(numfmt --from=iec "$free")"
  before=$(snapshot "$target")
  rm -f "$log"
  "${runner[@]}" "$helper" update "$package" "$target" 2>/dev/null || fail "$name: exit status $?"
  after=$(snapshot "$target")
  landed=$(package_py landed "$target" "${new[@]}")
  results=$(printf '1%.0s' "${new[@]}")
  if [ "$landed" == "${#new[@]}" ] && [ -z "$(find "$target" -name '.*.tmp')" ] &&
    (expect_extraction "$package" "$target" "${#new[@]}" "$results") >/dev/null 2>&1; then
    outcome=whole
  elif [ "$after" == "$before" ] &&
    (expect_extraction "$package" "$target" "${#new[@]}" untouched) >/dev/null 2>&1; then
    outcome=untouched
  elif [ "$expected" == damaged ] && [ -z "$(find "$target" -name '.*.tmp')" ] &&
    (expect_damaged "${setup#crc:}") >/dev/null 2>&1 &&
    [ "$landed" == "${setup#crc:}" ] && damaged_rest_old; then
    outcome=damaged
  else
    outcome="mixed: $(log_lines | grep -c 'Result: 1') logged Result: 1, $(log_lines |
      grep -o 'ERROR: .*' | sed -n 1p)"
    [ -z "$(find "$target" -name '.*.tmp')" ] || outcome+=", temporary files left"
  fi
  verdict=FAIL
  if [ "$outcome" == "$expected" ] || { [ "$expected" == either ] &&
    [[ $outcome == whole || $outcome == untouched ]]; }; then
    verdict=PASS
  fi
  echo "$name $room: $landed of ${#new[@]} new, $outcome, $verdict (free $free)"
  [ "$verdict" == PASS ] || [ "${VERBOSE:-}" != 1 ] || {
    diff <(echo "$before") <(echo "$after") | sed -n 1,20p
    log_lines | sed -n '/Relaunch was visited/,$p'
  }
  unmount_all
  [ "$verdict" == PASS ]
}

# The files after the damaged entry, and the damaged one, hold their old bytes.
damaged_rest_old() {
  local k=${setup#crc:} i name
  for ((i = k; i < ${#new[@]}; i++)); do
    name=${new[i]%:*}
    [ "$(package_py sha old "${new[i]}" | cut -d' ' -f2)" == \
      "$(sha256sum <"$target/$name" | cut -d' ' -f1)" ] || return 1
  done
}

chosen=("$@")
failed=0 skipped=0 ran=0
for row in "${cases[@]}"; do
  IFS='|' read -r name fs old_files new_files setup tight ample <<<"${row//$'\n'/ }"
  read -r name <<<"$name"
  read -r fs <<<"$fs"
  read -r setup <<<"$setup"
  [ ${#chosen[@]} == 0 ] || [[ " ${chosen[*]} " == *" $name "* ]] || continue
  for room in tight ample; do
    [ "$room" == tight ] && read -r free expected <<<"$tight"
    [ "$room" == ample ] && read -r free expected <<<"$ample"
    [ "$free" != - ] || continue
    run_case "$name" "$fs" "$old_files" "$new_files" "$setup" "$free" "$expected"
    case $? in
      0) ran=$((ran + 1)) ;;
      77) skipped=$((skipped + 1)) ;;
      *)
        failed=$((failed + 1))
        [ "${KEEP_GOING:-}" == 1 ] || fail "$name $room: neither whole nor untouched" ;;
    esac
  done
done
log=
[ "$failed" == 0 ] || { echo "FAILED: $failed cases"; exit 1; }
[ "$ran" -gt 0 ] || skip "no case could be set up here"
echo "PASS ($ran cases; $skipped skipped)"
