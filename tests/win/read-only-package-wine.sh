#!/usr/bin/env bash
# A read-only single program, with the real Windows program under Wine, run by a user who is not
# root: CopyFileW gives the temporary copy the package's read-only attribute, and Windows refuses
# to open a read-only file for writing, so the copy could not be flushed and the update was
# dropped while the old program started. Wine refuses it too, but not to root (it opens the file
# with open(2), which root passes whatever the mode), so the test makes a user of its own and runs
# Wine as that user, in a prefix and a folder that the user owns. The new program must land, with
# the attributes and last-write time that CopyFileW gives it, the package must go, and no
# temporary file may stay. The target is then read-only, and the next read-only package must
# replace it all the same, as must a ZIP package whose entry has the read-only attribute when it
# is installed a second time: a read-only old file must not lock out every later update.
#   read-only-package-wine.sh HELPER.exe MARKER.exe
# Exits 77, skipped, where no such user can be made (the test is not run as root).
set -uo pipefail
helper=$1
marker=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/wine-lib.sh"
source "$here/../update/update-lib.sh"

user=vandrel-wine-test
if ! id -u "$user" >/dev/null 2>&1 &&
  ! useradd --system --no-create-home --shell /usr/sbin/nologin "$user" 2>/dev/null; then
  echo "SKIP: cannot make the user $user: the read-only package is not shown"
  exit 77
fi
[ "$(id -u "$user")" != 0 ] || fail "$user is root"

work=$(mktemp -d)
chown "$user:" "$work"
chmod 755 "$work"
as_user() {
  runuser -u "$user" -- env -i PATH="$PATH" HOME="$work/home" USER="$user" LOGNAME="$user" \
    WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="$WINEDLLOVERRIDES" \
    DISPLAY="$DISPLAY" "$@"
}
finish() {
  as_user wineserver -k 2>/dev/null
  wine_end
  rm -rf "$work"
}
wine_display
trap finish EXIT

# The user's home and prefix, made as the user: Wine refuses a prefix that another user owns.
as_user mkdir -p "$work/home" "$work/bin" "$work/single/target dir"
as_user wineboot -i >/dev/null 2>&1
as_user wineserver -w
[ -f "$work/prefix/system.reg" ] || fail "no prefix made as $user"
log="$work/prefix/drive_c/users/$user/AppData/Roaming/Tolvence/Vandrel/Vandrel.log"
as_user cp "$helper" "$work/bin/VandrelHelper.exe"

single="$work/single"
as_user cp "$marker" "$single/target dir/Vandrel.exe"
{ cat "$marker"; echo "new Vandrel.exe"; } | as_user tee "$single/new version.exe" >/dev/null
cp "$single/new version.exe" "$work/package copy"
# No write bit left: Wine reads that as FILE_ATTRIBUTE_READONLY.
as_user chmod a-w "$single/new version.exe"
as_user touch -d '2021-07-14 09:41:58' "$single/new version.exe"
package_time=$(stat -c %Y "$single/new version.exe")

windows_path() { printf 'Z:%s' "${1//\//\\}"; }
package_win=$(windows_path "$single/new version.exe")
target_win=$(windows_path "$single/target dir/Vandrel.exe")
(cd "$single" && as_user wine "$work/bin/VandrelHelper.exe" update "$package_win" "$target_win") ||
  fail "exit status $?"
expect_single_executable_log "$package_win" "$target_win"
cmp -s "$work/package copy" "$single/target dir/Vandrel.exe" || fail "the target was not replaced"
[ ! -e "$single/new version.exe" ] || fail "the package was not deleted"
wait_for_lines "$single/target dir/markers.txt" 1 || fail "the new program did not start"
[ "$(tr -d '\r' <"$single/target dir/markers.txt")" == "Vandrel.exe ran in $(windows_path "$single")" ] ||
  fail "the new program: $(cat "$single/target dir/markers.txt")"
# What CopyFileW gives the copy: the package's read-only attribute and last-write time.
mode=$(stat -c %A "$single/target dir/Vandrel.exe")
[[ "$mode" != *w* ]] || fail "the target is not read-only: $mode"
[ "$(stat -c %Y "$single/target dir/Vandrel.exe")" == "$package_time" ] ||
  fail "the target's last-write time is not the package's"
