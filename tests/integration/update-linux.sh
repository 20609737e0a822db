#!/usr/bin/env bash
# The update command of the real Linux program: a ZIP package whose PostScript.bat (run by
# /bin/sh) and RepairTool.exe leave markers saying where and in which order they ran; the
# single-executable branch; packages that fail; and, under Xvfb, the GTK window.
#   update-linux.sh PATH/TO/vandrel-helper ARTIFACTS_FOLDER
set -uo pipefail
helper=$1
artifacts=$2

source "$(dirname "$0")/linux-lib.sh"
source "$(dirname "$0")/xvfb-lib.sh"
# Headless, so the terminal stand-in shows the dialog, until the GTK case below starts its own
# display.
xvfb=
on_exit() { [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null; }

# The worker's lines: everything after "Relaunch was visited.", without time stamps.
worker_lines() { log_lines | sed -n '/Relaunch was visited/,$p' | tail -n +2; }
expect_worker_lines() { expect_lines "$(worker_lines)" "$@"; }
source "$(dirname "$0")/../update/update-lib.sh"
update() { rm -f "$log"; "$helper" update "$@" 2>/dev/null || fail "exit status $?"; }

# --- A ZIP package, paths with blanks. The batch takes a second: the repair tool's marker
# coming after the batch's shows that the batch was waited for.
package="$scratch/package contents"
mkdir -p "$package/Temp" "$package/Sub Folder"
printf 'sleep 1\necho "PostScript.bat ran in $PWD" >>markers.txt\n' >"$package/Temp/PostScript.bat"
printf '#!/bin/sh\necho "RepairTool.exe ran in $PWD" >>"$(dirname "$0")/markers.txt"\n' \
  >"$package/RepairTool.exe"
chmod 755 "$package/RepairTool.exe"
echo nested >"$package/Sub Folder/file.txt"
mkdir -p "$scratch/update files"
(cd "$package" && zip -qr "$scratch/update files/Vandrel Update.zip" Temp "Sub Folder" RepairTool.exe)
target="$scratch/Vandrel Drive"
update "$scratch/update files/Vandrel Update.zip" "$target"
wait_for_lines "$target/markers.txt" 2 || fail "markers: $(cat "$target/markers.txt" 2>/dev/null)"
[ "$(cat "$target/markers.txt")" == "PostScript.bat ran in $target
RepairTool.exe ran in $target" ] || fail "markers differ: $(cat "$target/markers.txt")"
[ "$(cat "$target/Sub Folder/file.txt")" == nested ] || fail "nested file not extracted"
[ ! -e "$target/Temp/PostScript.bat" ] || fail "the batch file was not deleted"
[ -f "$scratch/update files/Vandrel Update.zip" ] || fail "the ZIP package must stay"
count=$(worker_lines | sed -n 's/.*Found \([0-9]*\) Entries./\1/p')
expected=("INFO: [Helper]Install ZIP package. From $scratch/update files/Vandrel Update.zip To $target."
  "INFO: [Helper]Open ZIP package. Found $count Entries.")
for ((i = 0; i < count; i++)); do expected+=("INFO: [Helper]Extract the $i Entry. Result: 1"); done
expected+=("INFO: [Helper]Execute PostScript.bat." "INFO: [Helper]Open RepairTool.exe.")
expect_worker_lines "${expected[@]}"

# --- A single executable replaces its target, keeps its permission bits, is deleted, and is
# started in the helper's directory, detached in a session of its own, outliving the helper.
single="$scratch/single"
mkdir -p "$single/target dir"
cat >"$single/new version" <<'SCRIPT'
#!/bin/sh
read -r _ _ _ _ _ session _ </proc/$$/stat
markers="$(dirname "$0")/markers.txt"
echo "started in $PWD, session leader: $([ "$session" = "$$" ] && echo yes || echo no)" >>"$markers"
sleep 1
echo "still running" >>"$markers"
SCRIPT
chmod 750 "$single/new version"
echo old >"$single/target dir/Vandrel"
chmod 600 "$single/target dir/Vandrel"
(cd "$single" && update "$single/new version" "$single/target dir/Vandrel")
helper_done=$SECONDS
[ ! -e "$single/new version" ] || fail "the package was not deleted"
grep -q "read -r" <<<"$(head -n 2 "$single/target dir/Vandrel")" || fail "target not replaced"
[ "$(stat -c %a "$single/target dir/Vandrel")" == 750 ] || fail "permission bits not kept"
wait_for_lines "$single/target dir/markers.txt" 2 || fail "the program did not start or outlive"
[ "$(cat "$single/target dir/markers.txt")" == "started in $single, session leader: yes
still running" ] || fail "markers differ: $(cat "$single/target dir/markers.txt")"
expect_worker_lines "INFO: [Helper]Install single EXE file. From $single/new version To $single/target dir/Vandrel."

# A failed copy (the target's folder is missing) keeps the package.
echo "program" >"$single/kept"
update "$single/kept" "$single/no such folder/Vandrel"
[ -f "$single/kept" ] || fail "the package was deleted although its copy failed"

# --- PACKAGE and TARGET one file, however named (the same path, another spelling of it, a hard
# link, a symbolic link either way): the program is neither copied nor deleted, and it is
# started. Compared by name, the copy replaced the target and then the package was deleted:
# the program was gone and nothing started.
same="$scratch/same"
mkdir -p "$same/dir"
printf '#!/bin/sh\necho started >>"$(dirname "$0")/markers.txt"\n' >"$same/prog"
chmod 755 "$same/prog"
ln "$same/prog" "$same/hard link"
ln -s prog "$same/symlink"
inode=$(stat -c %i "$same/prog")
same_cases=(
  "$same/prog|$same/prog"
  "$same/dir/../prog|$same/prog"
  "$same/hard link|$same/prog"
  "$same/symlink|$same/prog"
  "$same/prog|$same/symlink"
)
started=0
for row in "${same_cases[@]}"; do
  IFS='|' read -r from to <<<"$row"
  (cd "$same/dir" && update "$from" "$to")
  started=$((started + 1))
  wait_for_lines "$same/markers.txt" "$started" || fail "not started: update $from $to"
  [ "$(stat -c %i "$same/prog")" == "$inode" ] || fail "the program was replaced: update $from $to"
  [ -x "$same/prog" ] && [ -e "$from" ] && [ -e "$to" ] || fail "a file is gone: update $from $to"
  expect_worker_lines "INFO: [Helper]Install single EXE file. From $from To $to."
done
[ "$(ls -A "$same" | LC_ALL=C sort)" == "dir
hard link
markers.txt
prog
symlink" ] || fail "left beside the program: $(ls -A "$same")"

# --- Packages that fail: missing, not an archive (cause 18 with the absolute path, given a
# relative one). The post-install steps and the dialog's end follow all the same.
update "$scratch/missing.zip" "$scratch/out"
expect_worker_lines "INFO: [Helper]Install ZIP package. From $scratch/missing.zip To $scratch/out." \
  "ERROR: [Helper]Unknown Exception."
echo "not an archive" >"$scratch/notes.zip"
(cd "$scratch" && update notes.zip out)
expect_worker_lines "INFO: [Helper]Install ZIP package. From notes.zip To out." \
  "ERROR: [Helper]CZipException. Code: 18. File: $scratch/notes.zip"

# A package of 50 central headers on one entry's data, which wrote that entry 50 times: damaged
# (cause 10) at its open, and nothing written.
python3 - "$scratch/shared.zip" <<'PY'
import io, struct, sys, zipfile
built = io.BytesIO()
with zipfile.ZipFile(built, "w", zipfile.ZIP_DEFLATED) as archive:
    archive.writestr("big.log", "x" * (1 << 20))
data = built.getvalue()
end = data.rindex(b"PK\x05\x06")
size, offset = struct.unpack("<II", data[end + 12:end + 20])
copies = 50
with open(sys.argv[1], "wb") as out:
    out.write(data[:offset] + data[offset:offset + size] * copies)
    out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, copies, copies, size * copies, offset, 0))
PY
update "$scratch/shared.zip" "$scratch/shared"
expect_worker_lines "INFO: [Helper]Install ZIP package. From $scratch/shared.zip To $scratch/shared." \
  "ERROR: [Helper]CZipException. Code: 10. File: $scratch/shared.zip"
[ -z "$(ls -A "$scratch/shared")" ] || fail "written from a package of shared entries: $(ls -A "$scratch/shared")"

# --- Entries the real reader passes over (result 0) and a CRC failure, which ends the
# extraction after leaving its file in place.
odd="$scratch/odd"
mkdir -p "$odd/files"
echo secret >"$odd/files/secret.txt"
echo after >"$odd/files/after.txt"
(cd "$odd/files" && zip -q -P password "$odd/encrypted.zip" secret.txt && zip -q "$odd/encrypted.zip" after.txt)
python3 - "$odd" <<'PY'
import struct, sys, zipfile
folder = sys.argv[1]
with zipfile.ZipFile(folder + "/escaping.zip", "w") as archive:
    archive.writestr("../escaped.txt", "out")
    archive.writestr("inside.txt", "in")
with zipfile.ZipFile(folder + "/crc.zip", "w") as archive:
    for name in ("first.txt", "second.txt", "third.txt"):
        archive.writestr(name, name * 10)
# The second entry's recorded CRC, changed in its local header and its central-directory header.
data = bytearray(open(folder + "/crc.zip", "rb").read())
with zipfile.ZipFile(folder + "/crc.zip") as archive:
    entry = archive.getinfo("second.txt")
struct.pack_into("<I", data, entry.header_offset + 14, entry.CRC ^ 1)
position = data.find(b"PK\x01\x02")
while position >= 0:
    name_length = struct.unpack_from("<H", data, position + 28)[0]
    if data[position + 46:position + 46 + name_length] == b"second.txt":
        struct.pack_into("<I", data, position + 16, entry.CRC ^ 1)
    position = data.find(b"PK\x01\x02", position + 4)
open(folder + "/crc.zip", "wb").write(data)
PY
update "$odd/encrypted.zip" "$odd/encrypted"
expect_worker_lines "INFO: [Helper]Install ZIP package. From $odd/encrypted.zip To $odd/encrypted." \
  "INFO: [Helper]Open ZIP package. Found 2 Entries." \
  "INFO: [Helper]Extract the 0 Entry. Result: 0" "INFO: [Helper]Extract the 1 Entry. Result: 1"
[ ! -e "$odd/encrypted/secret.txt" ] && [ -f "$odd/encrypted/after.txt" ] ||
  fail "the encrypted entry was written or the next one not"
mkdir -p "$odd/escaping/target"
update "$odd/escaping.zip" "$odd/escaping/target"
expect_worker_lines "INFO: [Helper]Install ZIP package. From $odd/escaping.zip To $odd/escaping/target." \
  "INFO: [Helper]Open ZIP package. Found 2 Entries." \
  "INFO: [Helper]Extract the 0 Entry. Result: 0" "INFO: [Helper]Extract the 1 Entry. Result: 1"
[ ! -e "$odd/escaping/escaped.txt" ] && [ -f "$odd/escaping/target/inside.txt" ] ||
  fail "an entry escaped its target, or the next one was not extracted"
update "$odd/crc.zip" "$odd/crc"
expect_worker_lines "INFO: [Helper]Install ZIP package. From $odd/crc.zip To $odd/crc." \
  "INFO: [Helper]Open ZIP package. Found 3 Entries." "INFO: [Helper]Extract the 0 Entry. Result: 1" \
  "ERROR: [Helper]CZipException. Code: 11. File: $odd/crc.zip"
[ ! -e "$odd/crc/second.txt" ] && [ ! -e "$odd/crc/third.txt" ] ||
  fail "the failed entry's file should not land and the next entry not be extracted"
[ -z "$(find "$odd/crc" -name '.*.tmp')" ] || fail "a temporary file was left behind"

# --- A helper killed in the middle of an update (strace sends SIGKILL as the third file is about
# to take its name) leaves the files before it whole, the third one's old file as it was, and
# two temporary files: the third's, and the fourth's, written while the third was on its way to
# the disk (each file's wait for the disk is held back 0.3 s, so that the fourth is written by
# the time the third is moved on the write-out thread); the next update lands everything and
# removes them, but nothing of another form beside them.
killed="$scratch/killed"
mkdir -p "$killed/package/lib" "$killed/target/lib"
for name in one two three four; do echo "new $name" >"$killed/package/lib/$name.js"; done
(cd "$killed/package" && zip -q "$killed/package.zip" lib/one.js lib/two.js lib/three.js lib/four.js)
echo "old three" >"$killed/target/lib/three.js"
echo "not ours" >"$killed/target/lib/.three.js.0123456789abcdef.bak"
rm -f "$log"
strace -f -o /dev/null -e trace=renameat,sync_file_range,fdatasync -e inject=renameat:signal=KILL:when=3 \
  -e inject=sync_file_range,fdatasync:delay_enter=300000 \
  "$helper" update "$killed/package.zip" "$killed/target" 2>/dev/null
[ "$(cat "$killed/target/lib/one.js" "$killed/target/lib/two.js" "$killed/target/lib/three.js")" == \
  "new one
new two
old three" ] || fail "the killed update did not stop at the third file: $(ls -A "$killed/target/lib")"
[ "$(find "$killed/target" -name '.three.js.*.tmp' | wc -l)" == 1 ] &&
  [ "$(find "$killed/target" -name '.four.js.*.tmp' | wc -l)" == 1 ] ||
  fail "expected the third and fourth files' temporary files: $(ls -A "$killed/target/lib")"
update "$killed/package.zip" "$killed/target"
[ "$(ls -A "$killed/target/lib" | tr '\n' ' ')" == ".three.js.0123456789abcdef.bak four.js one.js three.js two.js " ] ||
  fail "leftovers after the next update: $(ls -A "$killed/target/lib")"
[ "$(cat "$killed/target/lib/three.js")" == "new three" ] || fail "the third file did not land"

# --- What lies at an entry's place: a read-only file in a folder the user may write is replaced,
# since a rename needs write access to the folder alone; in a folder the user may not write,
# nothing can be replaced and the extraction stops there. Root may write anywhere, so as root
# the helper runs as nobody for these cases.
as_user=()
if [ "$(id -u)" == 0 ]; then
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all)
  chmod 755 "$scratch"
  # Folders of its own for the log and the mutex.
  export XDG_DATA_HOME=$scratch/data-nobody XDG_RUNTIME_DIR=$scratch/run-nobody
  mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
  chown nobody "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  log=$XDG_DATA_HOME/Tolvence/Vandrel/Vandrel.log
fi
ro="$scratch/read-only"
mkdir -p "$ro/package" "$ro/target"
echo new >"$ro/package/a.txt"
echo new >"$ro/package/b.txt"
(cd "$ro/package" && zip -q "$ro/package.zip" a.txt b.txt)
echo old >"$ro/target/a.txt"
chmod 444 "$ro/target/a.txt"
chmod 777 "$ro/target"
chmod -R a+rX "$ro"
rm -f "$log"
"${as_user[@]}" "$helper" update "$ro/package.zip" "$ro/target" 2>/dev/null || fail "exit status $?"
expect_worker_lines "INFO: [Helper]Install ZIP package. From $ro/package.zip To $ro/target." \
  "INFO: [Helper]Open ZIP package. Found 2 Entries." "INFO: [Helper]Extract the 0 Entry. Result: 1" \
  "INFO: [Helper]Extract the 1 Entry. Result: 1"
[ "$(cat "$ro/target/a.txt")" == new ] && [ -f "$ro/target/b.txt" ] ||
  fail "the read-only file in a writable folder was not replaced"
echo old >"$ro/target/a.txt"
rm "$ro/target/b.txt"
chmod 555 "$ro/target"
rm -f "$log"
"${as_user[@]}" "$helper" update "$ro/package.zip" "$ro/target" 2>/dev/null || fail "exit status $?"
expect_worker_lines "INFO: [Helper]Install ZIP package. From $ro/package.zip To $ro/target." \
  "INFO: [Helper]Open ZIP package. Found 2 Entries." "ERROR: [Helper]Unknown Exception."
[ "$(cat "$ro/target/a.txt")" == old ] && [ ! -e "$ro/target/b.txt" ] ||
  fail "a file in a read-only folder was replaced or a later entry extracted"

# --- A package of 1,100 folders, each with two files and two old files to replace, the package
# coming back to each folder for its second file: while the package is written, each folder that
# holds a waiting file is held open, once however often the package comes to it. Under the usual
# soft bound of 1,024 open files and a hard bound of 2,048 the helper raises the bound and lands
# every file whole; where the hard bound is 1,024 too, it lands them one by one. Either way every
# entry lands, and every file is new. The targets lie on tmpfs, whose flushes cost nothing.
folders=$(mktemp -d /dev/shm/vandrel-folders.XXXXXX)
python3 - "$folders/package.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name in ("a", "b"):
        for i in range(1100):
            z.writestr(f"f{i:04}/{name}.txt", f"new {i}\n")
PY
# The trace tells the forms apart: whole, every temporary file is made before the first move.
for bound in 1024:2048 1024:1024; do
  target="$folders/target $bound"
  (cd "$folders" && for i in $(seq -w 0 1099); do
    mkdir -p "target $bound/f$i" && echo old >"target $bound/f$i/a.txt" &&
      echo old >"target $bound/f$i/b.txt"
  done)
  rm -f "$log"
  # LeakSanitizer's look at the end traces the process, which strace does already: off here.
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 prlimit --nofile="$bound" \
    strace -f -qq -o "$folders/trace" -e trace=openat,renameat \
    "$helper" update "$folders/package.zip" "$target" 2>/dev/null || fail "$bound: exit status $?"
  results=$(log_lines | grep -c "Result: 1")
  [ "$results" == 2200 ] || fail "$bound: $results entries landed: $(log_lines | tail -n 3)"
  old=$(grep -rlx old "$target" | wc -l)
  [ "$old" == 0 ] || fail "$bound: $old files kept their old bytes"
  made_before_move=$(awk '/renameat/ { exit } /O_CREAT/ && /\.tmp"/ { n++ } END { print n + 0 }' \
    "$folders/trace")
  if [ "$bound" == 1024:1024 ]; then
    [ "$made_before_move" -lt 2200 ] || fail "one by one: every file was made before the first move"
  else
    [ "$made_before_move" == 2200 ] || fail "whole: $made_before_move files made before the first move"
  fi
done
rm -rf "$folders"

# --- The GTK window under Xvfb: it appears with its caption, neither Esc nor a close request
# ends it, and it goes away on the completion.
if command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
  start_xvfb 1024x768x24 || fail "no display: Xvfb did not start or does not answer"
  xvfb=$xvfb_pid
  slow="$scratch/slow"
  mkdir -p "$slow/Temp"
  # The batch holds the installation, and so the window, until the test lets it go (at most 30 s).
  release="$scratch/release"
  printf 'for i in $(seq 300); do [ -e "%s" ] && break; sleep 0.1; done\n' "$release" \
    >"$slow/Temp/PostScript.bat"
  (cd "$slow" && zip -qr "$scratch/slow.zip" Temp)
  rm -f "$log"
  "$helper" update "$scratch/slow.zip" "$scratch/slow target" &
  helper_pid=$!
  # The visible window with the caption, looked up afresh each time.
  dialog_window() { xdotool search --onlyvisible --name "^Vandrel - Check for Update$" 2>/dev/null | tail -n 1; }
  for _ in $(seq 100); do
    [ -n "$(dialog_window)" ] && break
    sleep 0.1
  done
  if [ -z "$(dialog_window)" ]; then
    xdpyinfo >/dev/null 2>&1 && answers=answers || answers="does not answer"
    fail "no window with the caption (the display $DISPLAY $answers)"
  fi
  sleep 0.5
  mkdir -p "$artifacts"
  import -window "$(dialog_window)" "$artifacts/dialog-gtk.png" 2>/dev/null
  xdotool key --window "$(dialog_window)" Escape 2>/dev/null
  sleep 0.5
  [ -n "$(dialog_window)" ] || fail "the window went away on Esc"
  # What the window manager sends for the close box, Alt+F4 or the window menu's Close.
  python3 "$(dirname "$0")/x11-close.py" "$(dialog_window)" || fail "cannot send the close request"
  sleep 0.5
  [ -n "$(dialog_window)" ] || fail "the window went away on a close request"
  touch "$release"
  wait "$helper_pid" || fail "exit status $?"
  sleep 0.3
  [ -z "$(dialog_window)" ] || fail "the window stayed"
  grep -q "Execute PostScript.bat" <<<"$(worker_lines)" || fail "nothing installed under GTK"
fi

echo "PASS"
