#!/usr/bin/env bash
# Installs what is needed, builds the Linux and Windows programs and shows the helper's main
# job: an update from a sample ZIP package into a scratch folder, with the progress dialog (on
# the display, under Xvfb when there is none, or on the terminal), then the installed tree and
# the log.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
# JOBS: how many compilers run at once; the machine's cores by default (as in tools/test.sh).
jobs=${JOBS:-$(nproc)}
cmake --preset native >/dev/null && cmake --build --preset native -j "$jobs" --target vandrel-helper >/dev/null
cmake --preset mingw >/dev/null && cmake --build --preset mingw -j "$jobs" --target VandrelHelper >/dev/null
helper=build/native/src/vandrel-helper
echo "Built $helper and build/mingw/src/VandrelHelper.exe"

scratch=$(mktemp -d)
xvfb=
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
export XDG_DATA_HOME=$scratch/data XDG_RUNTIME_DIR=$scratch/run
mkdir -m 700 "$XDG_RUNTIME_DIR"

# The sample package: a program, a nested file, a post-install batch file (run by /bin/sh on
# Linux; it takes two seconds, so the dialog stays up a moment) and a repair tool of its own.
package=$scratch/package
mkdir -p "$package/Temp" "$package/Docs"
printf '#!/bin/sh\necho "Vandrel 2.0"\n' >"$package/Vandrel.exe"
echo "Release notes of Vandrel 2.0" >"$package/Docs/Release Notes.txt"
printf 'sleep 2\necho "PostScript.bat ran in $PWD" >>install-record.txt\n' >"$package/Temp/PostScript.bat"
printf '#!/bin/sh\necho "RepairTool.exe ran in $PWD" >>"$(dirname "$0")/install-record.txt"\n' \
  >"$package/RepairTool.exe"
chmod 755 "$package/Vandrel.exe" "$package/RepairTool.exe"
(cd "$package" && zip -qr "$scratch/Vandrel Update.zip" .)
target=$scratch/Vandrel

# The dialog: on this display, else on a private Xvfb (a screenshot is kept), else the terminal.
screenshot=
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  n=87
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  export DISPLAY=":$n"
  mkdir -p build
  screenshot=build/demo-dialog.png
fi
echo "--- $helper update \"$scratch/Vandrel Update.zip\" \"$target\""
"$helper" update "$scratch/Vandrel Update.zip" "$target" &
helper_pid=$!
if [ -n "$screenshot" ]; then
  window=$(timeout 10 xdotool search --sync --name "^Vandrel - Check for Update$" | head -n 1 || true)
  sleep 0.5
  [ -n "$window" ] && import -window "$window" "$screenshot" && echo "The dialog, as shown on Xvfb: $screenshot"
fi
wait "$helper_pid"
echo "Exit status $?"
sleep 0.2  # the repair tool runs on its own after the helper

echo "--- installed into $target"
(cd "$target" && find . -mindepth 1 | sort)
echo "--- $target/install-record.txt"
cat "$target/install-record.txt"
echo "--- $XDG_DATA_HOME/Tolvence/Vandrel/Vandrel.log"
tr -d '\r' <"$XDG_DATA_HOME/Tolvence/Vandrel/Vandrel.log"
