#!/usr/bin/env bash
# Makes the release archives of both programs, named with the project's version, and their
# SHA-256 sums:
#   OUT/vandrel-helper-VERSION-linux-x86_64.tar.gz   bin/vandrel-helper
#   OUT/VandrelHelper-VERSION-windows-x86_64.zip     bin/VandrelHelper.exe
#   OUT/SHA256SUMS
# Each program is built by its release preset in a fresh build folder and taken from
# `cmake --install`. The archives hold nothing that changes from one build to the next (names
# sorted, owner root, times those of SOURCE_DATE_EPOCH, by default the last commit's), so that
# two clones of one commit give the same bytes (tools/reproducible.sh checks it).
#   tools/release.sh [OUT]            OUT defaults to build/release
# BUILD_ROOT (default: build/) holds the build folders; JOBS (default: the cores) builds in
# parallel.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/build/release}")
build_root=$(realpath -m "${BUILD_ROOT:-$root/build}")
jobs=${JOBS:-$(nproc)}
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)
fi
export SOURCE_DATE_EPOCH

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$out"
rm -f "$out"/*.tar.gz "$out"/*.zip "$out/SHA256SUMS"

# preset | archive's name before the version | after it
for release in 'release-native|vandrel-helper|linux-x86_64' \
  'release-mingw|VandrelHelper|windows-x86_64'; do
  IFS='|' read -r preset name platform <<<"$release"
  build="$build_root/$preset"
  rm -rf "$build"
  cmake -S "$root" -B "$build" --preset "$preset" >/dev/null
  nice cmake --build "$build" -j "$jobs" >/dev/null
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  folder="$name-$version-$platform"
  cmake --install "$build" --prefix "$stage/$folder" >/dev/null
  # The archive's entries are those of its folder, so that it unpacks into one folder.
  find "$stage/$folder" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
  if [ "$platform" == windows-x86_64 ]; then
    python3 - "$stage" "$folder" "$out/$folder.zip" <<'PY'
import os, sys, time, zipfile
stage, folder, archive = sys.argv[1:]
stamp = time.gmtime(max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800))[:6]  # ZIP starts in 1980
paths = []
for top, dirs, files in os.walk(os.path.join(stage, folder)):
    paths += [os.path.join(top, f) for f in files]
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for path in sorted(paths):
        entry = zipfile.ZipInfo(os.path.relpath(path, stage).replace(os.sep, "/"), stamp)
        entry.compress_type = zipfile.ZIP_DEFLATED
        entry.external_attr = 0o100755 << 16
        with open(path, "rb") as f:
            z.writestr(entry, f.read())
PY
  else
    tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mode='u+rwX,go+rX,go-w' \
      --format=gnu -cf - "$folder" | gzip -n -9 >"$out/$folder.tar.gz"
  fi
done
(cd "$out" && sha256sum -- *.tar.gz *.zip >SHA256SUMS && cat SHA256SUMS)
