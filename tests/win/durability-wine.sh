#!/usr/bin/env bash
# What the real Windows program flushes under Wine, decided for the volume that each file lands
# on, from Wine's relay trace. The log lies on C:, and so does the target folder; but the
# target's "data" folder leads to another drive, X:, as a junction would (Wine shows a Unix
# symbolic link as a plain folder), and X: has C:'s volume serial number, as a cloned disk would
# (Wine reads a drive's serial number from its .windows-serial file).
#   - A file on C: is written out and moved without MOVEFILE_WRITE_THROUGH: the log's flush
#     carries it.
#   - A file on X: is flushed and moved with MOVEFILE_WRITE_THROUGH (9 with
#     MOVEFILE_REPLACE_EXISTING), and its folder flushed: the log's flush carries nothing of
#     another volume's, however the folder is reached and whatever serial number it has.
#   - A folder made on X: has its parent flushed (the parent's handle, opened for writing, then
#     FlushFileBuffers) after CreateDirectoryW and before any file in it is moved into place, and
#     so before its log line.
#   durability-wine.sh HELPER.exe
set -uo pipefail
helper=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/wine-lib.sh"
source "$here/../update/update-lib.sh"

work=$(mktemp -d)
target_root=
link=
finish() {
  wine_end
  # The drive goes once no mount manager knows it any more.
  wineserver -w
  [ -n "$link" ] && rm -f "$link"
  [ -n "$target_root" ] && rm -rf "$target_root"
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
drive="$work/drive"
mkdir -p "$drive/data/sub"
echo "$serial" >"$drive/.windows-serial"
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

# The target on C:, its data folder a link to the new drive.
target_root=$(mktemp -d "$WINEPREFIX/drive_c/vandrel-durability-XXXXXX")
target="$target_root/target"
mkdir -p "$target"
ln -s "$drive/data" "$target/data"
target_win="C:\\$(basename "$target_root")\\target"

mkdir -p "$work/package/data/sub/newer" "$work/package/new"
echo a >"$work/package/a.txt"
echo b >"$work/package/data/sub/b.txt"
echo c >"$work/package/new/c.txt"
echo d >"$work/package/data/sub/newer/d.txt"
(cd "$work/package" && zip -q -D "$work/update.zip" a.txt data/sub/b.txt new/c.txt data/sub/newer/d.txt) ||
  fail "zip"
package_win=$(printf 'Z:%s' "${work//\//\\}\\update.zip")

rm -f "$WINE_LOG"
WINEDEBUG=+relay run_wine "$helper" update "$package_win" "$target_win" 2>"$work/relay.txt" ||
  fail "exit status $?"
for entry in a.txt data/sub/b.txt new/c.txt data/sub/newer/d.txt; do
  [ "$(cat "$target/$entry")" == "$(cat "$work/package/$entry")" ] || fail "$entry did not land"
done
[ "$(cat "$drive/data/sub/newer/d.txt")" == d ] || fail "d.txt is not on $drive_win"
[ "$(log_lines | grep -c 'Extract the .* Entry. Result: 1')" == 4 ] || fail "not every entry logged"

# An entry's path in the extended-length form under the target, as the helper passes it; the
# relay trace writes a wide string as L"..." with every backslash doubled.
extended() { printf '%s' '\\?\'"$target_win\\$1"; }
relay_path() { extended "$1" | sed -e 's/\\/\\\\/g'; }

# Each entry's move: the flags of the MoveFileExW that gives it its name.
for expected in "a.txt 00000001" "new\\c.txt 00000001" "data\\sub\\b.txt 00000009" \
  "data\\sub\\newer\\d.txt 00000009"; do
  entry=${expected% *}
  final=$(relay_path "$entry")
  flags=$(grep -a -F ":Call KERNEL32.MoveFileExW(" "$work/relay.txt" | grep -a -F " L\"$final\"," |
    sed -n 's/.*,\([0-9a-f]\{8\}\)) ret=.*/\1/p')
  echo "$entry: MoveFileExW flags $flags"
  [ "$flags" == "${expected##* }" ] || fail "$entry moved with flags '$flags', not ${expected##* }"
done

# The folder made on X:: CreateDirectoryW, then its parent opened for writing as a folder and
# that handle flushed, then d.txt moved in.
steps=$(new_folder_steps "$work/relay.txt" "$(extended 'data\sub\newer')" \
  "$(extended 'data\sub\newer\d.txt')" | tr '\n' ' ')
echo "the new folder on $drive_win: $steps"
[ "$steps" == "CreateDirectoryW CreateFileW(parent) FlushFileBuffers(parent) MoveFileExW(file) " ] ||
  fail "the new folder's parent: $steps"
echo PASS
