#!/usr/bin/env bash
# Builds the Windows and the Linux program twice from the same sources and compares the two
# builds of each byte for byte: each time a fresh configure of the release preset in a build
# folder of its own, the second time from a copy of the sources at another path, so that a build
# or source path written into a program shows as a difference. Prints the SHA-256 of every
# build; the exit status is 1 when the two builds of a program differ.
#   tools/reproducible.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=$(nproc)

mkdir "$work/copy"
tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/copy" -xf -

status=0
# preset | target | the program in the build folder
for build in 'release-mingw|VandrelHelper|src/VandrelHelper.exe' \
  'release-native|vandrel-helper|src/vandrel-helper'; do
  IFS='|' read -r preset target program <<<"$build"
  hashes=()
  for sources in "$root" "$work/copy"; do
    folder="$work/build-$preset-${#hashes[@]}"
    cmake -S "$sources" -B "$folder" --preset "$preset" >/dev/null
    nice cmake --build "$folder" -j "$jobs" --target "$target" >/dev/null
    hash=$(sha256sum "$folder/$program" | cut -d' ' -f1)
    echo "$hash  $program  built from $sources in $folder"
    hashes+=("$hash")
  done
  if [ "${hashes[0]}" != "${hashes[1]}" ]; then
    echo "DIFFERENT: two builds of $program from the same sources differ; first bytes that differ:" >&2
    cmp -l "$work/build-$preset-0/$program" "$work/build-$preset-1/$program" | head -5 >&2 || true
    status=1
  fi
done
[ "$status" == 0 ] && echo "REPRODUCIBLE"
exit "$status"
