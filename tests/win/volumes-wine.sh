#!/usr/bin/env bash
# Volumes told apart under Wine, with the real Windows program. The log lies on C:, and so does
# the target's name; but the target leads to a folder on another drive, X:, as a junction at its
# name would (Wine shows a Unix symbolic link as a plain folder; a link inside the target that
# leads out of it is passed over, so the link is the target itself), and X: has C:'s volume serial
# number, as a cloned disk would (Wine reads a drive's serial number from its .windows-serial
# file). X: is a 4 MiB tmpfs: room for a few small files beside the space check's margin of 1 MiB.
#   - A package that does not fit on X: stops before any file is touched, as a full disk stops an
#     extraction: the space check counts X:'s free space for it, not C:'s, however the folder is
#     reached and whatever serial number the drive has. Taken for C:, the package would start,
#     replace a.txt, and fail half way.
#   - Wine names every drive's file system "NTFS", so no flush of the log is trusted under Wine:
#     every file is flushed and moved with MOVEFILE_WRITE_THROUGH (9 with
#     MOVEFILE_REPLACE_EXISTING), and a folder made on X: has its parent
#     flushed before a file in it is moved into place (the relay trace).
#   volumes-wine.sh HELPER.exe
# Needs to mount a tmpfs (root); exits 77, skipped, where it cannot.
set -uo pipefail
helper=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/wine-lib.sh"
source "$here/../update/update-lib.sh"

work=$(mktemp -d)
drive="$work/drive"
mkdir -p "$drive"
if ! mount -t tmpfs -o size=4m vandrel-volumes "$drive" 2>"$work/mount.txt"; then
  echo "SKIP: cannot mount a tmpfs ($(cat "$work/mount.txt")): the volumes are not shown"
  rm -rf "$work"
  exit 77
fi
target_root=
link=
finish() {
  wine_end
  # The drive goes once no mount manager knows it any more.
  wineserver -w
  [ -n "$link" ] && rm -f "$link"
  [ -n "$target_root" ] && rm -rf "$target_root"
  for _ in $(seq 50); do umount "$drive" 2>/dev/null && break; sleep 0.1; done
  mountpoint -q "$drive" && umount -l "$drive"
  rm -rf "$work"
}
trap finish EXIT
wine_begin
trap finish EXIT

# A drive letter of our own, free in the shared prefix: its link in dosdevices is the drive,
# which has C:'s serial number ("Volume Serial Number is 4300-0000"). Wine's mount manager reads
# the drives, and their serial numbers, when it starts: the wineserver of the runs before ends
# first, so that the next run's knows the new drive (else the drive has no serial number and no
# GUID path at all, and tells nothing).
serial=$(run_wine cmd /c vol c: 2>/dev/null | tr -d '\r' | sed -n 's/.*Serial Number is \([0-9A-Fa-f]\{4\}\)-\([0-9A-Fa-f]\{4\}\).*/\1\2/p')
[ -n "$serial" ] || fail "no serial number for C:"
echo "$serial" >"$drive/.windows-serial"
mkdir -p "$drive/data/sub"
for letter in x w v u t s r q p; do
  [ -e "$WINEPREFIX/dosdevices/$letter:" ] || [ -L "$WINEPREFIX/dosdevices/$letter:" ] && continue
  link="$WINEPREFIX/dosdevices/$letter:"
  ln -s "$drive" "$link"
  break
done
[ -n "$link" ] || fail "no free drive letter in $WINEPREFIX/dosdevices"
drive_win="${letter^^}:"
wineserver -w
[ "$(run_wine cmd /c vol "$drive_win" 2>/dev/null | tr -d '\r' | grep -o 'Serial Number is .*')" == \
  "Serial Number is ${serial:0:4}-${serial:4:4}" ] || fail "$drive_win did not take C:'s serial number"

