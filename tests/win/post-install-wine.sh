#!/usr/bin/env bash
# The post-install steps of the real Windows program under Wine where TARGET or the caller's
# environment could lead the command interpreter astray: TARGET names that cmd would expand or
# split (%OS%, ^, &, !, blanks), a caller whose ComSpec is a bare "cmd.exe" while the package
# put a cmd.exe of its own into TARGET, a TARGET relative to the helper's directory, an empty
# TARGET, and steps that another user could have put into TARGET. The package's own batch must
# run, and what was planted must not. Last, a FIFO as the package.
#   post-install-wine.sh HELPER.exe MARKER.exe
set -uo pipefail
helper=$1
marker=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/wine-lib.sh"
source "$here/../update/update-lib.sh"
wine_begin
work=$(mktemp -d)
trap 'wine_end; rm -rf "$work"' EXIT
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# The package: a batch that leaves a line in the current directory (TARGET), and the repair tool.
mkdir -p "$work/package/Temp"
printf '@echo off\r\necho PostScript.bat ran>>markers.txt\r\n' >"$work/package/Temp/PostScript.bat"
cp "$marker" "$work/package/RepairTool.exe"
(cd "$work/package" && zip -qr "$work/package.zip" .) || fail "zip"
package_win=$(windows_path "$work/package.zip")

# Every case runs, and each one's faults are told: a fault in one says little about the others.
faults=0
fault() {
  echo "FAIL: $*" >&2
  faults=$((faults + 1))
}

