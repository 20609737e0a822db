# The set-up of the tests of the real Linux program. Source it, then:
#   $scratch               a temporary folder, removed on exit after `on_exit` has run
#   $log                   the product's log file, under $scratch
#   fail, log_lines, expect_lines, expect_log   from ../log-lib.sh
# The log and the mutex live under $scratch, and the system bus is pointed at nothing, so that
# no test can ever reach the machine's own udisks2.

scratch=$(mktemp -d)
on_exit() { :; }
trap 'on_exit; rm -rf "$scratch"' EXIT

export XDG_DATA_HOME=$scratch/data XDG_RUNTIME_DIR=$scratch/run
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$scratch/no-bus
mkdir -m 700 "$XDG_RUNTIME_DIR"
# No display: a refusal goes to standard error.
unset DISPLAY WAYLAND_DISPLAY
log=$XDG_DATA_HOME/Tolvence/Vandrel/Vandrel.log

source "$(dirname "${BASH_SOURCE[0]}")/../log-lib.sh"
