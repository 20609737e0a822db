#!/usr/bin/env bash
# Files in use at the places an update writes, with the real Windows program under Wine and
# Xvfb: a file that another process holds open for a moment or for good, a running program and
# a loaded DLL, a running single executable, a read-only file, and the helper's own leftovers.
#   in-use-wine.sh HELPER.exe TOOLS_FOLDER MARKER.exe
# TOOLS_FOLDER holds vandrel_holder.exe and vandrel_plant.dll; MARKER.exe is vandrel_marker.exe,
# the program that runs at an entry's place.
#
# What Wine 8 does with a file in use (seen here, the relay trace's GetLastError after each
# MoveFileExW): moving a file over one that another handle holds open fails with 5
# (ERROR_ACCESS_DENIED), and renaming the held file aside with 32 (ERROR_SHARING_VIOLATION) while
# its holder does not share it for deletion; a mapped image (a running program, a loaded DLL)
# can be renamed but neither replaced nor deleted.
set -uo pipefail
helper=$1
tools=$2
marker=$3
here=$(cd "$(dirname "$0")" && pwd)
WINE_TOOLS=$tools
source "$here/wine-lib.sh"
source "$here/../update/update-lib.sh"
wine_begin

work=$(mktemp -d)
# The programs started here in the background, and the files that stop them.
background=()
stops=()
held_count=0
finish() {
  local stop pid
  for stop in "${stops[@]}"; do touch "$stop"; done
  for pid in "${background[@]}"; do wait "$pid" 2>/dev/null; done
  wine_end
  rm -rf "$work"
}
trap finish EXIT

windows_path() { printf 'Z:%s' "${1//\//\\}"; }
now_ms() { date +%s%3N; }

# HeldFileBudget::kAllowance: the time one update may spend waiting for held files.
allowance_ms=10000

# hold MODE FILE: vandrel_holder holds FILE (open: open for reading, shared for reading only;
# load: loaded as a DLL) until release_holds, or until $holder_stop is touched; returns once it
# holds. Its output is in $holder_out.
hold() {
  held_count=$((held_count + 1))
  local out="$work/holder-$held_count.txt" stop="$work/stop-holder-$held_count"
  stops+=("$stop")
  run_wine "$tools/vandrel_holder.exe" "$1" "$(windows_path "$2")" "$(windows_path "$stop")" >"$out" &
  background+=($!)
  holder_out=$out
  holder_stop=$stop
  for _ in $(seq 300); do
    grep -qs "^holding" "$out" && return 0
    grep -qs "^cannot" "$out" && break
    sleep 0.1
  done
  fail "vandrel_holder could not hold $2: $(cat "$out")"
}

# run_program EXE STOP_FILE: starts a copy of the marker until STOP_FILE exists; returns once
# its image is mapped. Its process id is in $program_pid.
run_program() {
  stops+=("$2")
  "$repo_root/tools/wine-run" "$1" --until "$(windows_path "$2")" &
  program_pid=$!
  background+=("$program_pid")
  for _ in $(seq 300); do
    grep -qF "$1" "/proc/$program_pid/maps" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "$1 did not start"
}

release_holds() {
  local stop pid
  for stop in "${stops[@]}"; do touch "$stop"; done
  for pid in "${background[@]}"; do wait "$pid" 2>/dev/null; done
  stops=()
  background=()
}

# update PACKAGE TARGET: runs the helper to its end; its duration in ms is in $took.
update() {
  rm -f "$WINE_LOG"
  local start
  start=$(now_ms)
  run_wine "$helper" update "$(windows_path "$1")" "$(windows_path "$2")" || fail "exit status $?"
  took=$(($(now_ms) - start))
}

# The helper's own files in FOLDER, as "NAME" lines sorted, for the names given.
own_files() {
  local folder=$1
  shift
  (cd "$folder" && for name in "$@"; do ls -A | grep -E "^\\.${name//./\\.}\\.[0-9a-f]{16}\\.(tmp|old)\$"; done) |
    sort
}

