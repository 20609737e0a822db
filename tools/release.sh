#!/usr/bin/env bash
# Builds both programs by their release presets, each in a fresh build folder, and makes the
# release archives and their SHA-256 sums from them (tools/package.sh, which says what they hold
# and how SIGN_KEY and SIGN_CERT sign them):
#   OUT/vandrel-helper-VERSION-linux-x86_64.tar.gz
#   OUT/VandrelHelper-VERSION-windows-x86_64.zip
#   OUT/vandrel-helper-VERSION-debug.tar.gz
#   OUT/SHA256SUMS (and OUT/SHA256SUMS.sig when signed)
# Two clones of one commit give the same bytes (tools/reproducible.sh checks it).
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

for preset in release-native release-mingw; do
  build="$build_root/$preset"
  rm -rf "$build"
  cmake -S "$root" -B "$build" --preset "$preset" >/dev/null
  nice cmake --build "$build" -j "$jobs" >/dev/null
done
bash "$root/tools/package.sh" "$build_root" "$out"
