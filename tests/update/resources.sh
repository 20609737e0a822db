#!/usr/bin/env bash
# The progress dialog's resources: template 101 as the resource compiler writes it, and icon 102
# drawn again from its script, byte for byte.
#   resources.sh WINDRES
set -uo pipefail
windres=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$windres" -I "$root/res" -i "$root/res/VandrelHelper.rc" -O res -o "$work/helper.res" ||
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

if command -v convert >/dev/null; then
  bash "$root/res/icon/make-icon.sh" "$work/icon.ico" || fail "the icon script failed"
  cmp -s "$work/icon.ico" "$root/res/VandrelHelper.ico" ||
    fail "res/VandrelHelper.ico is not what res/icon/make-icon.sh draws"
fi
echo "PASS"
