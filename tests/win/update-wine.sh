#!/usr/bin/env bash
# The update command of the real Windows program under Wine and Xvfb: a ZIP package whose
# PostScript.bat runs in Wine's cmd and whose RepairTool.exe is one of ours, paths with blanks,
# the single-executable branch, a package that is no ZIP archive; the progress dialog checked
# and pushed by our probe, and a screenshot of it.
#   update-wine.sh HELPER.exe TOOLS_FOLDER SCREENSHOT.png
# TOOLS_FOLDER holds vandrel_dialog_probe.exe and vandrel_marker.exe.
set -uo pipefail
helper=$1
tools=$2
screenshot=$3
here=$(cd "$(dirname "$0")" && pwd)
# A prefix of our own: its windows are decorated by Wine itself, so that the screenshot shows
# the title bar although Xvfb has no window manager.
export WINEPREFIX=${UPDATE_WINEPREFIX:-$(dirname "$screenshot")/wineprefix}
source "$here/wine-lib.sh"
wine_begin
run_wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null 2>&1

caption="Vandrel - Check for Update"
work=$(mktemp -d)
trap 'wine_end; rm -rf "$work"' EXIT
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
# The relay trace writes a wide string as L"..." with \ and " escaped by a backslash.
relay_string() { printf 'L"%s"' "$(sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' <<<"$1")"; }

source "$here/../update/update-lib.sh"

# --- A ZIP package, paths with blanks: extraction, the batch waited for, then the repair tool.
# The batch starts Slow.exe, which holds it until the probe is done with the dialog: time for
# the probe, and a way to see that the repair tool starts only after the batch has ended.
package_root="$work/package contents"
mkdir -p "$package_root/Temp" "$package_root/Sub Folder"
cp "$tools/vandrel_marker.exe" "$package_root/RepairTool.exe"
cp "$tools/vandrel_marker.exe" "$package_root/Slow.exe"
echo "nested" >"$package_root/Sub Folder/file.txt"
printf '@echo off\r\n"%%~dp0..\\Slow.exe" --until "%%~dp0..\\release"\r\necho PostScript.bat ran in %%CD%%>>"%%~dp0..\\markers.txt"\r\n' \
  >"$package_root/Temp/PostScript.bat"
mkdir -p "$work/update files"
(cd "$package_root" && zip -qr "$work/update files/Vandrel Update.zip" .) || fail "zip"
target="$work/Vandrel Drive"
source_win=$(windows_path "$work/update files/Vandrel Update.zip")
target_win=$(windows_path "$target")

rm -f "$WINE_LOG"
run_wine "$helper" update "$source_win" "$target_win" &
helper_pid=$!
run_wine "$tools/vandrel_dialog_probe.exe" "$caption" 60000 >"$work/probe.txt" &
probe_pid=$!
for _ in $(seq 300); do
  grep -q "^rect:" "$work/probe.txt" 2>/dev/null && break
  sleep 0.1
done
sleep 0.5
# The dialog's frame, cut out of the whole screen.
read -r _ x y w h < <(grep "^rect:" "$work/probe.txt")
mkdir -p "$(dirname "$screenshot")"
import -window root -crop "${w}x${h}+${x}+${y}" +repage "$screenshot" || fail "no screenshot"
for _ in $(seq 600); do
  grep -q "stays after Enter" "$work/probe.txt" 2>/dev/null && break
  sleep 0.1
done
touch "$target/release"
wait "$probe_pid"
probe_status=$?
cat "$work/probe.txt"
[ "$probe_status" == 0 ] || fail "the dialog probe found faults"
wait "$helper_pid" || fail "exit status $?"

wait_for_lines "$target/markers.txt" 3 || fail "markers: $(cat "$target/markers.txt" 2>/dev/null)"
expected_markers="Slow.exe ran in $target_win
PostScript.bat ran in $target_win
RepairTool.exe ran in $target_win"
[ "$(tr -d '\r' <"$target/markers.txt")" == "$expected_markers" ] ||
  fail "markers differ: $(cat "$target/markers.txt")"
[ -f "$target/Sub Folder/file.txt" ] || fail "nested file not extracted"
rm -f "$target/release"
[ ! -e "$target/Temp/PostScript.bat" ] || fail "the batch file was not deleted"
[ -f "$work/update files/Vandrel Update.zip" ] || fail "the ZIP package is kept"
lines=$(log_lines)
tail=$(sed -n '/Relaunch was visited/,$p' <<<"$lines")
entries=$(grep -c "Extract the .* Entry. Result: 1" <<<"$tail")
[ "$entries" -ge 5 ] || fail "expected every entry extracted: $tail"
grep -qxF "INFO: [Helper]Install ZIP package. From $source_win To $target_win." <<<"$tail" ||
  fail "no install line"
