#!/usr/bin/env bash
# Packages on real file systems whose space does not add up as plain file sizes do, with the real
# Linux program: each layout runs at a tight free space and with room to spare.
#  - tight: a free space where the package fits only if the file system spent nothing beyond
#    the data, or gave back each replaced file's space. The package lands whole or touches
#    nothing: every old file as it was, no new file, no temporary file.
#  - spare: free space of 1.25 times the package's file sizes, each rounded up to the
#    allocation unit, plus 16 MiB, with no credit for the files it replaces. The package lands
#    whole.
#   space-layouts-linux.sh PATH/TO/vandrel-helper [LAYOUT...]
# With no LAYOUT, every layout of the table below. Needs root and loop devices (ext4, XFS and
# btrfs images, overlayfs): a layout whose file system cannot be mounted is skipped, and the
# test exits 77, skipped, when none can. Each case prints a line:
#   LAYOUT tight|spare: K of N new, whole|untouched|mixed, PASS|FAIL (free BYTES)
# K being the package's files that landed, and "mixed with leftovers" when the drive also holds
# what is neither old nor new (a temporary file, a folder). The first failed case stops the
# test; KEEP_GOING=1 runs every case, for a look at how far an older program gets.
set -uo pipefail
helper=$(realpath "$1")
shift
source "$(dirname "$0")/linux-lib.sh"

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" == 0 ] || skip "needs root to attach loop devices and mount"
[ -w /dev/loop-control ] || skip "/dev/loop-control is not usable here"
for tool in losetup mkfs.ext4 mkfs.xfs mkfs.btrfs btrfs zip sha256sum; do
  command -v "$tool" >/dev/null || skip "$tool is missing (tools/install-deps.sh installs it)"
done

# name | file system and what else holds the old files' blocks | package | tight free space:
# as numfmt --from=iec reads it, or "data[+SIZE]": the new files' bytes, each rounded up to the
# file system's allocation unit (f_frsize), as if nothing else took any space (and SIZE more), or
# "whole@SIZE": a free space where the package fits only in what replacing its old files gives
# back, at which it must land whole, not stop untouched.
layouts=(
  # Each replaced file is still held by another name, copy or layer: replacing it frees
  # nothing, and 8 MiB of new files cannot fit in 4 MiB.
  "tmpfs-hardlinks  | tmpfs hardlinked-backup | replace-8    | 4M"
  "btrfs-snapshot   | btrfs snapshot          | replace-8    | 4M"
  "xfs-reflink      | xfs reflinked-copy      | replace-8    | 4M"
  "tmpfs-symlinks   | tmpfs symlinks          | replace-8    | 4M"
  "overlay-tmpfs    | overlay lower-layer     | replace-8    | 4M"
  # Exactly the new files' data: the file system also spends space on inodes and folder
  # entries, and the log grows beside the files.
  "xfs-small-files  | xfs -                   | new-605      | data"
  "ext4-long-names  | ext4 -                  | names-1000   | data"
  # The log's first lines take a page before the package is looked at.
  "tmpfs-log        | tmpfs log-on-target     | new-605      | data+4K"
  # Two subvolumes of one btrfs, each its own st_dev but one pool: 60 MiB written before the
  # replaced file's 30 MiB come back, where 47 MiB are free.
  "btrfs-subvolume  | btrfs subvolume         | new-and-replace-30 | 47M"
  # Nothing else holds the old files: each file replaced gives its MiB back for the next. With
  # nothing credited, btrfs refused 8 MiB of files where 4 MiB were free and each needs one.
  "btrfs-frees      | btrfs -                 | replace-8    | whole@4M"
  "xfs-frees        | xfs -                   | replace-8    | whole@4M"
)

drive=$scratch/drive
images=$scratch/images
mkdir -p "$drive" "$images"
# The images live in a tmpfs of their own, so that no unmount flushes them to the machine's
# disk. They are sparse: the ballast is allocated, not written.
mount -t tmpfs -o size=2g vandrel-space-images "$images" 2>"$scratch/mount.txt" ||
  skip "cannot mount a tmpfs ($(cat "$scratch/mount.txt"))"
