#!/usr/bin/env bash
# The DLLs the Windows program imports statically. The loader resolves them before any code of
# the program runs, so the search order the program sets at start-up cannot protect them: each
# must be one that Windows only ever takes from the system folder, whatever lies beside the
# program.
#   imports.sh HELPER.exe OBJDUMP
set -uo pipefail
helper=$1
objdump=$2
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The KnownDLLs: the entries of HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs
# that Windows 7, 8.1, 10 and 11 all have (combase, gdiplus and shcore came with 8; iertutil,
# lpk, urlmon, usp10 and wininet left with 10). The session manager maps them from system32 at
# boot and the loader takes these names from there only. ntdll is not in the key, but the
# system maps it into every process itself.
known_dlls=(
  advapi32 clbcatq comdlg32 difxapi gdi32 imagehlp imm32 kernel32 msctf msvcrt normaliz nsi
  ntdll ole32 oleaut32 psapi rpcrt4 sechost setupapi shell32 shlwapi user32 wldap32 ws2_32
)
# Not a KnownDLL, but bound by the program's manifest to the side-by-side assembly of the common
# controls version 6, which the loader takes from the system's WinSxS folder.
side_by_side=(comctl32)

imports=$("$objdump" -p "$helper" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
[ -n "$imports" ] || fail "no DLL names in the output of $objdump -p"
echo "imports: $(echo $imports)"

allowed=" ${known_dlls[*]} ${side_by_side[*]} "
for dll in $imports; do
  [[ "$allowed" == *" ${dll%.dll} "* ]] ||
    fail "$dll is imported, but it is no KnownDLL: a $dll beside the program would be loaded"
done

grep -aq 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' "$helper" ||
  fail "the manifest does not bind comctl32 to the common controls assembly version 6"
echo PASS