# The log of a run that was refused before its first move, of the package whose whole run logged
# $quiet.
refused() {
  sed -n "1,/Open ZIP package/p" <<<"$quiet"
  echo "ERROR: [Helper]Unknown Exception."
}

# --- The package of text files, its entry 1 at a held place. A quiet run of it gives the lines
# that the runs with a held file are compared with, and the time Wine takes to start and end the
# helper.
package="$work/text.zip"
mkdir -p "$work/text/sub"
printf 'new first\n' >"$work/text/first.txt"
printf 'new held\n' >"$work/text/held.txt"
printf 'new last\n' >"$work/text/sub/last.txt"
(cd "$work/text" && zip -q "$package" first.txt held.txt sub/last.txt) || fail "zip"
target="$work/text target"
old_text_target() {
  rm -rf "$target"
  mkdir -p "$target/sub"
  printf 'old first\n' >"$target/first.txt"
  printf 'old held\n' >"$target/held.txt"
  printf 'old last\n' >"$target/sub/last.txt"
}
# The files of the target as "PATH: CONTENT" lines, the helper's own files included.
tree() { (cd "$target" && find . -type f | LC_ALL=C sort | while read -r f; do echo "$f: $(cat "$f")"; done); }
new_tree="./first.txt: new first
./held.txt: new held
./sub/last.txt: new last"

old_text_target
update "$package" "$target"
quiet=$(log_lines)
quiet_ms=$took
echo "a quiet run: $quiet_ms ms"
[ "$(tree)" == "$new_tree" ] || fail "quiet run: $(tree)"
[ "$(grep -c 'Entry. Result: 1$' <<<"$quiet")" == 3 ] || fail "quiet run: $quiet"

# update_meeting_held STOP_FILE MILLISECONDS: runs the helper on the text package, whose entry 1
# is held, and lets that hold go (touches STOP_FILE) MILLISECONDS after the helper has met the
# held file: once it has written that entry's temporary file. Until then the helper must still
# run, with no line for entry 1 and the old file in place: it waits.
update_meeting_held() {
  local stop=$1 hold_ms=$2 start helper_pid
  rm -f "$WINE_LOG"
  start=$(now_ms)
  run_wine "$helper" update "$(windows_path "$package")" "$(windows_path "$target")" &
  helper_pid=$!
  for _ in $(seq 600); do
    [ -n "$(own_files "$target" held.txt)" ] && break
    kill -0 "$helper_pid" 2>/dev/null || fail "the helper ended before the held file was let go"
    sleep 0.05
  done
  [ -n "$(own_files "$target" held.txt)" ] || fail "the helper did not reach the held file"
  sleep "$(printf '%d.%03d' $((hold_ms / 1000)) $((hold_ms % 1000)))"
  kill -0 "$helper_pid" 2>/dev/null || fail "the helper ended while the file was held"
  ! log_has "Extract the 1 Entry" || fail "entry 1 logged while its file was held"
  [ "$(cat "$target/held.txt")" == "old held" ] || fail "the held file changed while held"
  touch "$stop"
  wait "$helper_pid" || fail "exit status $?"
  took=$(($(now_ms) - start))
}

# --- Held open for a moment: the helper waits at the entry until the holder lets go, then the
# update lands whole, logged as the quiet run was.
old_text_target
hold open "$target/held.txt"
update_meeting_held "$holder_stop" 1000
release_holds
echo "held for 1000 ms once the helper met the file: the run took $took ms"
expect_log "$quiet"
[ "$(tree)" == "$new_tree" ] || fail "held for a moment: $(tree)"

