#!/usr/bin/env bash
# A ZIP update over an old install whose third entry's old file another process holds open for
# good, with the real Windows program under Wine: with room for every file of the package beside
# the old install, the update leaves the install untouched. Every old file keeps its bytes, no
# file of the helper's own is left, the folder that the package would make is not there, and the
# log has "Open ZIP package. Found N Entries." and then "Unknown Exception.", with no "Extract"
# line. The held file is waited out for the allowance for held files (ten seconds) and then
# given up, so the run ends while the file is still held; its time is printed, not checked.
#   whole-or-nothing-wine.sh HELPER.exe TOOLS_FOLDER
# TOOLS_FOLDER holds vandrel_holder.exe.
set -uo pipefail
helper=$1
tools=$2
here=$(cd "$(dirname "$0")" && pwd)
WINE_TOOLS=$tools
source "$here/wine-lib.sh"
wine_begin

work=$(mktemp -d)
holder_pid=
finish() {
  touch "$work/stop-holder"
  [ -z "$holder_pid" ] || wait "$holder_pid" 2>/dev/null
  wine_end
  rm -rf "$work"
}
trap finish EXIT

windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# The package: two files before the held one, one after it in an old folder, two in a folder
# that the update makes.
mkdir -p "$work/package/sub" "$work/package/plugins/ocr"
for name in first.txt second.txt held.txt sub/last.txt plugins/p.dll plugins/ocr/o.dat; do
  printf 'new %s\n' "$name" >"$work/package/$name"
done
(cd "$work/package" && zip -q "$work/update.zip" first.txt second.txt held.txt sub/last.txt \
  plugins/p.dll plugins/ocr/o.dat) || fail "zip"
target="$work/install"
mkdir -p "$target/sub"
for name in first.txt second.txt held.txt sub/last.txt; do
  printf 'old %s\n' "$name" >"$target/$name"
done
# Every name under the target with its bytes, the helper's own files included.
tree() { (cd "$target" && find . | LC_ALL=C sort | while read -r f; do echo "$f $(cat "$f" 2>/dev/null)"; done); }
before=$(tree)

# The holder opens held.txt for reading, shared for reading only, and lets go only when the test
# ends.
run_wine "$tools/vandrel_holder.exe" open "$(windows_path "$target/held.txt")" \
  "$(windows_path "$work/stop-holder")" 600000 >"$work/holder.txt" &
holder_pid=$!
for _ in $(seq 300); do
  grep -qs "^holding" "$work/holder.txt" && break
  grep -qs "^cannot" "$work/holder.txt" && break
  sleep 0.1
done
grep -qs "^holding" "$work/holder.txt" || fail "vandrel_holder could not hold the file: $(cat "$work/holder.txt")"

rm -f "$WINE_LOG"
start=$(date +%s%3N)
run_wine "$helper" update "$(windows_path "$work/update.zip")" "$(windows_path "$target")" ||
  fail "exit status $?"
echo "held for good: the run took $(($(date +%s%3N) - start)) ms"
grep -q "^holding" "$work/holder.txt" && ! grep -q "^released" "$work/holder.txt" ||
  fail "the holder let go during the run: $(cat "$work/holder.txt")"

expect_extraction "$(windows_path "$work/update.zip")" "$(windows_path "$target")" 6 untouched
after=$(tree)
[ "$after" == "$before" ] || fail "the install changed:
$(diff <(echo "$before") <(echo "$after"))"
echo PASS
