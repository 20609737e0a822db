#!/usr/bin/env bash
# The post-install steps of the real Windows program under Wine where TARGET or the caller's
# environment could lead the command interpreter astray: TARGET names that cmd would expand or
# split (%OS%, ^, &, !, blanks), a caller whose ComSpec is a bare "cmd.exe" while the package
# put a cmd.exe of its own into TARGET, and a TARGET relative to the helper's directory.
# The package's own batch must run, and what was planted must not. Last, a FIFO as the package.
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