# The target named on C:, a link to a folder of the new drive.
target_root=$(mktemp -d "$WINEPREFIX/drive_c/vandrel-volumes-XXXXXX")
target="$target_root/target"
ln -s "$drive/data" "$target"
target_win="C:\\$(basename "$target_root")\\target"

# zip_package NAME FILE...: the files under $work/NAME, zipped in that order without folder
# entries, as $work/NAME.zip; its Windows path in $package_win.
zip_package() {
  local name=$1
  shift
  (cd "$work/$name" && zip -q -D "$work/$name.zip" "$@") || fail "zip $name"
  package_win=$(printf 'Z:%s' "${work//\//\\}\\$name.zip")
}

# --- The space check: 6 MiB on a drive of 4 MiB.
echo "old a" >"$target/a.txt"
echo "old model" >"$drive/data/model.bin"
mkdir -p "$work/big"
echo "new a" >"$work/big/a.txt"
head -c 6M /dev/urandom >"$work/big/model.bin"
zip_package big a.txt model.bin
rm -f "$WINE_LOG"
run_wine "$helper" update "$package_win" "$target_win" || fail "exit status $?"
expect_lines "$(log_lines | sed -n '/Relaunch was visited/,$p' | tail -n +2)" \
  "INFO: [Helper]Install ZIP package. From $package_win To $target_win." \
  "INFO: [Helper]Open ZIP package. Found 2 Entries." \
  "ERROR: [Helper]Unknown Exception."
[ "$(cat "$target/a.txt")" == "old a" ] || fail "a.txt was replaced"
[ "$(cat "$drive/data/model.bin")" == "old model" ] || fail "model.bin was replaced"
[ "$(ls -A "$drive/data" | LC_ALL=C sort)" == "a.txt
model.bin
sub" ] || fail "left on $drive_win: $(ls -A "$drive/data")"

# --- What is flushed: every file, and every move written through.
mkdir -p "$work/small/sub/newer" "$work/small/new"
echo a >"$work/small/a.txt"
echo b >"$work/small/sub/b.txt"
echo c >"$work/small/new/c.txt"
echo d >"$work/small/sub/newer/d.txt"
zip_package small a.txt sub/b.txt new/c.txt sub/newer/d.txt
rm -f "$WINE_LOG"
WINEDEBUG=+relay run_wine "$helper" update "$package_win" "$target_win" 2>"$work/relay.txt" ||
  fail "exit status $?"
for entry in a.txt sub/b.txt new/c.txt sub/newer/d.txt; do
  [ "$(cat "$target/$entry")" == "$(cat "$work/small/$entry")" ] || fail "$entry did not land"
done
[ "$(cat "$drive/data/sub/newer/d.txt")" == d ] || fail "d.txt is not on $drive_win"
[ "$(log_lines | grep -c 'Extract the .* Entry. Result: 1')" == 4 ] || fail "not every entry logged"
# The final name and flags of each move of one of the helper's temporary files.
moves=$(grep -a -F ":Call KERNEL32.MoveFileExW(" "$work/relay.txt" | grep -a -F '.tmp",' |
  sed -n 's/.*\\\\\([^\\]*\)",\([0-9a-f]\{8\}\)) ret=.*/\1 \2/p' | LC_ALL=C sort)
expect_lines "$moves" "a.txt 00000009" "b.txt 00000009" "c.txt 00000009" "d.txt 00000009"
# The folder made on X:: CreateDirectoryW, then its parent opened for writing as a folder and that
# handle flushed, then d.txt moved in.
extended() { printf '%s' '\\?\'"$target_win\\$1"; }
steps=$(new_folder_steps "$work/relay.txt" "$(extended 'sub\newer')" \
  "$(extended 'sub\newer\d.txt')" | tr '\n' ' ')
[ "$steps" == "CreateDirectoryW CreateFileW(parent) FlushFileBuffers(parent) MoveFileExW(file) " ] ||
  fail "the new folder on $drive_win: $steps"
echo PASS
