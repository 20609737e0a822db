#!/usr/bin/env bash
# Wine's relay trace of the real Windows program: the calls behind start-up, the DLL search
# order, the log file and the wait are made with exactly the intended arguments.
#   win32-calls.sh HELPER.exe TOOLS_FOLDER
set -uo pipefail
helper=$1
WINE_TOOLS=$2
source "$(dirname "$0")/wine-lib.sh"
wine_begin
trace=$(mktemp)
trap 'rm -f "$trace"; wine_end' EXIT

# The helper's own calls. Arguments after the fourth may carry junk in their upper 32 bits, so
# only the low 8 digits are compared.
helper_calls() {
  helper_thread_calls "$trace" | sed -e 's/^[0-9a-f]*:Call //' -e 's/ ret=[0-9a-f]*$//' |
    perl -pe 's/\b[0-9a-f]{1,8}([0-9a-f]{8})\b/$1/g'
}

expect_call() {
  grep -qF -- "$1" <<<"$calls" || fail "no call $1"
}

# The position of the first call that starts with $1 among the helper's calls.
call_position() { grep -nF -m1 -- "$1" <<<"$calls" | cut -d: -f1; }

appdata='C:\\users\\'"$(id -un)"'\\AppData\\Roaming'
log_path="$appdata\\\\Tolvence\\\\Vandrel\\\\Vandrel.log"

# A first line creates the log file, the next ones append.
rm -f "$WINE_LOG"
WINEDEBUG=+relay run_wine "$helper" unmount Q 2>"$trace" || fail "exit status $?"
calls=$(helper_calls)
expect_call 'comctl32.InitCommonControlsEx('
expect_call 'shell32.SHGetSpecialFolderLocation(00000000,0000001a,'
expect_call "shell32.SHCreateDirectoryExW(00000000,"
expect_call "L\"$appdata\\\\Tolvence\\\\Vandrel\\\\\",00000000)"
expect_call "KERNEL32.GetFileAttributesW("
# A new log with GENERIC_WRITE, an existing one with FILE_APPEND_DATA alone (the right to cut a
# line back is asked for only when one comes up short); no sharing; a link or junction at the
# log's name opened itself (FILE_FLAG_OPEN_REPARSE_POINT), never followed.
expect_call "L\"$log_path\",40000000,00000000,00000000,00000001,00200080,00000000)"
expect_call "L\"$log_path\",00000004,00000000,00000000,00000003,00200080,00000000)"
other=$(grep -F "CreateFileW(" <<<"$calls" | grep -F "L\"$log_path\"," |
  grep -vF -e ",40000000,00000000,00000000,00000001," -e ",00000004,00000000,00000000,00000003,")
[ -z "$other" ] || fail "the log was opened otherwise in an ordinary run: $other"
expect_call 'KERNEL32.CreateMutexW(00000000,00000000,'
expect_call 'L"VANDREL_MUTEX_OBJECT")'
expect_call 'KERNEL32.FlushFileBuffers('
grep -qE 'KERNEL32.WideCharToMultiByte\(0000fde9,00000000,' <<<"$calls" || fail "no UTF-8 conversion of a line"
grep -qE 'SHGetPathFromIDListW\(' <<<"$calls" || fail "no SHGetPathFromIDListW"
[ "$(grep -c 'CreateMutexW' <<<"$calls")" == 1 ] || fail "one probe expected"
# Only the system folder is searched for DLLs (LOAD_LIBRARY_SEARCH_SYSTEM32), set before the
# static initialisation that registers the completion message, and so before the mutex probe.
search=$(call_position 'KERNEL32.SetDefaultDllDirectories(00000800)')
[ -n "$search" ] || fail "no SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)"
[ "$search" -lt "$(call_position 'user32.RegisterWindowMessageW(')" ] ||
  fail "the DLL search order is set after static initialisation"
[ "$search" -lt "$(call_position 'KERNEL32.CreateMutexW(')" ] ||
  fail "the DLL search order is set after the mutex probe"

# A refused wait: the 3000 ms pause and the error box with one OK button, owned by nobody.
start_standin 60
WINEDEBUG=+relay run_wine "$helper" unmount Q 2>"$trace" &
helper_pid=$!
run_wine "$WINE_TOOLS/vandrel_probe.exe" msgbox "Vandrel - Eject Drive" 30000 >/dev/null ||
  fail "no refusal box"
wait "$helper_pid"
stop_standin
calls=$(helper_calls)
expect_call 'Sleep(00000bb8)'
grep -qE 'user32.MessageBoxW\(00000000,[0-9a-f]+ L"We can.t eject your Vandrel drive now.*",[0-9a-f]+ L"Vandrel - Eject Drive",00000010\)' <<<"$calls" ||
  fail "no MessageBoxW(NULL, text, caption, MB_ICONERROR | MB_OK)"
[ "$(grep -c 'CreateMutexW' <<<"$calls")" == 2 ] || fail "two probes expected"
[ "$(grep -c 'CloseHandle' <<<"$calls")" -ge 2 ] || fail "the probes' handles were not closed"
echo PASS