# expect_markers TARGET TARGET_WIN NAME: the batch ran, then the repair tool, in TARGET.
expect_markers() {
  local target=$1 target_win=$2 name=$3
  wait_for_lines "$target/markers.txt" 2
  sleep 0.5
  [ "$(tr -d '\r' 2>/dev/null <"$target/markers.txt")" == "PostScript.bat ran
RepairTool.exe ran in $target_win" ] ||
    fault "$name: markers differ: $(cat "$target/markers.txt" 2>/dev/null | tr -d '\r' | tr '\n' '|')"
  [ ! -e "$target/Temp/PostScript.bat" ] || fault "$name: the batch file was left behind"
}

# --- TARGET names that the command interpreter must never parse. Beside each lies the folder
# that cmd's expansion of the name would lead to, with a batch of its own planted there.
names=("t%OS%x" "Vandrel 100%OS% Drive" "a^b & c!d" "x!OS!y (1)" "%OS%^&!")
for name in "${names[@]}"; do
  parent="$work/names/$RANDOM"
  target="$parent/$name"
  planted="$parent/${name//%OS%/Windows_NT}"
  mkdir -p "$target" "$planted/Temp"
  printf '@echo off\r\necho planted batch ran>>"%s\\planted.txt"\r\n' "$(windows_path "$parent")" \
    >"$planted/Temp/PostScript.bat"
  rm -f "$WINE_LOG"
  run_wine "$helper" update "$package_win" "$(windows_path "$target")" || fault "$name: exit status $?"
  expect_markers "$target" "$(windows_path "$target")" "$name"
  [ ! -e "$parent/planted.txt" ] || fault "$name: the planted batch ran"
  log_has -xF "INFO: [Helper]Install ZIP package. From $package_win To $(windows_path "$target")." ||
    fault "$name: the log does not show TARGET as given"
done

# --- A caller whose ComSpec is "cmd.exe", relative: the package's cmd.exe in TARGET (a marker
# program, which would leave "cmd.exe ran" in TARGET's markers) must not run the batch.
target="$work/comspec/Vandrel Drive"
mkdir -p "$target"
cp "$marker" "$target/cmd.exe"
printf '@set ComSpec=cmd.exe\r\n@"%s" update "%s" "%s"\r\n' "$(windows_path "$helper")" "$package_win" \
  "$(windows_path "$target")" >"$work/caller.bat"
rm -f "$WINE_LOG"
run_wine cmd /c "$(windows_path "$work/caller.bat")" || fault "ComSpec: exit status $?"
wait_for_lines "$target/markers.txt" 2
sleep 0.5
! grep -q "^cmd.exe ran" "$target/markers.txt" 2>/dev/null || fault "ComSpec: TARGET's cmd.exe ran"
expect_markers "$target" "$(windows_path "$target")" "ComSpec"

# --- A relative TARGET, against the helper's directory at its start: the batch runs in TARGET,
# the repair tool starts; with the single program, the copy is started.
run_dir="$work/relative"
mkdir -p "$run_dir/bin"
rm -f "$WINE_LOG"
(cd "$run_dir" && run_wine "$helper" update "$package_win" rel) || fault "relative: exit status $?"
expect_markers "$run_dir/rel" "$(windows_path "$run_dir/rel")" "relative"
log_has -xF "INFO: [Helper]Install ZIP package. From $package_win To rel." ||
  fault "relative: the log does not show TARGET as given"
cp "$marker" "$work/new.exe"
(cd "$run_dir" && run_wine "$helper" update "$(windows_path "$work/new.exe")" 'bin\program.exe') ||
  fault "relative single program: exit status $?"
wait_for_lines "$run_dir/bin/markers.txt" 1
[ "$(tr -d '\r' 2>/dev/null <"$run_dir/bin/markers.txt")" == "program.exe ran in $(windows_path "$run_dir")" ] ||
  fault "relative single program: markers: $(cat "$run_dir/bin/markers.txt" 2>/dev/null)"

# --- An empty TARGET names no folder: nothing is extracted into the helper's directory, and no
# step runs, neither at the top of the drive (C:\RepairTool.exe, C:\Temp\PostScript.bat) nor
# in the helper's directory, which is on C: so that the top of its drive is C:\.
drive_c=$WINEPREFIX/drive_c
run_dir="$drive_c/vandrel-empty-target"
rm -rf "$run_dir"
mkdir -p "$run_dir/Temp" "$drive_c/Temp"
cp "$marker" "$drive_c/RepairTool.exe"
cp "$marker" "$run_dir/RepairTool.exe"
printf '@echo off\r\necho PostScript.bat ran>>markers.txt\r\n' | tee "$run_dir/Temp/PostScript.bat" \
  >"$drive_c/Temp/PostScript.bat"
rm -f "$WINE_LOG" "$drive_c/markers.txt"
(cd "$run_dir" && run_wine "$helper" update "$package_win" "") || fault "empty TARGET: exit status $?"
[ "$(log_lines | sed -n '6,$p')" == "INFO: [Helper]Install ZIP package. From $package_win To .
ERROR: [Helper]Unknown Exception." ] || fault "empty TARGET: $(log_lines | sed -n '6,$p' | tr '\n' '|')"
[ ! -e "$drive_c/markers.txt" ] && [ ! -e "$run_dir/markers.txt" ] && [ ! -e "$drive_c/Temp/markers.txt" ] ||
  fault "empty TARGET: a step ran: $(cat "$drive_c/markers.txt" "$run_dir/markers.txt" "$drive_c/Temp/markers.txt" 2>/dev/null | tr -d '\r' | tr '\n' '|')"
[ -f "$drive_c/Temp/PostScript.bat" ] || fault "empty TARGET: C:\\Temp\\PostScript.bat was deleted"
rm -rf "$drive_c/RepairTool.exe" "$drive_c/Temp/PostScript.bat" "$drive_c/markers.txt" "$run_dir"

# --- Steps that another user could have put there: a TARGET of another Unix user (which Wine
# shows as owned by Anonymous), and the user's own TARGET whose Temp all may write to (Wine gives
# Everyone the right to write). The steps in question are not run, and not logged; standard error
# says why. Needs root to hand a folder to another user.
if [ "$(id -u)" == 0 ]; then
  # Each case: a name, what is changed, the steps that run.
  owner_cases=("another user's TARGET|chown -R nobody TARGET|" "Temp open to all|chmod 777 TARGET/Temp|RepairTool.exe")
  for row in "${owner_cases[@]}"; do
    IFS='|' read -r name change runs <<<"$row"
    target="$work/owners/$RANDOM"
    mkdir -p "$target/Temp"
    cp "$work/package/Temp/PostScript.bat" "$target/Temp/"
    cp "$marker" "$target/RepairTool.exe"
    ${change//TARGET/$target}
    rm -f "$WINE_LOG"
    run_wine "$helper" update "$(windows_path "$work/missing.zip")" "$(windows_path "$target")" \
      2>"$work/stderr" || fault "$name: exit status $?"
    expected="INFO: [Helper]Install ZIP package. From $(windows_path "$work/missing.zip") To $(windows_path "$target").
ERROR: [Helper]Unknown Exception."
    [ -z "$runs" ] || expected+="
INFO: [Helper]Open RepairTool.exe."
    [ "$(log_lines | sed -n '6,$p')" == "$expected" ] ||
      fault "$name: $(log_lines | sed -n '6,$p' | tr '\n' '|')"
    [ -n "$runs" ] && wait_for_lines "$target/markers.txt" 1
    [ "$(tr -d '\r' 2>/dev/null <"$target/markers.txt" | sed 's/ ran.*//')" == "$runs" ] ||
      fault "$name: ran: $(tr -d '\r' 2>/dev/null <"$target/markers.txt" | tr '\n' '|')"
    [ -f "$target/Temp/PostScript.bat" ] || fault "$name: the refused batch was deleted"
    grep -q "PostScript.bat is not run: " "$work/stderr" ||
      fault "$name: standard error does not say why: $(cat "$work/stderr")"
  done
fi

# --- A FIFO as the package, whose reads could wait for ever: the helper ends, the ZIP package
# as one that cannot be opened, the single program as a failed copy that keeps the package.
mkfifo "$work/fifo.zip" "$work/fifo.exe"
echo old >"$work/installed.exe"
rm -f "$WINE_LOG"
timeout 60 "$repo_root/tools/wine-run" "$helper" update "$(windows_path "$work/fifo.zip")" \
  "$(windows_path "$work/fifo target")" || fault "FIFO ZIP: exit status $? (124: it hung)"
[ "$(log_lines | tail -n 1)" == "ERROR: [Helper]Unknown Exception." ] ||
  fault "FIFO ZIP: $(log_lines | tail -n 1)"
timeout 60 "$repo_root/tools/wine-run" "$helper" update "$(windows_path "$work/fifo.exe")" \
  "$(windows_path "$work/installed.exe")" || fault "FIFO single program: exit status $? (124: it hung)"
[ -p "$work/fifo.exe" ] && [ "$(cat "$work/installed.exe")" == old ] ||
  fault "FIFO single program: the package went or the target changed"

[ "$faults" == 0 ] || fail "$faults faults"
echo PASS