[ "$(ls -A "$single/target dir" | LC_ALL=C sort)" == "Vandrel.exe
markers.txt" ] || fail "left beside the target: $(ls -A "$single/target dir")"
# The next single-program update, over the read-only target that the first one left.
{ cat "$marker"; echo "newer Vandrel.exe"; } | as_user tee "$single/new version.exe" >/dev/null
cp "$single/new version.exe" "$work/package copy"
as_user chmod a-w "$single/new version.exe"
as_user rm -f "$single/target dir/markers.txt"
rm -f "$log"
(cd "$single" && as_user wine "$work/bin/VandrelHelper.exe" update "$package_win" "$target_win") ||
  fail "second run: exit status $?"
expect_single_executable_log "$package_win" "$target_win"
cmp -s "$work/package copy" "$single/target dir/Vandrel.exe" ||
  fail "the read-only target was not replaced by the next update"
[ ! -e "$single/new version.exe" ] || fail "second run: the package was not deleted"
wait_for_lines "$single/target dir/markers.txt" 1 || fail "second run: the new program did not start"
[[ "$(stat -c %A "$single/target dir/Vandrel.exe")" != *w* ]] || fail "the new target is not read-only"
[ "$(ls -A "$single/target dir" | LC_ALL=C sort)" == "Vandrel.exe
markers.txt" ] || fail "second run: left beside the target: $(ls -A "$single/target dir")"

# A ZIP package whose second entry has the read-only attribute, installed twice: the second time
# its old file is read-only.
zip_folder="$work/zip"
as_user mkdir -p "$zip_folder/app"
python3 - "$work/update.zip" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name, attributes in (("a.txt", 0x20), ("ro.txt", 0x21), ("c.txt", 0x20)):
        info = zipfile.ZipInfo(name, (2024, 5, 6, 7, 8, 10))
        info.create_system = 0  # MS-DOS: the low byte of the attributes is read
        info.external_attr = attributes
        z.writestr(info, "new " + name)
EOF
chown "$user:" "$work/update.zip"
zip_win=$(windows_path "$work/update.zip")
app_win=$(windows_path "$zip_folder/app")
# The second run is traced: Wine 8 has no FileRenameInfoEx (SetFileInformationByHandle refuses
# the class, 0x16, with ERROR_INVALID_PARAMETER), which replaces a read-only file as it is on
# Windows 10 1809 and later; the helper asks for it, and, refused, takes the attribute off for the
# move alone.
trace="$work/trace.txt"
for run in 1 2; do
  rm -f "$log"
  debug=-all
  [ "$run" == 1 ] || debug=+relay
  as_user WINEDEBUG=$debug wine "$work/bin/VandrelHelper.exe" update "$zip_win" "$app_win" \
    2>"$trace" || fail "ZIP run $run: exit status $?"
  expect_lines "$(log_lines | sed -n '/Relaunch was visited/,$p' | tail -n +2)" \
    "INFO: [Helper]Install ZIP package. From $zip_win To $app_win." \
    "INFO: [Helper]Open ZIP package. Found 3 Entries." \
    "INFO: [Helper]Extract the 0 Entry. Result: 1" \
    "INFO: [Helper]Extract the 1 Entry. Result: 1" \
    "INFO: [Helper]Extract the 2 Entry. Result: 1"
  [[ "$(stat -c %A "$zip_folder/app/ro.txt")" != *w* ]] || fail "ZIP run $run: ro.txt is not read-only"
  for name in a.txt ro.txt c.txt; do
    [ "$(cat "$zip_folder/app/$name")" == "new $name" ] || fail "ZIP run $run: $name is not new"
  done
  [ "$(ls -A "$zip_folder/app" | LC_ALL=C sort | tr '\n' ' ')" == "a.txt c.txt ro.txt " ] ||
    fail "ZIP run $run: the install holds $(ls -A "$zip_folder/app")"
done
grep -aqE 'SetFileInformationByHandle\([0-9a-f]+,00000016,' "$trace" ||
  fail "no rename with FileRenameInfoEx over the read-only file"
echo PASS
