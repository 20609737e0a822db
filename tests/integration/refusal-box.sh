#!/usr/bin/env bash
# With a display, the Linux refusal is a GTK message box titled with the command's caption;
# the command gives up once the user has pressed OK.
#   refusal-box.sh PATH/TO/vandrel-helper
set -uo pipefail
helper=$1
scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do pkill -P "$p" 2>/dev/null; kill "$p" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

source "$(dirname "$0")/xvfb-lib.sh"
start_xvfb 800x600x24 || fail "no display: Xvfb did not start or does not answer"
pids+=("$xvfb_pid")

export XDG_DATA_HOME=$scratch/data XDG_RUNTIME_DIR=$scratch/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
flock -o "$XDG_RUNTIME_DIR/VANDREL_MUTEX_OBJECT" sleep 60 >/dev/null 2>&1 &
pids+=($!)
sleep 0.3

for row in "update|Vandrel - Check for Update|/nowhere/p.zip /nowhere/t" "unmount|Vandrel - Eject Drive|/nowhere"; do
  IFS='|' read -r command caption params <<<"$row"
  # shellcheck disable=SC2086
  "$helper" "$command" $params 2>"$scratch/stderr" &
  helper_pid=$!
  # xdotool's whole answer, then its first window: `| head -1` could end before xdotool's next
  # write, and under pipefail its SIGPIPE failed the search.
  box=$(timeout 20 xdotool search --sync --name "^$caption\$") || fail "no box titled $caption"
  box=${box%%$'\n'*}
  kill -0 "$helper_pid" 2>/dev/null || fail "the helper ended while its box was shown"
  xdotool windowfocus --sync "$box" key Return
  timeout 10 tail --pid="$helper_pid" -f /dev/null || fail "OK did not end the $command command"
  wait "$helper_pid" || fail "exit status $?"
  ! grep -q "$caption:" "$scratch/stderr" || fail "the refusal went to standard error although a display was there"
done
echo PASS
