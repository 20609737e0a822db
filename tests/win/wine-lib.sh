# Shell functions for tests that run the real Windows program under Wine. Source it, then:
#   wine_begin             prefix (WINEPREFIX, default build/mingw/wineprefix), display, log path
#   wine_display           the display alone (DISPLAY), for a test that makes its own prefix
#   wine_end               stops what wine_begin started (also on exit, through a trap)
#   run_wine PROGRAM ARGS  runs a Windows program and returns its exit status
#   $WINE_LOG              the product's log file inside the prefix
#   $log, fail, log_lines, expect_lines, expect_log   from ../log-lib.sh
#   expect_single_executable_log PACKAGE TARGET
#                          the whole log of an update of a single executable, the helper's
#                          arguments as given
#   helper_thread_calls TRACE
#                          the relay-trace lines of the helper's main thread
#   new_folder_steps TRACE FOLDER FILE
#                          what the relay trace shows between the making of FOLDER and the move
#                          of FILE, a file in it, into place (see below)

here_wine_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_root=$(cd "$here_wine_lib/../.." && pwd)

export WINEPREFIX=${WINEPREFIX:-$repo_root/build/mingw/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

run_wine() { "$repo_root/tools/wine-run" "$@"; }

source "$here_wine_lib/../log-lib.sh"

xvfb_pid=
wine_end() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  xvfb_pid=
  return 0
}

# A display of our own for windows and message boxes: DISPLAY is set, and wine_end stops it.
wine_display() {
  local n
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do
      [ -e "/tmp/.X11-unix/X$n" ] && break
      sleep 0.1
    done
    if kill -0 "$xvfb_pid" 2>/dev/null; then
      export DISPLAY=":$n"
      break
    fi
  done
}

wine_begin() {
  wine_display
  trap wine_end EXIT
  # Makes the prefix on first use.
  run_wine cmd /c exit >/dev/null 2>&1 || true
  WINE_LOG="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/Tolvence/Vandrel/Vandrel.log"
  export WINE_LOG
  log=$WINE_LOG
}

# Starts the stand-in main application for SECONDS and returns once it holds the mutex;
# its process id is in $standin_pid. stop_standin ends it at once. With "denied" after SECONDS,
# the mutex is one that nobody may open, as that of a main application run elevated.
start_standin() {
  local seconds=$1 out
  out=$(mktemp)
  standin_stop=$(mktemp -u)
  run_wine "$WINE_TOOLS/vandrel_standin.exe" "$seconds" "$(winepath -w "$standin_stop" 2>/dev/null)" \
    ${2:+"$2"} >"$out" &
  standin_pid=$!
  for _ in $(seq 300); do
    grep -q holding "$out" && break
    sleep 0.1
  done
  rm -f "$out"
}

stop_standin() {
  touch "$standin_stop"
  wait "$standin_pid" 2>/dev/null
  rm -f "$standin_stop"
}

expect_single_executable_log() {
  expect_log "INFO: [Helper]InitInstance visited." \
    "INFO: [Helper]CommandLine. Parameter: 1. Content: update" \
    "INFO: [Helper]CommandLine. Parameter: 2. Content: $1" \
    "INFO: [Helper]CommandLine. Parameter: 3. Content: $2" \
    "INFO: [Helper]Relaunch was visited." \
    "INFO: [Helper]Install single EXE file. From $1 To $2."
}

# From a WINEDEBUG=+relay trace, the calls of the helper's main thread: the thread that
# registers the completion message. Other Wine processes (services, device manager) make some
# of the same calls while the helper runs, so a trace must be narrowed to it.
helper_thread_calls() {
  local thread
  thread=$(grep -a -m1 'RegisterWindowMessageW([0-9a-f]* L"WM_EVENT_UPDATE_UI")' "$1" | cut -d: -f1)
  [ -n "$thread" ] || fail "no RegisterWindowMessageW(\"WM_EVENT_UPDATE_UI\") in the trace"
  grep -a "^$thread:Call " "$1"
}

# From a WINEDEBUG=+relay trace, the steps from the making of the folder FOLDER to the move of
# FILE, a file in it, into place, one a line: "CreateDirectoryW"; "CreateFileW(parent)" when the
# parent is first opened as a folder for writing (GENERIC_WRITE, FILE_FLAG_BACKUP_SEMANTICS);
# "FlushFileBuffers(parent)" when that handle is flushed, with "failed" after it unless the flush
# succeeded; "MoveFileExW(file)". FOLDER and FILE are Windows paths as the helper passes them
# (the extended-length form under the target). The flags are the sixth argument, whose upper 32
# bits the trace shows with whatever the register held ("102000000"): only the low 8 digits count.
new_folder_steps() {
  local escape='s/\\/\\\\/g'
  MADE=$(sed -e "$escape" <<<"$2") PARENT=$(sed -e "$escape" <<<"${2%\\*}") \
    FILE=$(sed -e "$escape" <<<"$3") awk '
    function thread(line) { return substr(line, 1, index(line, ":")) }
    /:Call KERNEL32\.CreateDirectoryW\(/ && index($0, "L\"" ENVIRON["MADE"] "\"") {
      print "CreateDirectoryW"; made = 1; next
    }
    made && !opened && /:Call KERNEL32\.CreateFileW\(/ &&
      index($0, "L\"" ENVIRON["PARENT"] "\",40000000,") && $0 ~ /,[0-9a-f]*02000000,/ {
      opening = thread($0); opened = 1; next
    }
    opening != "" && index($0, opening "Ret  KERNEL32.CreateFileW() retval=") == 1 {
      handle = $0; sub(/.*retval=/, "", handle); sub(/ .*/, "", handle); opening = ""
      print "CreateFileW(parent)"; next
    }
    handle != "" && /:Call KERNEL32\.FlushFileBuffers\(/ && index($0, "(" handle ")") {
      flushing = thread($0); handle = ""; next
    }
    flushing != "" && index($0, flushing "Ret  KERNEL32.FlushFileBuffers() retval=") == 1 {
      print ($0 ~ /retval=0*1 / ? "FlushFileBuffers(parent)" : "FlushFileBuffers(parent) failed")
      flushing = ""; next
    }
    made && /:Call KERNEL32\.MoveFileExW\(/ && index($0, ",") &&
      index(substr($0, index($0, ",")), "L\"" ENVIRON["FILE"] "\"") { print "MoveFileExW(file)"; exit }
  ' "$1"
}
