#!/usr/bin/env bash
# The progress dialog's resources: template 101 as the resource compiler writes it, and icon 102
# drawn again from its script, byte for byte; the version from the project's, in the version
# resource and the manifest.
#   resources.sh WINDRES GENERATED_FOLDER VERSION
# GENERATED_FOLDER holds Version.h and the manifest that the build made; VERSION is the project's.
set -uo pipefail
windres=$1
generated=$2
version=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$windres" -I "$generated" -I "$root/res" -i "$root/res/VandrelHelper.rc" -O res -o "$work/helper.res" ||
  fail "the resource script does not compile"
"$windres" -i "$work/helper.res" -O rc -o "$work/helper.rc" || fail "cannot read the resources back"
template=$(sed -n '/^101 DIALOGEX/,/^END/p' "$work/helper.rc")
# Control styles: 0x58010000 is WS_CHILD | WS_VISIBLE | WS_DISABLED | WS_TABSTOP,
# 0x50020000 WS_CHILD | WS_VISIBLE | WS_GROUP, 0x50800000 WS_CHILD | WS_VISIBLE | WS_BORDER.
expected='101 DIALOGEX MOVEABLE PURE DISCARDABLE 0, 0, 320, 74
STYLE 0x80c808c8
CAPTION "Vandrel - Check for Update"
FONT 8, "MS Shell Dlg"
BEGIN
  PUSHBUTTON "Cancel", 2, 263, 52, 50, 14, 0x58010000
  LTEXT "Installing update. Please wait...", 1000, 7, 10, 306, 19, 0x50020000
  CONTROL "", 1001, "MSCTLS_PROGRESS32", 0x50800000, 7, 33, 273, 14
END'
[ "$template" == "$expected" ] || fail "template 101 differs:
$template"
grep -q '^102 14 /\* RT_GROUP_ICON \*/' "$work/helper.rc" || fail "no icon 102"

# The manifest: well-formed, carried as resource 1, and long paths declared in the namespace
# that Windows reads them from (an element in another namespace is silently ignored).
grep -q '^1 24 /\* RT_MANIFEST \*/' "$work/helper.rc" || fail "no manifest resource 1"
grep -q 'longPathAware' "$work/helper.rc" || fail "the manifest resource lacks longPathAware"
python3 - "$generated/VandrelHelper.manifest" <<'PY' || fail "the manifest's window settings"
import sys
import xml.etree.ElementTree as ET
settings = ET.parse(sys.argv[1]).getroot().find(
    "{urn:schemas-microsoft-com:asm.v3}application/{urn:schemas-microsoft-com:asm.v3}windowsSettings")
long_paths = settings.find("{http://schemas.microsoft.com/SMI/2016/WindowsSettings}longPathAware")
sys.exit(0 if long_paths is not None and long_paths.text == "true" else 1)
PY

# One version, the project's, in the version resource and the manifest: Windows shows the
# resource in the file's properties, and reads the manifest's as the assembly's.
file_version="$version.0"
grep -q "FILEVERSION ${file_version//./, }\$" "$work/helper.rc" || fail "FILEVERSION is not $file_version"
grep -q "VALUE \"ProductVersion\", \"$file_version\"" "$work/helper.rc" ||
  fail "ProductVersion is not $file_version"
grep -q "name=\"Tolvence.Vandrel.Helper\" version=\"$file_version\"" "$generated/VandrelHelper.manifest" ||
  fail "the manifest's version is not $file_version"

if command -v convert >/dev/null; then
  bash "$root/res/icon/make-icon.sh" "$work/icon.ico" || fail "the icon script failed"
  cmp -s "$work/icon.ico" "$root/res/VandrelHelper.ico" ||
    fail "res/VandrelHelper.ico is not what res/icon/make-icon.sh draws"
fi
echo "PASS"
