#!/usr/bin/env bash
# The outcome reader on logs of real runs of the Windows program under Wine: one run for each
# row of the README's outcome table, each read back (by the reader built for Windows) from the
# log that has every run before it in it.
#   outcome-wine.sh HELPER.exe READER.exe TOOLS_FOLDER (vandrel_probe.exe, vandrel_standin.exe)
#                   MARKER.exe
set -uo pipefail
helper=$1
reader=$2
tools=$3
marker=$4
here=$(cd "$(dirname "$0")" && pwd)
WINE_TOOLS=$tools
source "$here/../win/wine-lib.sh"
wine_begin
work=$(mktemp -d)
trap 'wine_end; rm -rf "$work"' EXIT
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
rm -f "$WINE_LOG"

python3 "$here/make-packages.py" "$work" $'@echo off\r\n' "$marker" || fail "packages"

# expect PACKAGE TARGET OUTCOME: the reader's answer for the last run of `update PACKAGE TARGET`,
# both given as Windows paths.
expect() {
  local present=0 said
  [ -e "$1" ] && present=1
  said=$(run_wine "$reader" "$(windows_path "$WINE_LOG")" "$(windows_path "$1")" \
    "$(windows_path "$2")" "$present") || fail "the reader failed"
  said=${said%$'\r'}
  [ "$said" == "$3" ] || fail "update $1 $2: the reader said \"$said\", not \"$3\""
}
update() {
  run_wine "$helper" update "$(windows_path "$1")" "$(windows_path "$2")" "${@:3}" ||
    fail "update $*: exit status $?"
}

update "$work/whole.zip" "$work/whole"
expect "$work/whole.zip" "$work/whole" "installed whole, batch ran, repair tool started"

update "$work/passed.zip" "$work/passed"
expect "$work/passed.zip" "$work/passed" "installed, entries passed over, passed over 1"

update "$work/damaged.zip" "$work/damaged"
expect "$work/damaged.zip" "$work/damaged" "stopped at 1, damaged 6"

update "$work/notzip.zip" "$work/notzip"
expect "$work/notzip.zip" "$work/notzip" "untouched, damaged 18"

update "$work/missing.zip" "$work/missing"
expect "$work/missing.zip" "$work/missing" "untouched, other"

mkdir -p "$work/clash" && echo old >"$work/clash/sub"
update "$work/clash.zip" "$work/clash"
expect "$work/clash.zip" "$work/clash" "untouched, other"

cp "$marker" "$work/prog-2.exe"
update "$work/prog-2.exe" "$work/prog.exe"
expect "$work/prog-2.exe" "$work/prog.exe" "single program replaced"
# A copy that cannot be made (TARGET's folder is a file): PACKAGE stays, and so does TARGET.
cp "$marker" "$work/prog-3.exe"
echo file >"$work/no-folder"
update "$work/prog-3.exe" "$work/no-folder/prog.exe"
expect "$work/prog-3.exe" "$work/no-folder/prog.exe" "single program kept"

update "$work/whole.zip" "$work/later" now
expect "$work/whole.zip" "$work/later" "not understood"

# The stand-in main application holds the mutex past the pause; the refusal box is closed.
start_standin 60
run_wine "$helper" update "$(windows_path "$work/whole.zip")" "$(windows_path "$work/refused")" &
helper_pid=$!
run_wine "$tools/vandrel_probe.exe" msgbox "Vandrel - Check for Update" 30000 >/dev/null ||
  fail "no refusal box"
wait "$helper_pid" || fail "exit status $? after refusal"
stop_standin
expect "$work/whole.zip" "$work/refused" "refused"

expect "$work/damaged.zip" "$work/damaged" "stopped at 1, damaged 6"

echo PASS
