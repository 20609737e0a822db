#!/usr/bin/env bash
# Names that Windows refuses to create, third of four entries, with the real Windows program under
# Wine: the package must touch nothing (every old file as it was, no new file, no temporary file)
# and fail before its first entry, where it used to write two files and then stop. A name that
# Windows passes over (a stream) is still passed over, and the rest lands.
#   refused-names-wine.sh HELPER.exe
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

# The third entry's name | results of the four entries, or untouched
cases=(
  'ab:cd.txt|1101'
  'r<1>.txt|untouched'
  'x|y.txt|untouched'
  'say "hi".txt|untouched'
  'c?d*.txt|untouched'
  "tab$(printf '\t')x.txt|untouched"
)
for row in "${cases[@]}"; do
  name=${row%|*}
  results=${row##*|}
  echo "--- $name"
  rm -rf "$work/app"
  mkdir -p "$work/app"
  for file in a.txt b.txt d.txt; do printf 'old %s' "$file" >"$work/app/$file"; done
  python3 - "$work/p.zip" "$name" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name in ("a.txt", "b.txt", sys.argv[2], "d.txt"):
        z.writestr(name, "new " + name)
PY
  package=$(winepath -w "$work/p.zip" 2>/dev/null)
  target=$(winepath -w "$work/app" 2>/dev/null)
  rm -f "$log"
  run_wine "$helper" update "$package" "$target" || fail "$name: exit status $?"
  lines=("INFO: [Helper]Install ZIP package. From $package To $target."
    "INFO: [Helper]Open ZIP package. Found 4 Entries.")
  if [ "$results" == untouched ]; then
    lines+=("ERROR: [Helper]Unknown Exception.")
    expected="a.txt=old a.txt d.txt=old d.txt b.txt=old b.txt"
  else
    for i in 0 1 2 3; do lines+=("INFO: [Helper]Extract the $i Entry. Result: ${results:i:1}"); done
    expected="a.txt=new a.txt d.txt=new d.txt b.txt=new b.txt"
  fi
  expect_lines "$(log_lines | sed -n '/Relaunch was visited/,$p' | tail -n +2)" "${lines[@]}"
  held=$(cd "$work/app" && for file in a.txt d.txt b.txt; do printf '%s=%s ' "$file" "$(cat "$file")"; done)
  [ "$held" == "$expected " ] || fail "$name: the install holds $held"
  [ "$(ls -A "$work/app" | LC_ALL=C sort | tr '\n' ' ')" == "a.txt b.txt d.txt " ] ||
    fail "$name: beside the install: $(ls -A "$work/app")"
done
echo PASS
