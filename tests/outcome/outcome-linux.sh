#!/usr/bin/env bash
# The outcome reader on logs of real runs of the Linux program: one run for each row of the
# README's outcome table, each read back from the log that has every run before it in it.
#   outcome-linux.sh PATH/TO/vandrel-helper PATH/TO/vandrel_read_outcome
set -uo pipefail
helper=$1
reader=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../integration/linux-lib.sh"

printf '#!/bin/sh\ntrue\n' >"$scratch/repair"
python3 "$here/make-packages.py" "$scratch" 'true' "$scratch/repair" || fail "packages"

# expect PACKAGE TARGET OUTCOME: the reader's answer for the last run of `update PACKAGE TARGET`.
expect() {
  local present=0 said
  [ -e "$1" ] && present=1
  said=$("$reader" "$log" "$1" "$2" "$present") || fail "the reader failed"
  [ "$said" == "$3" ] || fail "update $1 $2: the reader said \"$said\", not \"$3\""
}
update() { timeout 60 "$helper" update "$@" 2>/dev/null || fail "update $*: exit status $?"; }

update "$scratch/whole.zip" "$scratch/whole"
expect "$scratch/whole.zip" "$scratch/whole" "installed whole, batch ran, repair tool started"

update "$scratch/passed.zip" "$scratch/passed"
expect "$scratch/passed.zip" "$scratch/passed" "installed, entries passed over, passed over 1"

update "$scratch/damaged.zip" "$scratch/damaged"
expect "$scratch/damaged.zip" "$scratch/damaged" "stopped at 1, damaged 6"

update "$scratch/notzip.zip" "$scratch/notzip"
expect "$scratch/notzip.zip" "$scratch/notzip" "untouched, damaged 18"

update "$scratch/missing.zip" "$scratch/missing"
expect "$scratch/missing.zip" "$scratch/missing" "untouched, other"

mkdir -p "$scratch/clash" && echo old >"$scratch/clash/sub"
update "$scratch/clash.zip" "$scratch/clash"
expect "$scratch/clash.zip" "$scratch/clash" "untouched, other"

printf '#!/bin/sh\ntrue\n' >"$scratch/prog-2" && chmod 755 "$scratch/prog-2"
update "$scratch/prog-2" "$scratch/prog"
expect "$scratch/prog-2" "$scratch/prog" "single program replaced"
# A copy that cannot be made (TARGET's folder is a file): PACKAGE stays, and so does TARGET.
printf '#!/bin/sh\ntrue\n' >"$scratch/prog-3"
echo file >"$scratch/no-folder"
update "$scratch/prog-3" "$scratch/no-folder/prog"
expect "$scratch/prog-3" "$scratch/no-folder/prog" "single program kept"

timeout 60 "$helper" update "$scratch/whole.zip" "$scratch/later" now 2>/dev/null
expect "$scratch/whole.zip" "$scratch/later" "not understood"

hold_mutex 60
update "$scratch/whole.zip" "$scratch/refused"
end_holder
expect "$scratch/whole.zip" "$scratch/refused" "refused"

# The earlier runs are still told from the whole log, later runs in between.
expect "$scratch/damaged.zip" "$scratch/damaged" "stopped at 1, damaged 6"

# A run cut short, as a killed helper leaves it: the whole run's lines up to its second entry.
cut=$(grep -n -m 1 'Extract the 1 Entry' "$log" | cut -d: -f1)
head -n "$cut" "$log" >"$scratch/cut.log"
log=$scratch/cut.log
expect "$scratch/whole.zip" "$scratch/whole" "running or killed"

echo PASS
