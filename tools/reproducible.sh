#!/usr/bin/env bash
# Makes the release archives (tools/release.sh) twice from the same sources and compares them
# byte for byte: the second time from a copy of the sources at another path, without .git, so
# that a build or source path written into a program or its debug information, or anything of
# the clone's own, shows as a difference. Both runs take the last commit's time. Prints the
# SHA-256 of every archive, then checks the first run's archives and signs them again from its
# build folders (tools/check-release.sh). The exit status is 1 when the two runs differ or the
# check fails.
#   tools/reproducible.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)
export SOURCE_DATE_EPOCH

mkdir "$work/copy"
tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/copy" -xf -

for run in 0 1; do
  sources=$root
  [ "$run" == 0 ] || sources=$work/copy
  echo "--- built from $sources"
  BUILD_ROOT="$work/build-$run" bash "$sources/tools/release.sh" "$work/out-$run"
done
status=0
if cmp -s "$work/out-0/SHA256SUMS" "$work/out-1/SHA256SUMS"; then
  echo "REPRODUCIBLE"
else
  echo "DIFFERENT: two builds from the same sources differ:" >&2
  diff "$work/out-0/SHA256SUMS" "$work/out-1/SHA256SUMS" >&2 || true
  for archive in "$work"/out-0/*.tar.gz "$work"/out-0/*.zip; do
    name=$(basename "$archive")
    cmp -l "$archive" "$work/out-1/$name" | head -5 >&2 || true
  done
  status=1
fi
bash "$root/tools/check-release.sh" "$work/out-0" "$work/build-0" || status=1
exit "$status"
