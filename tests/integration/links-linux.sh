#!/usr/bin/env bash
# No file lands outside TARGET through a link, and deep names are bounded, with the real Linux
# program: a folder in TARGET that is a symbolic link leading out of it passes its entries over
# (Result 0) and nothing is written where it leads; a link that stays inside TARGET, and TARGET
# itself a link, work as plain folders. One entry 4,000 folders deep is longer than Linux takes as
# a path: refused before the first file, no folder left; one 2,000 folders deep lands. Neither
# takes more than 32 MB beyond what a one-file package takes.
#   links-linux.sh PATH/TO/vandrel-helper
set -uo pipefail
helper=$(realpath "$1")
source "$(dirname "$0")/linux-lib.sh"

# The package of these entries in this order; a name ending in "/" is a folder entry, any other
# a file of the bytes "new NAME".
make_package() {
  python3 - "$@" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name in sys.argv[2:]:
        z.writestr(name, "" if name.endswith("/") else "new " + name)
PY
}

# Under AddressSanitizer the program reserves terabytes of address space for its shadow memory,
# which no address-space bound admits, and keeps freed blocks in a quarantine: its memory is its
# own, and only the plain build's is measured.
sanitized=
[[ "$(readelf -d "$helper" 2>/dev/null)" == *libasan* ]] && sanitized=1
bound=(prlimit --as=$((1024 * 1024 * 1024)))
[ -z "$sanitized" ] || bound=()

# Runs the update of PACKAGE into TARGET, then checks its log lines after the start: the entries'
# results (one digit each), or "untouched" for a package refused before the first entry.
# $peak_kb is then the run's peak resident memory.
update() {
  local package=$1 target=$2 results=$3 count=$4
  rm -f "$log"
  # The address space is bounded too, so that a run that ran away ends rather than fill the
  # machine (the quadratic walk took 10.5 GB at 32,767 folders).
  /usr/bin/time -f %M -o "$scratch/peak" "${bound[@]}" \
    "$helper" update "$package" "$target" >/dev/null 2>&1 || fail "exit status $?"
  peak_kb=$(tail -n 1 "$scratch/peak")
  expect_extraction "$package" "$target" "$count" "$results"
}

expect_bytes() {
  [ "$(cat "$1" 2>/dev/null)" == "$2" ] || fail "$1 holds '$(cat "$1" 2>/dev/null)', not '$2'"
}

# A link out of TARGET, absolute or relative: nothing lands where it leads, no folder is made
# there, the entries through it log 0 and the others land.
precious=$scratch/precious
mkdir -p "$precious" "$scratch/t/bin"
echo mine >"$precious/libv.so"
ln -s "$precious" "$scratch/t/lib"
ln -s ../precious "$scratch/t/rel"
make_package "$scratch/out.zip" lib/libv.so bin/app lib/sub/deeper.so lib/made/ rel/libv.so \
  rel/new.so
update "$scratch/out.zip" "$scratch/t" 010000 6
expect_bytes "$precious/libv.so" mine
[ "$(ls -A "$precious")" == libv.so ] || fail "written through the link: $(ls -A "$precious")"
expect_bytes "$scratch/t/bin/app" "new bin/app"
[ -L "$scratch/t/lib" ] && [ -L "$scratch/t/rel" ] || fail "a link was replaced"

# A link that stays inside TARGET is followed.
mkdir -p "$scratch/inside/lib64"
ln -s lib64 "$scratch/inside/lib"
make_package "$scratch/inside.zip" lib/libv.so lib/sub/deeper.so
update "$scratch/inside.zip" "$scratch/inside" 11 2
expect_bytes "$scratch/inside/lib64/libv.so" "new lib/libv.so"
expect_bytes "$scratch/inside/lib64/sub/deeper.so" "new lib/sub/deeper.so"

# TARGET itself a link.
mkdir -p "$scratch/real"
ln -s real "$scratch/linked"
make_package "$scratch/linked.zip" a.txt sub/b.txt
update "$scratch/linked.zip" "$scratch/linked" 11 2
expect_bytes "$scratch/real/a.txt" "new a.txt"
expect_bytes "$scratch/real/sub/b.txt" "new sub/b.txt"

# What a package of one small file takes, against which the deep ones are measured.
make_package "$scratch/small.zip" a.txt
update "$scratch/small.zip" "$scratch/small" 1 1
small_kb=$peak_kb

# 4,000 folders of two letters: 12,006 bytes, longer than Linux takes as a path.
deep=$(printf 'dd/%.0s' $(seq 4000))f.txt
make_package "$scratch/deep.zip" "$deep"
update "$scratch/deep.zip" "$scratch/deep" untouched 1
[ -z "$(ls -A "$scratch/deep")" ] || fail "the refused package left $(ls -A "$scratch/deep")"
[ -n "$sanitized" ] || [ "$peak_kb" -le $((small_kb + 32768)) ] || fail "4,000 folders took $peak_kb KB, one file $small_kb KB"

# 2,000 folders of one letter fit in a path with the temporary name beside the file.
deep=$(printf 'a/%.0s' $(seq 2000))f
make_package "$scratch/deep2000.zip" "$deep"
update "$scratch/deep2000.zip" "$scratch/d2" 1 1
(cd "$scratch/d2/$(dirname "$deep")" && [ "$(cat f)" == "new $deep" ]) || fail "the deep file"
[ -n "$sanitized" ] || [ "$peak_kb" -le $((small_kb + 32768)) ] ||
  fail "2,000 folders took $peak_kb KB, one file $small_kb KB"
echo PASS