# The time stamp of the log's first line that holds TEXT, in seconds since the epoch. The stamps
# are whole seconds: two of them a second apart may be up to two seconds apart.
stamp_of() {
  local line
  line=$(grep -a -m1 -F -- "$1" "$WINE_LOG") || fail "no log line with: $1"
  date -d "$(cut -c3-21 <<<"$line")" +%s
}
# The seconds the helper spent from the line with FROM to the line with TO, by the log's stamps:
# the time Wine takes to start and end the helper is not in it.
log_seconds() { echo $(($(stamp_of "$2") - $(stamp_of "$1"))); }

# --- A file that cannot be replaced: every old file is opened for deletion before the first
# move, and one held open for good is waited out for the allowance and then given up. The update
# stops with "Unknown Exception." and no "Extract" line, every old file stays byte for byte, and
# no temporary file is left: before, the files before it had been replaced.
refused_tree="./first.txt: old first
./held.txt: old held
./sub/last.txt: old last"
old_text_target
hold open "$target/held.txt"
update "$package" "$target"
release_holds
expect_log "$(refused)"
waited=$(log_seconds "Open ZIP package" "Unknown Exception.")
echo "held for good: the run took $took ms, ${waited} s from the package's open to the failure by the log"
[ "$(tree)" == "$refused_tree" ] || fail "held for good: $(tree)"
# The allowance, give or take the stamps' rounding and one last attempt.
[ "$waited" -ge $((allowance_ms / 1000 - 1)) ] && [ "$waited" -le $((allowance_ms / 1000 + 2)) ] ||
  fail "gave up after $waited s, not after the allowance"
# The whole run: the allowance and Wine's start and end of the helper. Such runs took 12.3 to
# 13.8 s here, the quiet run 2.3 to 3.7 s, also while the other core built the project: 10 s is
# more than twice the most that Wine added.
[ "$took" -ge "$allowance_ms" ] || fail "the run took $took ms, less than the allowance"
[ "$took" -le $((allowance_ms + 10000)) ] || fail "the run took $took ms"

# --- A read-only old file is no holder: it is replaced at once, as rename() replaces one on
# Linux, and the update lands whole. Refused, it locked out every later update.
old_text_target
chmod a-w "$target/held.txt"
update "$package" "$target"
expect_log "$quiet"
[ "$(tree)" == "$new_tree" ] || fail "read-only: $(tree)"
[ "$took" -lt "$allowance_ms" ] || fail "read-only: the run took $took ms"

# --- One allowance for the whole update: a file held for 5 s once the helper meets it, then
# the next entry's file held for good. The second wait gets what the first left of the
# allowance, not an allowance of its own: the update is refused the allowance after the first
# wait began, not 5 s later, with every old file in place.
old_text_target
hold open "$target/sub/last.txt"
hold open "$target/held.txt"
update_meeting_held "$holder_stop" 5000
release_holds
expect_log "$(refused)"
open_to_end=$(log_seconds "Open ZIP package" "Unknown Exception.")
echo "two held files: the run took $took ms; by the log ${open_to_end} s from the package's open to the failure"
[ "$open_to_end" -ge $((allowance_ms / 1000 - 1)) ] && [ "$open_to_end" -le $((allowance_ms / 1000 + 2)) ] ||
  fail "gave up $open_to_end s after the package's open, not after the allowance"
[ "$(tree)" == "$refused_tree" ] || fail "two held files: $(tree)"

