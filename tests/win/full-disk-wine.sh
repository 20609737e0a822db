#!/usr/bin/env bash
# A full disk, with the real Windows program under Wine: a 1 MiB tmpfs mapped as a Wine drive.
# The single executable: the drive holds the old target, and the new program (3 MiB and more)
# does not fit. The copy fails, and the old target stays byte for byte, the package is kept, no
# temporary file is left, and the old target is started as it would be after any failed copy.
# A ZIP package that cannot fit over an old install on the drive stops before any file is
# touched, as a failed extraction stops ("Unknown Exception."): the old install byte for byte.
#   full-disk-wine.sh HELPER.exe MARKER.exe
# Needs to mount a tmpfs (root); exits 77, skipped, where it cannot.
set -uo pipefail
helper=$1
marker=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/wine-lib.sh"
source "$here/../update/update-lib.sh"
source "$here/../update/full-disk-package.sh"

work=$(mktemp -d)
drive="$work/drive"
mkdir -p "$drive"
if ! mount -t tmpfs -o size=1m vandrel-full-disk "$drive" 2>"$work/mount.txt"; then
  echo "SKIP: cannot mount a tmpfs to fill ($(cat "$work/mount.txt")): the full disk is not shown"
  rm -rf "$work"
  exit 77
fi
link=
finish() {
  wine_end
  [ -n "$link" ] && rm -f "$link"
  # A program started from the drive may still be ending.
  for _ in $(seq 50); do umount "$drive" 2>/dev/null && break; sleep 0.1; done
  mountpoint -q "$drive" && umount -l "$drive"
  rm -rf "$work"
}
trap finish EXIT
wine_begin
# wine_begin sets a trap of its own, which finish includes.
trap finish EXIT

# A drive letter of our own, free in the shared prefix: its link in dosdevices is the drive.
# Made after wine_begin, which makes the prefix on first use.
for letter in x w v u t s r q p; do
  [ -e "$WINEPREFIX/dosdevices/$letter:" ] || [ -L "$WINEPREFIX/dosdevices/$letter:" ] && continue
  link="$WINEPREFIX/dosdevices/$letter:"
  ln -s "$drive" "$link"
  break
done
[ -n "$link" ] || fail "no free drive letter in $WINEPREFIX/dosdevices"
target_win="${letter^^}:\\Vandrel.exe"

cp "$marker" "$drive/Vandrel.exe"
# The new version: the marker with 3 MiB after its image.
{ cat "$marker"; head -c 3M /dev/zero; } >"$work/new version.exe"
cp "$work/new version.exe" "$work/package copy"
free=$(df --output=avail -B1 "$drive" | tail -n 1)
[ "$free" -lt "$(stat -c %s "$work/new version.exe")" ] || fail "the drive has room for the package: $free bytes"

rm -f "$WINE_LOG"
package_win=$(printf 'Z:%s' "${work//\//\\}\\new version.exe")
(cd "$work" && run_wine "$helper" update "$package_win" "$target_win") || fail "exit status $?"
expect_single_executable_log "$package_win" "$target_win"
cmp -s "$marker" "$drive/Vandrel.exe" || fail "the old target changed"
cmp -s "$work/package copy" "$work/new version.exe" || fail "the package was not kept whole"
left=$(ls -A "$drive" | grep -v -x -e Vandrel.exe -e markers.txt)
[ -z "$left" ] || fail "left on the drive: $left"
wait_for_lines "$drive/markers.txt" 1 || fail "the old target did not start"
[ "$(tr -d '\r' <"$drive/markers.txt")" == "Vandrel.exe ran in Z:${work//\//\\}" ] ||
  fail "the old target: $(cat "$drive/markers.txt")"

rm -f "$drive/markers.txt"
make_full_disk_install "$drive/app"
make_full_disk_package "$work/update.zip"
rm -f "$WINE_LOG"
zip_win=$(printf 'Z:%s' "${work//\//\\}\\update.zip")
(cd "$work" && run_wine "$helper" update "$zip_win" "${letter^^}:\\app") || fail "exit status $?"
expect_lines "$(log_lines | sed -n '/Relaunch was visited/,$p' | tail -n +2)" \
  "INFO: [Helper]Install ZIP package. From $zip_win To ${letter^^}:\\app." \
  "INFO: [Helper]Open ZIP package. Found 4 Entries." \
  "ERROR: [Helper]Unknown Exception."
expect_old_install "$drive/app"
echo PASS
