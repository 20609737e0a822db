#!/usr/bin/env bash
# Checks the release archives that tools/package.sh made in OUT from the release presets' build
# folders in BUILD_ROOT (tools/reproducible.sh runs it on its first run):
#  - each archive holds its program, README.md and the notices that apply to it, and nothing else;
#  - each program is stripped (no symbol, no debug section, the Windows one's time stamp still 0)
#    and keeps its version; its debug file is in the debug archive, holds the debug information
#    and is the one its .gnu_debuglink names (name and CRC-32) and, on Linux, its build ID;
#  - the archives made again from the same build folders with a throwaway key and self-signed
#    certificate: the Windows program's Authenticode signature and SHA256SUMS.sig verify with
#    the certificate as the only CA, an altered SHA256SUMS does not, and every other archive is
#    the same as unsigned.
# Prints "RELEASE CHECKED", or what is wrong and exits 1.
#   tools/check-release.sh OUT BUILD_ROOT
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath "$1")
build_root=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "check-release.sh: $*" >&2
  failures=$((failures + 1))
}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_root/release-native/CMakeCache.txt")
linux=vandrel-helper-$version-linux-x86_64
windows=VandrelHelper-$version-windows-x86_64
debug=vandrel-helper-$version-debug
mkdir "$work/unpacked"
for archive in "$linux.tar.gz" "$debug.tar.gz" "$windows.zip"; do
  if [ ! -f "$out/$archive" ]; then
    fail "there is no $archive"
  elif [ "$archive" == "$windows.zip" ]; then
    python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
      "$out/$archive" "$work/unpacked"
  else
    tar -C "$work/unpacked" -xzf "$out/$archive"
  fi
done

# Every file of the archives, with a text that it must hold (the program's own version, or a
# line of its licence).
expected="
$linux/README.md|# Vandrel helper
$linux/bin/vandrel-helper|Vandrel helper $version
$linux/NOTICES/zlib.txt|Upstream-Name: zlib
$linux/NOTICES/isa-l.txt|Upstream-Name: isa-l
$linux/NOTICES/gtk3.txt|Upstream-Name: gtk+
$linux/NOTICES/glib.txt|Upstream-Name: GLib
$linux/NOTICES/LGPL-2.1.txt|GNU LESSER GENERAL PUBLIC LICENSE
$linux/NOTICES/gcc-runtime.txt|GCC RUNTIME LIBRARY EXCEPTION
$windows/README.md|# Vandrel helper
$windows/bin/VandrelHelper.exe|Vandrel.Helper\" version=\"$version.0\"
$windows/NOTICES/zlib.txt|Upstream-Name: zlib
$windows/NOTICES/isa-l.txt|Upstream-Name: isa-l
$windows/NOTICES/mingw-w64-runtime.txt|Upstream-Name: mingw-w64
$windows/NOTICES/gcc-runtime.txt|GCC RUNTIME LIBRARY EXCEPTION
$debug/vandrel-helper.debug|.debug_info
$debug/VandrelHelper.exe.debug|.debug_info"
diff <(cut -d'|' -f1 <<<"$expected" | sed '/^$/d' | sort) \
  <(cd "$work/unpacked" && find . -type f -printf '%P\n' | sort) >&2 ||
  fail "the archives do not hold the files above (< expected, > found)"
while IFS='|' read -r file text; do
  [ -n "$file" ] && [ -f "$work/unpacked/$file" ] || continue
  grep -qaF -- "$text" "$work/unpacked/$file" || fail "$file does not hold \"$text\""
done <<<"$expected"

# program | its debug file | readelf or objdump -h, which lists the sections
for programs in "$linux/bin/vandrel-helper|vandrel-helper.debug|readelf -S -W" \
  "$windows/bin/VandrelHelper.exe|VandrelHelper.exe.debug|x86_64-w64-mingw32-objdump -h"; do
  IFS='|' read -r program debug_file sections <<<"$programs"
  program=$work/unpacked/$program
  debug_path=$work/unpacked/$debug/$debug_file
  [ -f "$program" ] || continue
  listing=$($sections "$program")
  unstripped=$(grep -oE '\.(symtab|debug_[a-z_]+)' <<<"$listing" | tr '\n' ' ' || true)
  [ -z "$unstripped" ] || fail "$(basename "$program") is not stripped: $unstripped"
  [ -f "$debug_path" ] || continue
  grep -q '\.debug_info' <<<"$($sections "$debug_path" 2>/dev/null)" ||
    fail "$debug_file holds no debug information"
  # .gnu_debuglink: the file's name, padded with NULs to four bytes, then its CRC-32.
  link_fault="$(basename "$program")'s .gnu_debuglink does not name $debug_file"
  python3 - "$program" "$debug_path" <<'PY' || fail "$link_fault"
