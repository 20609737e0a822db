#!/usr/bin/env bash
# The real Linux program at the edges of what a package and a target may be: a package's
# permission bits under the user's umask, a TARGET relative to the helper's directory, an empty
# TARGET, and a package that is no regular file (a FIFO, whose open would wait for a writer for
# ever).
#   install-edges-linux.sh PATH/TO/vandrel-helper
set -uo pipefail
helper=$1

source "$(dirname "$0")/linux-lib.sh"
source "$(dirname "$0")/../update/update-lib.sh"
worker_lines() { log_lines | sed -n '/Relaunch was visited/,$p' | tail -n +2; }
# Every run under `timeout`: a helper that hangs fails the test instead of holding it.
update() {
  rm -f "$log"
  timeout 20 "$helper" update "$@" 2>/dev/null
  local status=$?
  [ "$status" == 0 ] || fail "update $*: exit status $status (124: it hung)"
}

# --- Permission bits: a package's modes are limited by the umask, as for any file the user
# makes; only the bits the umask leaves stand. Entries: name, mode in the archive, mode on disk
# under umask 022.
umask 022
modes_table=(
  "tool.sh 0777 755"
  "data.txt 0666 644"
  "private.key 0600 600"
  "script.sh 0750 750"
)
modes="$scratch/modes"
mkdir -p "$modes"
python3 - "$modes/package.zip" "${modes_table[@]}" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as archive:
    for row in sys.argv[2:]:
        name, mode, _ = row.split()
        info = zipfile.ZipInfo(name)
        info.create_system = 3  # Unix: the high 16 bits of the external attributes are the mode
        info.external_attr = (0o100000 | int(mode, 8)) << 16
        archive.writestr(info, name + "\n")
PY
update "$modes/package.zip" "$modes/target"
for row in "${modes_table[@]}"; do
  read -r name _ expected <<<"$row"
  actual=$(stat -c %a "$modes/target/$name" 2>/dev/null)
  [ "$actual" == "$expected" ] || fail "$name landed as $actual, expected $expected under umask 022"
done
# The single program: a package of mode 0777 makes a target of 0755.
printf '#!/bin/sh\n' >"$modes/program"
chmod 0777 "$modes/program"
echo old >"$modes/installed"
update "$modes/program" "$modes/installed"
[ "$(stat -c %a "$modes/installed")" == 755 ] ||
  fail "the single program landed as $(stat -c %a "$modes/installed"), expected 755"

# --- A relative TARGET, taken against the helper's directory at its start: the batch runs in
# the target and the repair tool starts; the log keeps the paths as given.
relative="$scratch/relative"
mkdir -p "$relative/package/Temp" "$relative/run"
printf 'echo "PostScript.bat ran in $PWD" >>markers.txt\n' >"$relative/package/Temp/PostScript.bat"
printf '#!/bin/sh\necho "RepairTool.exe ran in $PWD" >>"$(dirname "$0")/markers.txt"\n' \
  >"$relative/package/RepairTool.exe"
chmod 755 "$relative/package/RepairTool.exe"
(cd "$relative/package" && zip -qr ../r.zip Temp RepairTool.exe)
(cd "$relative/run" && update ../r.zip rel)
target="$relative/run/rel"
wait_for_lines "$target/markers.txt" 2 || fail "markers: $(cat "$target/markers.txt" 2>/dev/null)"
[ "$(cat "$target/markers.txt")" == "PostScript.bat ran in $target
RepairTool.exe ran in $target" ] || fail "markers differ: $(cat "$target/markers.txt")"
[ ! -e "$target/Temp/PostScript.bat" ] || fail "the batch file was left behind"
expect_lines "$(worker_lines)" "INFO: [Helper]Install ZIP package. From ../r.zip To rel." \
  "INFO: [Helper]Open ZIP package. Found 3 Entries." \
  "INFO: [Helper]Extract the 0 Entry. Result: 1" "INFO: [Helper]Extract the 1 Entry. Result: 1" \
  "INFO: [Helper]Extract the 2 Entry. Result: 1" \
  "INFO: [Helper]Execute PostScript.bat." "INFO: [Helper]Open RepairTool.exe."
# The single program with a relative TARGET is copied there and started.
mkdir -p "$relative/run/bin"
printf '#!/bin/sh\necho "started in $PWD" >>"$(dirname "$0")/markers.txt"\n' >"$relative/new"
chmod 755 "$relative/new"
(cd "$relative/run" && update ../new bin/program)
wait_for_lines "$relative/run/bin/markers.txt" 1 || fail "the relative single program did not start"
[ "$(cat "$relative/run/bin/markers.txt")" == "started in $relative/run" ] ||
  fail "markers differ: $(cat "$relative/run/bin/markers.txt")"
expect_lines "$(worker_lines)" "INFO: [Helper]Install single EXE file. From ../new To bin/program."

# --- An empty TARGET names no folder: nothing is extracted (not into the helper's directory)
# and no post-install step runs, neither the directory's own nor one at the top of the disk.
empty="$scratch/empty"
mkdir -p "$empty/package/bin" "$empty/run/Temp"
echo new >"$empty/package/bin/vandrel"
(cd "$empty/package" && zip -qr ../e.zip bin)
printf 'echo PostScript.bat >>markers.txt\n' >"$empty/run/Temp/PostScript.bat"
printf '#!/bin/sh\necho RepairTool.exe >>"%s/markers.txt"\n' "$empty/run" >"$empty/run/RepairTool.exe"
chmod 755 "$empty/run/RepairTool.exe"
(cd "$empty/run" && update ../e.zip "")
expect_lines "$(worker_lines)" "INFO: [Helper]Install ZIP package. From ../e.zip To ." \
  "ERROR: [Helper]Unknown Exception."
[ ! -e "$empty/run/bin" ] || fail "an empty TARGET extracted into the helper's directory"
[ ! -e "$empty/run/markers.txt" ] || fail "an empty TARGET ran: $(cat "$empty/run/markers.txt")"
[ -f "$empty/run/Temp/PostScript.bat" ] || fail "an empty TARGET deleted the directory's batch"

# --- A FIFO as the package ends like a package that cannot be opened: for a ZIP, the failure
# line; for the single program, a failed copy that keeps the package and the old target.
fifo="$scratch/fifo"
mkdir -p "$fifo/target"
mkfifo "$fifo/package.zip" "$fifo/program"
update "$fifo/package.zip" "$fifo/target"
expect_lines "$(worker_lines)" "INFO: [Helper]Install ZIP package. From $fifo/package.zip To $fifo/target." \
  "ERROR: [Helper]Unknown Exception."
echo old >"$fifo/installed"
update "$fifo/program" "$fifo/installed"
[ -p "$fifo/program" ] || fail "the package was removed although nothing was copied"
[ "$(cat "$fifo/installed")" == old ] || fail "the target changed"
expect_lines "$(worker_lines)" "INFO: [Helper]Install single EXE file. From $fifo/program To $fifo/installed."

echo PASS