[ "$(tail -n 2 <<<"$tail")" == "INFO: [Helper]Execute PostScript.bat.
INFO: [Helper]Open RepairTool.exe." ] || fail "post-install lines: $tail"

# --- A single executable replaces its target and is started, in the helper's own directory.
# The relay trace shows how: copied to a temporary file beside the target, so that a copy cut
# short leaves the old target whole, then moved over the target.
single="$work/single"
mkdir -p "$single/target dir"
cp "$tools/vandrel_marker.exe" "$single/new version.exe"
echo "old" >"$single/target dir/Vandrel.exe"
rm -f "$WINE_LOG"
(cd "$single" && WINEDEBUG=+relay run_wine "$helper" update "$(windows_path "$single/new version.exe")" \
  "$(windows_path "$single/target dir/Vandrel.exe")" 2>"$work/single-relay.txt") || fail "exit status $?"
cmp -s "$tools/vandrel_marker.exe" "$single/target dir/Vandrel.exe" || fail "target not replaced"
[ ! -e "$single/new version.exe" ] || fail "the package was not deleted"
wait_for_lines "$single/target dir/markers.txt" 1 || fail "the new program did not start"
[ "$(tr -d '\r' <"$single/target dir/markers.txt")" == "Vandrel.exe ran in $(windows_path "$single")" ] ||
  fail "started elsewhere: $(cat "$single/target dir/markers.txt")"
expect_single_executable_log "$(windows_path "$single/new version.exe")" \
  "$(windows_path "$single/target dir/Vandrel.exe")"
[ "$(ls -A "$single/target dir" | LC_ALL=C sort)" == "Vandrel.exe
markers.txt" ] || fail "left beside the target: $(ls -A "$single/target dir")"
# The calls on the package, the target and the temporary file, in their order: CopyFileW(package,
# temporary, fail if it exists); the temporary file opened again and flushed, so that the copy is
# on the disk before anything is moved; MoveFileExW(temporary, target, MOVEFILE_REPLACE_EXISTING |
# MOVEFILE_WRITE_THROUGH) and the target's folder flushed (Wine renames without a flush), so that
# the move is on the disk before the package goes; then the package deleted. Buffers' addresses
# and handles are dropped.
package_relay=$(relay_string "$(windows_path "$single/new version.exe")")
target_relay=$(relay_string "$(windows_path "$single/target dir/Vandrel.exe")")
temporary=$(grep -a -m1 -F "CopyFileW(" "$work/single-relay.txt" | grep -aF " $package_relay," |
  grep -a -o -E '\.Vandrel\.exe\.[0-9a-f]{16}\.tmp"' | tr -d '"')
[ -n "$temporary" ] || fail "no CopyFileW from the package to .Vandrel.exe.<16 hex digits>.tmp"
temporary_relay=$(relay_string "$(windows_path "$single/target dir/$temporary")")
folder_relay=$(relay_string "$(windows_path "$single/target dir")\\")
single_calls=$(grep -a -E '^[0-9a-f]+:Call KERNEL32\.(CopyFileW|CreateFileW|FlushFileBuffers|MoveFileExW|DeleteFileW)\(' "$work/single-relay.txt" |
  PACKAGE="$package_relay" TEMPORARY="$temporary_relay" FOLDER="$folder_relay" awk '
    { sub(/^[0-9a-f]+:Call KERNEL32\./, ""); sub(/ ret=[0-9a-f]+$/, ""); gsub(/[0-9a-f]+ L"/, "L\"") }
    index($0, "CopyFileW(" ENVIRON["PACKAGE"] ",") == 1 { on = 1 }
    on && /^FlushFileBuffers\(/ { $0 = "FlushFileBuffers(handle)" }
    on && index($0, "CreateFileW(" ENVIRON["TEMPORARY"] ",") == 1 { $0 = "CreateFileW(" ENVIRON["TEMPORARY"] ",...)" }
    on && index($0, "CreateFileW(" ENVIRON["FOLDER"] ",") == 1 { $0 = "CreateFileW(" ENVIRON["FOLDER"] ",...)" }
    on { print }
    index($0, "DeleteFileW(" ENVIRON["PACKAGE"] ")") == 1 { on = 0 }')
expect_lines "$single_calls" \
  "CopyFileW($package_relay,$temporary_relay,00000001)" \
  "CreateFileW($temporary_relay,...)" \
  "FlushFileBuffers(handle)" \
  "MoveFileExW($temporary_relay,$target_relay,00000009)" \
  "CreateFileW($folder_relay,...)" \
  "FlushFileBuffers(handle)" \
  "DeleteFileW($package_relay)"

# The main application may name the target with slashes, or relative to the current
# directory: the temporary file still lies beside the target, and the copy lands.
for form in slashes relative; do
  mkdir -p "$single/$form"
  cp "$tools/vandrel_marker.exe" "$single/$form/new.exe"
  echo "old" >"$single/$form/Vandrel.exe"
  rm -f "$WINE_LOG"
  if [ "$form" == slashes ]; then
    (cd "$single" && run_wine "$helper" update "$(windows_path "$single/$form/new.exe")" \
      "Z:$single/$form/Vandrel.exe") || fail "exit status $?"
  else
    (cd "$single/$form" && run_wine "$helper" update new.exe Vandrel.exe) || fail "exit status $?"
  fi
  cmp -s "$tools/vandrel_marker.exe" "$single/$form/Vandrel.exe" || fail "$form: target not replaced"
  [ ! -e "$single/$form/new.exe" ] || fail "$form: the package was not deleted"
  wait_for_lines "$single/$form/markers.txt" 1 || fail "$form: the new program did not start"
  [ "$(ls -A "$single/$form" | LC_ALL=C sort)" == "Vandrel.exe
markers.txt" ] || fail "$form: left beside the target: $(ls -A "$single/$form")"
done

# --- PACKAGE and TARGET one file under other spellings (another letter case, Wine's short 8.3
# name of it): the program is neither copied nor deleted, and it is started. Compared by name,
# the copy replaced the target and then the package was deleted: the program was gone.
same="$single/same program"
mkdir -p "$same"
cp "$tools/vandrel_marker.exe" "$same/Vandrel Program.exe"
program_win=$(windows_path "$same/Vandrel Program.exe")
short_win=$(run_wine "$WINEPREFIX/drive_c/windows/system32/winepath.exe" -s "$program_win" 2>/dev/null | tr -d '\r')
[[ -n "$short_win" && "$short_win" != "$program_win" ]] || fail "Wine gave no short name: $short_win"
same_cases=(
  "$program_win|$program_win"
  "${program_win^^}|$program_win"
  "$program_win|${program_win,,}"
  "$short_win|$program_win"
)
started=0
for row in "${same_cases[@]}"; do
  IFS='|' read -r from to <<<"$row"
  rm -f "$WINE_LOG"
  run_wine "$helper" update "$from" "$to" || fail "exit status $?"
  started=$((started + 1))
  wait_for_lines "$same/markers.txt" "$started" || fail "not started: update $from $to"
  cmp -s "$tools/vandrel_marker.exe" "$same/Vandrel Program.exe" || fail "the program is gone: update $from $to"
  expect_single_executable_log "$from" "$to"
  [ "$(ls -A "$same" | LC_ALL=C sort)" == "Vandrel Program.exe
markers.txt" ] || fail "left beside the program: $(ls -A "$same")"
done

# --- A text file named .zip: cause 18 with the package's path; the dialog ends all the same.
echo "not an archive" >"$work/notes.zip"
rm -f "$WINE_LOG"
run_wine "$helper" update "$(windows_path "$work/notes.zip")" "$(windows_path "$work/out")" ||
  fail "exit status $?"
[ "$(log_lines | tail -n 1)" == "ERROR: [Helper]CZipException. Code: 18. File: $(windows_path "$work/notes.zip")" ] ||
  fail "no code 18 line"

# --- The calls behind what the probe cannot see across processes under Wine (the icons) and
# the exact command lines of the started programs, from Wine's relay trace.
relay_root="$work/relay target"
mkdir -p "$relay_root/Temp"
printf '@echo off\r\n' >"$relay_root/Temp/PostScript.bat"
# An install tree deeper than MAX_PATH, as an application's modules nest.
deep="resources/app/node_modules"
for part in alpha bravo charlie delta echo foxtrot; do deep="$deep/$part-$(printf '%040d' 0)"; done
mkdir -p "$relay_root/$deep"
echo "deep" >"$relay_root/$deep/index.js"
cp "$tools/vandrel_marker.exe" "$relay_root/RepairTool.exe"
(cd "$relay_root" && zip -qr "$work/relay.zip" .)
relay_target_win=$(windows_path "$work/relay installed")
WINEDEBUG=+relay run_wine "$helper" update "$(windows_path "$work/relay.zip")" "$relay_target_win" \
  2>"$work/relay.txt" || fail "exit status $?"
relay_has() { grep -qF -- "$1" "$work/relay.txt" || fail "relay trace lacks: $1"; }
relay_has 'Call user32.LoadIconW(140000000,00000066)'
grep -q 'Call user32.SendMessageW([0-9a-f]*,00000080,00000001,' "$work/relay.txt" || fail "no big icon"
grep -q 'Call user32.SendMessageW([0-9a-f]*,00000080,00000000,' "$work/relay.txt" || fail "no small icon"
grep -q 'Call user32.SendMessageW([0-9a-f]*,0000040a,00000001,00000032)' "$work/relay.txt" ||
  fail "no PBM_SETMARQUEE (1, 50)"
# Both with no inherited handles, no creation flags, the helper's environment and directory.
# Arguments after the fourth are read from the stack as 64 bits, so the two 32-bit ones (the
# inheritance flag and the creation flags) may show junk in their upper half.
no_extras=',00000000,00000000,[0-9a-f]*00000000,[0-9a-f]*00000000,00000000,00000000,'
relay_started() {
  local line
  line=$(grep -aF -m1 -- "$1" "$work/relay.txt")
  [[ -n "$line" && "${line#*"$1"}" =~ ^$no_extras ]] || fail "relay trace lacks: $1$no_extras"
}
cmd='C:\windows\system32\cmd.exe'
relay_has " $(relay_string "$cmd"),"
# The batch is named relative to the target, the current directory: the target's name never
# reaches cmd's command line.
relay_started "$(relay_string "\"$cmd\" /s /c \"\"Temp\\PostScript.bat\"\"")"
relay_has " $(relay_string "$relay_target_win\\RepairTool.exe"),"
relay_started "$(relay_string "\"$relay_target_win\\RepairTool.exe\"")"
# Each entry's bytes reach the disk before its move: the handle of its temporary file is written
# out (NtFlushBuffersFileEx) or flushed (FlushFileBuffers) after its last write and before the
# MoveFileExW that gives it its name. Shown for RepairTool.exe.
entry_steps=$(awk '
  /:Call KERNEL32\.CreateFileW\(.*\\\\\.RepairTool\.exe\.[0-9a-f]+\.tmp"/ { opening = 1; next }
  opening && /:Ret  KERNEL32\.CreateFileW\(\) retval=/ {
    handle = $0; sub(/.*retval=/, "", handle); sub(/ .*/, "", handle); opening = 0; next
  }
  handle != "" && /:Call (KERNEL32\.WriteFile|ntdll\.NtFlushBuffersFileEx|KERNEL32\.FlushFileBuffers|KERNEL32\.CloseHandle)\(/ &&
    index($0, "(" handle) {
    call = $0; sub(/^[0-9a-f]+:Call [A-Za-z0-9]+\./, "", call); sub(/\(.*/, "", call); print call
  }
  handle != "" && /:Call KERNEL32\.MoveFileExW\(.*\\\\\.RepairTool\.exe\.[0-9a-f]+\.tmp"/ { print "MoveFileExW"; exit }
' "$work/relay.txt" | uniq | tr '\n' ' ')
[[ "$entry_steps" =~ ^WriteFile\ (NtFlushBuffersFileEx|FlushFileBuffers)\ CloseHandle\ MoveFileExW\ $ ]] ||
  fail "RepairTool.exe's temporary file: $entry_steps"
echo "entry steps: $entry_steps"

# The log lies on C: and the target on Z:, another volume, so each file is flushed on its own,
# and each folder that the helper makes has its parent flushed after CreateDirectoryW and before
# a file in it is moved into place (and so before the file's log line). Shown for Temp.
steps=$(new_folder_steps "$work/relay.txt" "\\\\?\\$relay_target_win\\Temp" \
  "\\\\?\\$relay_target_win\\Temp\\PostScript.bat" | tr '\n' ' ')
[ "$steps" == "CreateDirectoryW CreateFileW(parent) FlushFileBuffers(parent) MoveFileExW(file) " ] ||
  fail "the new folder Temp: $steps"
echo "new folder steps: $steps"

# The deep file landed, moved from its temporary file to its name in the extended-length form
# that reaches past MAX_PATH on Windows (Wine has no such limit, so only the trace can show it).
# The trace cuts a long string short ("...), so the start of the path is what it shows.
[ "$(cat "$work/relay installed/$deep/index.js")" == "deep" ] || fail "the deep file did not land"
deep_win="$relay_target_win\\${deep//\//\\}\\index.js"
[ "${#deep_win}" -gt 300 ] || fail "the deep path is only ${#deep_win} characters"
deep_start=$(relay_string "\\\\?\\${deep_win:0:120}")
grep -qF -- " ${deep_start%\"}" <<<"$(grep -a '\.MoveFileExW(' "$work/relay.txt")" ||
  fail "no move to the extended-length form of the deep path: ${deep_start%\"}"

echo "PASS"
