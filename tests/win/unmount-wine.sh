#!/usr/bin/env bash
# The real Windows program's unmount command under Wine. Wine's C: holds the system folder, and
# it, like every drive that Wine maps to a folder, answers storage device number 0: it lies on
# the running system's disk, which counts as no disk (-1) and is never looked for. A drive that
# Wine takes for a network drive answers number 1; Wine has no disk device interfaces, so its
# lookup ends with no match.
# Wine's relay trace shows each call into a Windows DLL with its arguments: the volume path
# and the calls of the lookup are checked there, exactly as they are made.
#   unmount-wine.sh HELPER.exe TOOLS_FOLDER
set -uo pipefail
helper=$1
tools=$2
WINE_TOOLS=$tools
source "$(dirname "$0")/wine-lib.sh"
wine_begin
relay=$(mktemp)
network=$(mktemp -d)
# Mountmgr reads the drives as it starts: the server goes, and the next program starts it anew.
drop_network_drive() {
  run_wine reg delete 'HKLM\Software\Wine\Drives' /v n: /f >/dev/null 2>&1
  rm -f "$WINEPREFIX/dosdevices/n:"
  wineserver -k
}
trap 'rm -f "$relay"; drop_network_drive; rm -rf "$network"; wine_end' EXIT
ln -sfn "$network" "$WINEPREFIX/dosdevices/n:"
run_wine reg add 'HKLM\Software\Wine\Drives' /v n: /t REG_SZ /d network /f >/dev/null 2>&1 ||
  fail "no network drive"
wineserver -k

expect_lines() {
  local what=$1 actual=$2 expected
  shift 2
  expected=$(printf '%s\n' "$@")
  [ "$actual" == "$expected" ] || fail "$what differs:
--- expected
$expected
--- actual
$actual"
}

# The lookup's calls from the program itself, with the addresses of buffers and handles masked.
lookup_calls() {
  helper_thread_calls "$1" | grep -a -E '^[0-9a-f]+:Call (KERNEL32|setupapi|cfgmgr32)\.(CreateFileW\([0-9a-f]+ L"\\\\\\\\\.\\\\|DeviceIoControl|SetupDi|CM_).* ret=1400' |
    sed -E -e 's/^[0-9a-f]+:Call [A-Za-z0-9]+\.//' -e 's/ ret=[0-9a-f]+$//' \
      -e 's/^CreateFileW\([0-9a-f]+ /CreateFileW(/' \
      -e 's/^DeviceIoControl\([0-9a-f]+,(.*),[0-9a-f]+,0000000c,[0-9a-f]+,/DeviceIoControl(HANDLE,\1,BUFFER,0000000c,COUNT,/' \
      -e 's/^SetupDiGetClassDevsW\([0-9a-f]+,/SetupDiGetClassDevsW(GUID,/' \
      -e 's/^SetupDiEnumDeviceInterfaces\([0-9a-f]+,00000000,[0-9a-f]+,([0-9a-f]+),[0-9a-f]+\)/SetupDiEnumDeviceInterfaces(SET,00000000,GUID,\1,DATA)/' \
      -e 's/^SetupDiDestroyDeviceInfoList\([0-9a-f]+\)/SetupDiDestroyDeviceInfoList(SET)/'
}

# The volume is opened with no access and read sharing and its number read into 12 bytes; then
# the system folder's volume likewise; then, off the system's disk, the present disk interfaces
# are asked for (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE): none under Wine.
number_of() {
  printf '%s\n' "CreateFileW(L\"\\\\\\\\.\\\\$1:\",00000000,00000001,00000000,00000003,00000000,00000000)" \
    'DeviceIoControl(HANDLE,002d1080,00000000,00000000,BUFFER,0000000c,COUNT,00000000)'
}
walk_calls=(
  'SetupDiGetClassDevsW(GUID,00000000,00000000,00000012)'
  'SetupDiEnumDeviceInterfaces(SET,00000000,GUID,00000000,DATA)'
  'SetupDiDestroyDeviceInfoList(SET)'
)

# drive argument | device-number line | the lookup's calls, one per line
cases=(
  "C|-1|$(number_of C)
$(number_of C)"
  # Only the first unit counts: "C:\" names the same volume as "C".
  "C:\\|-1|$(number_of C)
$(number_of C)"
  # Used as it comes: a lower-case letter stays lower-case.
  "c|-1|$(number_of c)
$(number_of C)"
  "N|1|$(number_of N)
$(number_of C)
$(printf '%s\n' "${walk_calls[@]}")"
  # An empty argument leaves the terminating NUL where the letter would stand: "\\.\" does
  # not open, the line shows 0 and nothing is enumerated.
  '|0|CreateFileW(L"\\\\.\\",00000000,00000001,00000000,00000003,00000000,00000000)'
)
for row in "${cases[@]}"; do
  IFS='|' read -r drive number calls <<<"${row%%$'\n'*}"
  calls=${row#*|*|}
  rm -f "$WINE_LOG"
  WINEDEBUG=+relay run_wine "$helper" unmount "$drive" >/dev/null 2>"$relay" ||
    fail "exit status $? for \"$drive\""
  expect_lines "log for \"$drive\"" "$(log_lines)" \
    "INFO: [Helper]InitInstance visited." \
    "INFO: [Helper]CommandLine. Parameter: 1. Content: unmount" \
    "INFO: [Helper]CommandLine. Parameter: 2. Content: $drive" \
    "INFO: [Helper]Unmount was visited." \
    "INFO: [Helper]Vandrel's device number is: $number."
  expect_lines "calls for \"$drive\"" "$(lookup_calls "$relay")" "$calls"
done

# The stand-in main application holds the mutex past the pause: the eject refusal, and the
# volume is never opened.
rm -f "$WINE_LOG"
start_standin 60
WINEDEBUG=+relay run_wine "$helper" unmount C >/dev/null 2>"$relay" &
helper_pid=$!
shown=$(run_wine "$tools/vandrel_probe.exe" msgbox "Vandrel - Eject Drive" 30000) ||
  fail "no refusal box"
wait "$helper_pid" || fail "exit status $? after refusal"
stop_standin
[ "${shown%$'\r'}" == "We can't eject your Vandrel drive now, please ensure you have closed all files inside your Vandrel drive and try again." ] ||
  fail "box text: $shown"
expect_lines "log after refusal" "$(log_lines)" \
  "INFO: [Helper]InitInstance visited." \
  "INFO: [Helper]CommandLine. Parameter: 1. Content: unmount" \
  "INFO: [Helper]CommandLine. Parameter: 2. Content: C" \
  "INFO: [Helper]Unmount was visited." \
  "INFO: [Helper]Vandrel.exe is still alive, wait for it to terminate itself."
expect_lines "calls after refusal" "$(lookup_calls "$relay")" ""

echo "PASS"