# --- A running program and a DLL that a running process has loaded, at entries' places: each
# is moved aside and replaced at once, while it goes on running from the file moved aside. Once
# they have ended, the next update removes the files moved aside.
program_package="$work/programs.zip"
mkdir -p "$work/programs"
# New versions that differ from the old ones: bytes after the end of the image, which Windows
# does not load.
{ cat "$marker"; echo "new App.exe"; } >"$work/programs/App.exe"
{ cat "$tools/vandrel_plant.dll"; echo "new Plant.dll"; } >"$work/programs/Plant.dll"
printf 'readme\n' >"$work/programs/readme.txt"
(cd "$work/programs" && zip -q "$program_package" App.exe Plant.dll readme.txt) || fail "zip"
installed="$work/installed programs"
mkdir -p "$installed"
cp "$marker" "$installed/App.exe"
cp "$tools/vandrel_plant.dll" "$installed/Plant.dll"
run_program "$installed/App.exe" "$work/stop-app"
app_pid=$program_pid
hold load "$installed/Plant.dll"
dll_holder_out=$holder_out
update "$program_package" "$installed"
[ "$(log_lines | grep -c 'Entry. Result: 1$')" == 3 ] || fail "not every entry landed"
! log_has ERROR || fail "an error was logged"
waited=$(log_seconds "Open ZIP package" "Extract the 2 Entry")
echo "a running program and a loaded DLL: the run took $took ms (a quiet one $quiet_ms ms), ${waited} s for the entries by the log"
[ "$waited" -le 2 ] || fail "the entries took $waited s: a file in use was waited for"
[ "$took" -lt "$allowance_ms" ] || fail "the run took $took ms"
cmp -s "$work/programs/App.exe" "$installed/App.exe" || fail "App.exe not replaced"
cmp -s "$work/programs/Plant.dll" "$installed/Plant.dll" || fail "Plant.dll not replaced"
kill -0 "$app_pid" 2>/dev/null || fail "the running program ended"
[ ! -e "$installed/markers.txt" ] || fail "the running program ended: $(cat "$installed/markers.txt")"
! grep -q released "$dll_holder_out" || fail "the DLL's holder ended"
aside_app=$(own_files "$installed" App.exe)
aside_dll=$(own_files "$installed" Plant.dll)
[[ "$aside_app" == .App.exe.????????????????.old ]] || fail "no one App.exe moved aside: $aside_app"
[[ "$aside_dll" == .Plant.dll.????????????????.old ]] || fail "no one Plant.dll moved aside: $aside_dll"
cmp -s "$marker" "$installed/$aside_app" || fail "$aside_app is not the old App.exe"
cmp -s "$tools/vandrel_plant.dll" "$installed/$aside_dll" || fail "$aside_dll is not the old Plant.dll"
grep -qF "$installed/$aside_app" "/proc/$app_pid/maps" || fail "the program does not run from $aside_app"
release_holds
[ "$(tr -d '\r' <"$installed/markers.txt")" == "App.exe ran in $(windows_path "$PWD")" ] ||
  fail "the running program did not run to its end: $(cat "$installed/markers.txt")"
update "$program_package" "$installed"
[ "$(log_lines | grep -c 'Entry. Result: 1$')" == 3 ] || fail "the next update: not every entry landed"
[ -z "$(own_files "$installed" App.exe Plant.dll)" ] ||
  fail "the next update left: $(own_files "$installed" App.exe Plant.dll)"

# --- A single executable whose target runs: the copy beside the target is moved in and the
# running program aside, the new one is started and the package deleted. The sweep of the
# target's folder removes the leftovers of the target's name and no other.
single="$work/single"
mkdir -p "$single/target dir"
cp "$marker" "$single/target dir/Vandrel.exe"
{ cat "$marker"; echo "new Vandrel.exe"; } >"$work/new version.exe"
cp "$work/new version.exe" "$single/new version.exe"
touch "$single/target dir/.Vandrel.exe.0123456789abcdef.tmp" "$single/target dir/.Other.exe.0123456789abcdef.tmp"
run_program "$single/target dir/Vandrel.exe" "$work/stop-single"
old_pid=$program_pid
rm -f "$WINE_LOG"
start=$(now_ms)
(cd "$single" && run_wine "$helper" update "$(windows_path "$single/new version.exe")" \
  "$(windows_path "$single/target dir/Vandrel.exe")") || fail "exit status $?"
took=$(($(now_ms) - start))
echo "a single executable over a running target: the run took $took ms"
expect_single_executable_log "$(windows_path "$single/new version.exe")" \
  "$(windows_path "$single/target dir/Vandrel.exe")"
