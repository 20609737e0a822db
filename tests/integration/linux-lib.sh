# The set-up of the tests of the real Linux program. Source it, then:
#   $scratch               a temporary folder, removed on exit after `on_exit` has run
#   $log                   the product's log file, under $scratch
#   fail, log_lines, expect_lines, expect_log   from ../log-lib.sh
#   hold_mutex SECONDS     holds the main application's mutex in the background, as the main
#                          application does while it runs; returns once it is held
#   end_holder             lets it go at once (also on exit)
# The log and the mutex live under $scratch, and the system bus is pointed at nothing, so that
# no test can ever reach the machine's own udisks2.

scratch=$(mktemp -d)
holder=
on_exit() { :; }
trap 'on_exit; end_holder; rm -rf "$scratch"' EXIT

export XDG_DATA_HOME=$scratch/data XDG_RUNTIME_DIR=$scratch/run
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$scratch/no-bus
mkdir -m 700 "$XDG_RUNTIME_DIR"
# No display: a refusal goes to standard error.
unset DISPLAY WAYLAND_DISPLAY
log=$XDG_DATA_HOME/Tolvence/Vandrel/Vandrel.log

source "$(dirname "${BASH_SOURCE[0]}")/../log-lib.sh"

hold_mutex() {
  # -o: the lock stays with flock itself, not with the command it runs.
  flock -o "$XDG_RUNTIME_DIR/VANDREL_MUTEX_OBJECT" -c "touch '$scratch/held'; sleep $1" \
    >/dev/null 2>&1 &
  holder=$!
  while [ ! -e "$scratch/held" ]; do sleep 0.05; done
  rm -f "$scratch/held"
}

end_holder() {
  [ -n "$holder" ] || return 0
  pkill -P "$holder" 2>/dev/null
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  holder=
}