unmount_all() {
  local target
  while read -r target; do
    [[ $target == "$scratch"/* && $target != "$images" ]] || continue
    umount "$target" 2>/dev/null || umount -l "$target"
  done < <(findmnt -rn -o TARGET | LC_ALL=C sort -r)
}
on_exit() {
  unmount_all
  umount "$images" 2>/dev/null || umount -l "$images"
}

# Files of SIZE bytes all of the letter CHAR, each "PATH:SIZE:CHAR". A small file is written
# from a string kept in the shell, without a process per file (a package here has up to 1000
# files); a large one through head and tr, since the shell takes seconds over a string of 30 MiB.
declare -A contents
make_files() {
  local folder=$1 spec path size char
  shift
  mkdir -p "$folder"
  for spec in "$@"; do
    IFS=: read -r path size char <<<"$spec"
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

# The files of each kind of package (char n) and of the old install it meets (char o), as
# "PATH:SIZE:CHAR" with SIZE in bytes.
package_files() {
  local kind=$1 char=$2 i
  case $kind in
    replace-8) for i in 0 1 2 3 4 5 6 7; do echo "f$i.bin:1048576:$char"; done ;;
    # A new file in the install's folder, and one that replaces its old file in sub/.
    new-and-replace-30)
      [ "$char" == o ] || echo "a.bin:31457280:$char"
      echo "sub/b.bin:31457280:$char" ;;
    # Small new files, beside one old file that stays.
    new-605)
      [ "$char" == o ] && { echo "old.txt:3:o"; return; }
      for ((i = 0; i < 605; i++)); do printf 's%03d.txt:1000:n\n' "$i"; done ;;
    # New files with names of 45 characters, and temporary names of 67 beside them.
    names-1000)
      [ "$char" == o ] && { echo "old.txt:3:o"; return; }
      for ((i = 0; i < 1000; i++)); do
        printf 'a-file-whose-name-fills-the-folder-%04d.txt:100:n\n' "$i"
      done ;;
  esac
}

# The package of these files, in this order. Stored, not deflated: the program then knows each
# file's size exactly, and the free spaces above are exact.
make_package() {
  local zip=$1 source=$2
  shift 2
  make_files "$source" "$@"
  (cd "$source" && printf '%s\n' "${@%%:*}" | zip -q -X -0 -@ "$zip")
}

# A line per folder, symbolic link (with its target) and file (with its bytes' hash, through a
# link) under FOLDER, sorted: two trees are alike when their manifests are. The ballast and the
# log's folder are left out.
manifest() {
  local skip=(\( -path './ballast*' -o -path ./data \) -prune -o)
  (cd "$1" && {
    find . "${skip[@]}" -type d -printf '%p dir\n'
    find . "${skip[@]}" -type l -printf '%p link %l\n'
    find . "${skip[@]}" ! -type d -print0 | xargs -0r sha256sum |
      sed -E 's/^([0-9a-f]+)  (.*)$/\2 \1/'
  } | LC_ALL=C sort)
}

# mount_drive FS: an empty file system of that kind at $drive, big enough for the old install,
# the package and the spare space. An overlay's lower layer is $scratch/lower, made before.
mount_drive() {
  local fs=$1 image=$images/$1.img
  case $fs in
    tmpfs) mount -t tmpfs -o size=64m vandrel-space "$drive" ;;
    overlay)
      mkdir -p "$scratch/upper"
      mount -t tmpfs -o size=64m vandrel-space-upper "$scratch/upper" &&
        mkdir "$scratch/upper/files" "$scratch/upper/work" &&
        mount -t overlay vandrel-space "$drive" -o "lowerdir=$scratch/lower" \
          -o "upperdir=$scratch/upper/files,workdir=$scratch/upper/work" ;;
    ext4 | xfs | btrfs)
      rm -f "$image"
      # mkfs.xfs makes nothing under 300 MB, mkfs.btrfs nothing under 109 MiB; btrfs's 256 MiB
      # hold the 91 MiB free beside its 60 MiB install.
      case $fs in
        # No blocks kept for root, who runs this test and so could use them: the free space is
        # what every user may take.
        ext4) truncate -s 64M "$image" && mkfs.ext4 -q -F -b 4096 -m 0 "$image" ;;
        xfs) truncate -s 300M "$image" && mkfs.xfs -q -f -m reflink=1 "$image" ;;
        btrfs) truncate -s 256M "$image" && mkfs.btrfs -q -f "$image" >/dev/null ;;
      esac >"$scratch/mkfs.txt" 2>&1 || fail "mkfs.$fs failed: $(cat "$scratch/mkfs.txt")"
      mount -o loop "$image" "$drive" ;;
  esac 2>"$scratch/mount.txt" && return
  echo "$name $room: SKIP, cannot mount $fs: $(head -n 1 "$scratch/mount.txt")"
  unmount_all
  return 77
}

# make_install FS KEEPER OLD-FILES...: the drive mounted with the old install at $drive/app,
# and what else holds its blocks.
make_install() {
  local fs=$1 keeper=$2 spec
  shift 2
  case $keeper in
    lower-layer)
      rm -rf "$scratch/lower"
      make_files "$scratch/lower/app" "$@"
      mount_drive "$fs"
      return ;;
    snapshot)
      mount_drive "$fs" || return
      btrfs -q subvolume create "$drive/app" >/dev/null || fail "cannot make a subvolume"
      make_files "$drive/app" "$@"
      btrfs -q subvolume snapshot -r "$drive/app" "$drive/app-snapshot" >/dev/null ||
        fail "cannot snapshot the install" ;;
    subvolume)
      mount_drive "$fs" || return
      mkdir "$drive/app"
      btrfs -q subvolume create "$drive/app/sub" >/dev/null || fail "cannot make a subvolume"
      make_files "$drive/app" "$@" ;;
    symlinks)
      mount_drive "$fs" || return
      make_files "$drive/store" "$@"
      mkdir "$drive/app"
      for spec in "$@"; do ln -s "../store/${spec%%:*}" "$drive/app/${spec%%:*}"; done ;;
    *)
      mount_drive "$fs" || return
      make_files "$drive/app" "$@" ;;
  esac
  case $keeper in
    hardlinked-backup) cp -al "$drive/app" "$drive/backup" ;;
    reflinked-copy) cp -a --reflink=always "$drive/app" "$drive/backup" ;;
  esac || fail "cannot make the $keeper"
}

free_bytes() { echo $(($(stat -f -c '%a * %S' "$drive"))); }

# Fills the drive so that BYTES stay free to the user. A file system may spend more or less
# than the ballast's size on it (ext4 its extent blocks, btrfs its chunks): the free space is
# read again and the ballast mended until it is exact.
leave_free() {
  local want=$1 available tries=0 last=
  while :; do
    sync -f "$drive"
    available=$(free_bytes)
    [ "$available" != "$want" ] && [ $((tries += 1)) -le 8 ] || break
    if [ "$available" -gt "$want" ]; then
      last=$drive/ballast$tries
      fallocate -l $((available - want)) "$last"
    else
      [ -n "$last" ] && truncate -s -$((want - available)) "$last"
    fi || fail "cannot fill the drive to $want bytes free"
  done
  [ "$available" == "$want" ] || fail "$available bytes free, $want wanted"
}

# The bytes of these files, each rounded up to UNIT.
data_bytes() {
  local unit=$1 spec size sum=0
  shift
  for spec in "$@"; do
    size=${spec#*:}
    size=${size%%:*}
    sum=$((sum + (size + unit - 1) / unit * unit))
  done
  echo "$sum"
}

# run_case NAME FS KEEPER KIND tight|spare TIGHT: one case on a fresh drive; prints its line and
# returns 1 when it failed, 77 when its file system cannot be mounted here.
run_case() {
  local name=$1 fs=$2 keeper=$3 kind=$4 room=$5 tight=$6 old new free data=$XDG_DATA_HOME
  local unit extra before expected after landed outcome verdict
  mapfile -t old < <(package_files "$kind" o)
  mapfile -t new < <(package_files "$kind" n)
  make_install "$fs" "$keeper" "${old[@]}" || return
  # The whole drive: the other names and copies of the old files too.
  before=$(manifest "$drive")
  rm -rf "$scratch/package" "$scratch/update.zip"
  make_package "$scratch/update.zip" "$scratch/package" "${new[@]}"
  # What the drive holds once the package has landed: its files in app/, and the rest as it was.
  manifest "$scratch/package" | sed 's|^\.|./app|' >"$scratch/package.txt"
  expected=$({
    cat "$scratch/package.txt"
    LC_ALL=C join -v1 <(echo "$before") <(cut -d' ' -f1 "$scratch/package.txt" | LC_ALL=C sort -u)
  } | LC_ALL=C sort -u)
  unit=$(stat -f -c %S "$drive")
  case $room:$tight in
    tight:data*)
      extra=${tight#data}
      [ -z "$extra" ] || extra=$(numfmt --from=iec "${extra#+}")
      free=$(($(data_bytes "$unit" "${new[@]}") + ${extra:-0})) ;;
    tight:whole@*) free=$(numfmt --from=iec "${tight#whole@}") ;;
    tight:*) free=$(numfmt --from=iec "$tight") ;;
    spare:*) free=$(($(data_bytes "$unit" "${new[@]}") * 5 / 4 + 16 * 1048576)) ;;
  esac
  free=$(((free + unit - 1) / unit * unit))
  [ "$keeper" != log-on-target ] || data=$drive/data
  leave_free "$free"
  rm -f "$log"
  XDG_DATA_HOME=$data "$helper" update "$scratch/update.zip" "$drive/app" 2>/dev/null ||
    fail "$name $room: exit status $?"
  after=$(manifest "$drive")
  # The package's files that hold their new bytes.
  landed=$(LC_ALL=C comm -12 <(grep -v ' dir$' "$scratch/package.txt") <(echo "$after") | wc -l)
  if [ "$after" == "$expected" ]; then
    outcome=whole
  elif [ "$after" == "$before" ]; then
    outcome=untouched
  else
    outcome=mixed
    # Whatever is neither old nor new: a temporary file, a folder.
    LC_ALL=C comm -13 <(echo "$before"$'\n'"$expected" | LC_ALL=C sort -u) <(echo "$after") |
      grep -q . && outcome+=" with leftovers"
  fi
  verdict=FAIL
  if [ "$outcome" == whole ] || [[ "$room $outcome" == "tight untouched" && $tight != whole@* ]]; then
    verdict=PASS
  fi
  echo "$name $room: $landed of ${#new[@]} new, $outcome, $verdict (free $free)"
  unmount_all
  [ "$verdict" == PASS ]
}

chosen=("$@")
failed=0 skipped=0 ran=0
for row in "${layouts[@]}"; do
  IFS='|' read -r name setup kind tight <<<"$row"
  read -r name <<<"$name"
  read -r fs keeper <<<"$setup"
  read -r kind <<<"$kind"
  tight=${tight// /}
  [ ${#chosen[@]} == 0 ] || [[ " ${chosen[*]} " == *" $name "* ]] || continue
  for room in tight spare; do
    run_case "$name" "$fs" "$keeper" "$kind" "$room" "$tight"
    case $? in
      0) ran=$((ran + 1)) ;;
      77) skipped=$((skipped + 1)) ;;
      *)
        failed=$((failed + 1))
        [ "${KEEP_GOING:-}" == 1 ] || fail "$name $room: the package did not land whole$(
          [ "$room" == spare ] || echo ", and the drive is not as it was")" ;;
    esac
  done
done
[ "$failed" == 0 ] || { echo "FAILED: $failed cases"; exit 1; }
[ "$ran" -gt 0 ] || skip "no layout could be mounted here"
echo "PASS ($ran cases; $skipped skipped)"
