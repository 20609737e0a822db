#!/usr/bin/env bash
# Makes the release archives from the release presets' build folders, which tools/release.sh
# builds, and their SHA-256 sums:
#   OUT/vandrel-helper-VERSION-linux-x86_64.tar.gz   bin/vandrel-helper, README.md, NOTICES/
#   OUT/VandrelHelper-VERSION-windows-x86_64.zip     bin/VandrelHelper.exe, README.md, NOTICES/
#   OUT/vandrel-helper-VERSION-debug.tar.gz          vandrel-helper.debug, VandrelHelper.exe.debug
#   OUT/SHA256SUMS
# Each program comes from `cmake --install`, its README and notices from `cmake --install
# --component archive`. The program is stripped of its symbols and debug information, which go
# to a file of their own that it names, with the file's CRC-32, in .gnu_debuglink (the Linux
# program's build ID names it too).
# Given SIGN_KEY and SIGN_CERT (PEM files: a private key without a passphrase and its
# certificate), the Windows program gets an Authenticode signature, without a time stamp, before
# it is archived, and SHA256SUMS a detached CMS signature, OUT/SHA256SUMS.sig (PEM). Without
# them nothing is signed.
# The archives hold nothing that changes from one build to the next (names sorted, owner root,
# times those of SOURCE_DATE_EPOCH, by default the last commit's), so that two clones of one
# commit give the same bytes (tools/reproducible.sh checks it); a signature is not among them.
#   tools/package.sh BUILD_ROOT OUT     BUILD_ROOT holds release-native/ and release-mingw/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_root=$(realpath "$1")
out=$(realpath -m "$2")
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)
fi
export SOURCE_DATE_EPOCH
if [ "${SIGN_KEY:+given}" != "${SIGN_CERT:+given}" ]; then
  echo "package.sh: signing takes both SIGN_KEY and SIGN_CERT" >&2
  exit 2
fi

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$out"
rm -f "$out"/*.tar.gz "$out"/*.zip "$out/SHA256SUMS" "$out/SHA256SUMS.sig"

# Writes a folder of the stage as a tar.gz that unpacks into that one folder.
tar_gz() { # FOLDER ARCHIVE
  tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mode='u+rwX,go+rX,go-w' \
    --format=gnu -cf - "$1" | gzip -n -9 >"$2"
}

# preset | archive's name before the version | after it | program | objcopy for it
for release in 'release-native|vandrel-helper|linux-x86_64|vandrel-helper|objcopy' \
  'release-mingw|VandrelHelper|windows-x86_64|VandrelHelper.exe|x86_64-w64-mingw32-objcopy'; do
  IFS='|' read -r preset name platform program objcopy <<<"$release"
  build="$build_root/$preset"
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  folder="$name-$version-$platform"
  debug_folder="vandrel-helper-$version-debug"
  cmake --install "$build" --prefix "$stage/$folder" >/dev/null
  cmake --install "$build" --prefix "$stage/$folder" --component archive >/dev/null
  mkdir -p "$stage/$debug_folder"
  debug="$stage/$debug_folder/$program.debug"
  # objcopy writes SOURCE_DATE_EPOCH, or else the time, as a PE file's time stamp: 0 keeps the
  # one the linker wrote (--no-insert-timestamp). An ELF file has no time stamp.
  SOURCE_DATE_EPOCH=0 "$objcopy" --only-keep-debug "$stage/$folder/bin/$program" "$debug"
  chmod 644 "$debug"
  SOURCE_DATE_EPOCH=0 "$objcopy" --strip-all --add-gnu-debuglink="$debug" \
    "$stage/$folder/bin/$program"
  if [ "$platform" == windows-x86_64 ] && [ -n "${SIGN_KEY:-}" ]; then
    osslsigncode sign -certs "$SIGN_CERT" -key "$SIGN_KEY" -h sha256 -n "Vandrel helper" \
      -in "$stage/$folder/bin/$program" -out "$stage/$program.signed" >/dev/null
    mv "$stage/$program.signed" "$stage/$folder/bin/$program"
    chmod 755 "$stage/$folder/bin/$program"
  fi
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
        entry.external_attr = (0o100755 if os.stat(path).st_mode & 0o111 else 0o100644) << 16
        with open(path, "rb") as f:
            z.writestr(entry, f.read())
PY
  else
    tar_gz "$folder" "$out/$folder.tar.gz"
  fi
done
find "$stage/$debug_folder" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
tar_gz "$debug_folder" "$out/$debug_folder.tar.gz"

cd "$out"
sha256sum -- *.tar.gz *.zip >SHA256SUMS
if [ -n "${SIGN_KEY:-}" ]; then
  openssl cms -sign -binary -in SHA256SUMS -signer "$SIGN_CERT" -inkey "$SIGN_KEY" -md sha256 \
    -outform PEM -out SHA256SUMS.sig
fi
cat SHA256SUMS