import os, struct, subprocess, sys, tempfile, zlib
program, debug = sys.argv[1:]
objcopy = "x86_64-w64-mingw32-objcopy" if program.endswith(".exe") else "objcopy"
with tempfile.TemporaryDirectory() as folder:
    section = os.path.join(folder, "link")
    subprocess.run([objcopy, "--dump-section", ".gnu_debuglink=" + section, program,
                    os.path.join(folder, "copy")], check=True, stderr=subprocess.DEVNULL)
    link = open(section, "rb").read()
name = link[: link.index(b"\0")]
crc = struct.unpack_from("<I", link, (len(name) + 4) & ~3)[0]
sys.exit(name != os.path.basename(debug).encode() or crc != zlib.crc32(open(debug, "rb").read()))
PY
done

program=$work/unpacked/$linux/bin/vandrel-helper
if [ -f "$program" ] && [ -f "$work/unpacked/$debug/vandrel-helper.debug" ]; then
  build_id=$(readelf -n "$program" | sed -n 's/.*Build ID: //p')
  [ -n "$build_id" ] || fail "vandrel-helper has no build ID"
  debug_id=$(readelf -n "$work/unpacked/$debug/vandrel-helper.debug" 2>/dev/null |
    sed -n 's/.*Build ID: //p')
  [ "$debug_id" == "$build_id" ] || fail "vandrel-helper.debug has another build ID"
fi
program=$work/unpacked/$windows/bin/VandrelHelper.exe
if [ -f "$program" ]; then
  # The COFF header after "PE\0\0": machine, sections, time stamp, symbol table, symbols.
  header=$(python3 -c 'import struct, sys
data = open(sys.argv[1], "rb").read()
print(*struct.unpack_from("<HHIII", data, struct.unpack_from("<I", data, 0x3c)[0] + 4))' "$program")
  read -r _ _ stamp _ symbols <<<"$header"
  [ "$symbols" == 0 ] || fail "VandrelHelper.exe has $symbols symbols"
  [ "$stamp" == 0 ] || fail "VandrelHelper.exe's time stamp is $stamp, not 0"
fi

# Signed with a throwaway key, made again from the same build folders, with the times of the
# archives checked above.
if [ -f "$out/$linux.tar.gz" ]; then
  SOURCE_DATE_EPOCH=$(python3 -c 'import sys, tarfile
print(tarfile.open(sys.argv[1]).next().mtime)' "$out/$linux.tar.gz")
  export SOURCE_DATE_EPOCH
fi
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 1 \
  -subj "/CN=Vandrel helper test signer" -addext extendedKeyUsage=codeSigning 2>/dev/null
SIGN_KEY=$work/key.pem SIGN_CERT=$work/cert.pem bash "$root/tools/package.sh" "$build_root" \
  "$work/signed" >/dev/null
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extract(sys.argv[2], sys.argv[3])' \
  "$work/signed/$windows.zip" "$windows/bin/VandrelHelper.exe" "$work/signed"
signed_program=$work/signed/$windows/bin/VandrelHelper.exe
if ! osslsigncode verify -CAfile "$work/cert.pem" -in "$signed_program" >"$work/verify.log" 2>&1; then
  cat "$work/verify.log" >&2
  fail "the Windows program's signature does not verify"
fi
cms_verify() { # SUMS
  openssl cms -verify -binary -inform PEM -in "$work/signed/SHA256SUMS.sig" -content "$1" \
    -CAfile "$work/cert.pem" -purpose any -out /dev/null 2>"$work/cms.log"
}
if ! cms_verify "$work/signed/SHA256SUMS"; then
  cat "$work/cms.log" >&2
  fail "SHA256SUMS.sig does not verify"
fi
sed '1s/^./x/' "$work/signed/SHA256SUMS" >"$work/altered"
! cms_verify "$work/altered" || fail "SHA256SUMS.sig verifies an altered SHA256SUMS"
(cd "$work/signed" && sha256sum --quiet -c SHA256SUMS) || fail "the signed SHA256SUMS is wrong"
for archive in "$linux.tar.gz" "$debug.tar.gz"; do
  cmp -s "$out/$archive" "$work/signed/$archive" || fail "signing changed $archive"
done
! cmp -s "$out/$windows.zip" "$work/signed/$windows.zip" ||
  fail "the signed Windows archive is the unsigned one"

[ "$failures" == 0 ] || exit 1
echo "RELEASE CHECKED"