[ "$took" -lt "$allowance_ms" ] || fail "the run took $took ms"
cmp -s "$work/new version.exe" "$single/target dir/Vandrel.exe" || fail "target not replaced"
[ ! -e "$single/new version.exe" ] || fail "the package was not deleted"
wait_for_lines "$single/target dir/markers.txt" 1 || fail "the new program did not start"
[ "$(tr -d '\r' <"$single/target dir/markers.txt")" == "Vandrel.exe ran in $(windows_path "$single")" ] ||
  fail "the new program: $(cat "$single/target dir/markers.txt")"
kill -0 "$old_pid" 2>/dev/null || fail "the running program ended"
[ ! -e "$single/target dir/.Vandrel.exe.0123456789abcdef.tmp" ] || fail "the target's leftover was not removed"
[ -e "$single/target dir/.Other.exe.0123456789abcdef.tmp" ] || fail "another name's leftover was removed"
aside=$(own_files "$single/target dir" Vandrel.exe)
[[ "$aside" == .Vandrel.exe.????????????????.old ]] || fail "no one target moved aside: $aside"
cmp -s "$marker" "$single/target dir/$aside" || fail "$aside is not the old target"
grep -qF "$single/target dir/$aside" "/proc/$old_pid/maps" || fail "the old target does not run from $aside"
release_holds

# --- The helper's own leftovers in the folders that an update writes: those of the names that
# the package writes there go, a read-only one too (a temporary file that a killed helper had
# stamped); whatever only looks like one stays.
long_name="a-name-longer-than-the-forty-eight-characters-kept-$(printf '%010d' 0).txt"
kept_name=${long_name:0:48}
mkdir -p "$work/sweep/sub"
printf 'a\n' >"$work/sweep/a.txt"
printf 'b\n' >"$work/sweep/sub/b.txt"
printf 'long\n' >"$work/sweep/$long_name"
(cd "$work/sweep" && zip -q "$work/sweep.zip" a.txt sub/b.txt "$long_name") || fail "zip"
swept="$work/swept target"
# FATE KIND PATH: gone or stays after the update; a file, a read-only file, or a folder.
cases="gone file .a.txt.0123456789abcdef.tmp
gone file .a.txt.fedcba9876543210.old
gone read-only .a.txt.00000000000000ff.tmp
gone file sub/.b.txt.0000000000000000.tmp
gone file .$kept_name.0123456789abcdef.tmp
stays file .a.txt.0123456789abcde.tmp
stays file .a.txt.0123456789abcdef0.tmp
stays file .a.txt.ABCDEF0123456789.tmp
stays file .a.txt.0123456789abcdef.bak
stays file .a.txt.0123456789abcdef.tmp.txt
stays file a.txt.0123456789abcdef.tmp
stays folder .a.txt.1123456789abcdef.old
stays file .other.txt.0123456789abcdef.tmp
stays file .b.txt.0123456789abcdef.tmp
stays file other/.a.txt.0123456789abcdef.tmp
stays file .$long_name.0123456789abcdef.tmp"
while read -r fate kind path; do
  mkdir -p "$(dirname "$swept/$path")"
  case $kind in
    file) printf 'x\n' >"$swept/$path" ;;
    read-only) printf 'x\n' >"$swept/$path" && chmod a-w "$swept/$path" ;;
    folder) mkdir "$swept/$path" && printf 'x\n' >"$swept/$path/inside.txt" ;;
  esac
done <<<"$cases"
update "$work/sweep.zip" "$swept"
[ "$(log_lines | grep -c 'Entry. Result: 1$')" == 3 ] || fail "not every entry landed"
while read -r fate kind path; do
  case $fate in
    gone) [ ! -e "$swept/$path" ] || fail "the leftover $path was not removed" ;;
    stays) [ -e "$swept/$path" ] || fail "$path was removed" ;;
  esac
done <<<"$cases"
[ -f "$swept/.a.txt.1123456789abcdef.old/inside.txt" ] || fail "the folder's file was removed"

echo PASS
