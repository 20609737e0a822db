#!/usr/bin/env bash
# No file lands outside TARGET through a link, and deep names are bounded, with the real Windows
# program under Wine: a folder in TARGET that is a link leading out of it (Wine shows a Unix
# symbolic link as a plain folder, and its final path as where it leads) passes its entries over
# (Result 0) and nothing is written where it leads; a link that stays inside TARGET, and TARGET
# itself a link, work as plain folders. One entry 4,000 folders deep, 40,006 characters, is longer
# than Windows takes as a path: refused before the first file, no folder left, and within 32 MB
# beyond what a package of one file takes.
#   links-wine.sh HELPER.exe
set -uo pipefail
helper=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/wine-lib.sh"
wine_begin
work=$(mktemp -d)
finish() {
  wine_end
  rm -rf "$work"
}
trap finish EXIT

# The package of these entries in this order, each a file of the bytes "new NAME".
make_package() {
  python3 - "$@" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name in sys.argv[2:]:
        z.writestr(name, "new " + name)
PY
}

# Runs the update of PACKAGE into TARGET (Unix paths) and checks its log lines after the start:
# the entries' results, one digit each, or "untouched". $peak_kb is then the run's peak resident
# memory.
update() {
  local package target results=$3 count=$4
  package=$(winepath -w "$1" 2>/dev/null)
  target=$(winepath -w "$2" 2>/dev/null)
  rm -f "$log"
  /usr/bin/time -f %M -o "$work/peak" "$repo_root/tools/wine-run" "$helper" update "$package" \
    "$target" || fail "exit status $?"
  peak_kb=$(tail -n 1 "$work/peak")
  expect_extraction "$package" "$target" "$count" "$results"
}

expect_bytes() {
  [ "$(cat "$1" 2>/dev/null)" == "$2" ] || fail "$1 holds '$(cat "$1" 2>/dev/null)', not '$2'"
}

precious=$work/precious
mkdir -p "$precious" "$work/app/bin"
echo mine >"$precious/libv.so"
ln -s "$precious" "$work/app/lib"
make_package "$work/out.zip" lib/libv.so bin/app lib/sub/deeper.so
update "$work/out.zip" "$work/app" 010 3
expect_bytes "$precious/libv.so" mine
[ "$(ls -A "$precious")" == libv.so ] || fail "written through the link: $(ls -A "$precious")"
expect_bytes "$work/app/bin/app" "new bin/app"

mkdir -p "$work/inside/lib64"
ln -s lib64 "$work/inside/lib"
make_package "$work/inside.zip" lib/libv.so lib/sub/deeper.so
update "$work/inside.zip" "$work/inside" 11 2
expect_bytes "$work/inside/lib64/libv.so" "new lib/libv.so"
expect_bytes "$work/inside/lib64/sub/deeper.so" "new lib/sub/deeper.so"

mkdir -p "$work/real"
ln -s real "$work/linked"
make_package "$work/linked.zip" a.txt sub/b.txt
update "$work/linked.zip" "$work/linked" 11 2
expect_bytes "$work/real/a.txt" "new a.txt"
expect_bytes "$work/real/sub/b.txt" "new sub/b.txt"

make_package "$work/small.zip" a.txt
update "$work/small.zip" "$work/small" 1 1
small_kb=$peak_kb

make_package "$work/deep.zip" "$(printf 'abcdefghi/%.0s' $(seq 4000))f.txt"
update "$work/deep.zip" "$work/deep" untouched 1
[ -z "$(ls -A "$work/deep")" ] || fail "the refused package left $(ls -A "$work/deep")"
[ "$peak_kb" -le $((small_kb + 32768)) ] || fail "4,000 folders took $peak_kb KB, one file $small_kb KB"
echo PASS
