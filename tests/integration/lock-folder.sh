#!/usr/bin/env bash
# The real Linux program when the folder of the main application's lock is missing or cannot be
# trusted: it falls back to ~/.cache/Tolvence/Vandrel, and where neither folder can be trusted it
# refuses exactly as while the main application runs, saying why on standard error. A second
# user cannot stop it: what that user makes in /tmp is not looked at. Needs root (folders owned
# by another user, a /tmp of its own in a mount namespace); skipped otherwise.
#   lock-folder.sh PATH/TO/vandrel-helper
set -uo pipefail
helper=$1

if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
  echo "SKIP: needs root and unshare"
  exit 77
fi
# A /tmp of its own, so that what the second user makes there is this test's alone. The
# checkout or the build may lie under /tmp (a CI clone there): the machine's /tmp stays
# reachable at a folder of /run, and this script and the helper are run from there.
if [ -z "${LOCK_FOLDER_ISOLATED:-}" ]; then
  outside=$(mktemp -d /run/vandrel-lock-folder.XXXXXX) || exit 1
  LOCK_FOLDER_ISOLATED=1 unshare --mount --propagation private bash -c '
    outside=$1 script=$2 helper=$3
    mount --bind /tmp "$outside" && mount -t tmpfs tmpfs /tmp || exit 1
    [[ $script != /tmp/* ]] || script=$outside${script#/tmp}
    [[ $helper != /tmp/* ]] || helper=$outside${helper#/tmp}
    exec bash "$script" "$helper"' bash "$outside" "$(realpath "$0")" "$(realpath "$helper")"
  status=$?
  rmdir "$outside"
  exit "$status"
fi

source "$(dirname "$0")/linux-lib.sh"
export HOME=$scratch/home
fallback=$HOME/.cache/Tolvence/Vandrel
other=nobody
refusal="Vandrel - Check for Update: We can't update your Vandrel software now, please ensure you have closed all files inside your Vandrel drive and try again."
as_other() { setpriv --reuid="$other" --regid="$(id -g "$other")" --clear-groups "$@"; }

# Each case: a name, what XDG_RUNTIME_DIR is, how the home and the fallback folder are made,
# whether a holder keeps the lock in the fallback folder, and what the helper must do ("goes on",
# or "refuses" with a reason on standard error naming the folder).
#   runtime: unset | missing (a folder that does not exist) | file (a plain file)
#   folders: a command run after the home (mode 700, ours) is made
cases=(
  "another user made /tmp/vandrel-UID first|unset|as_other mkdir -m 700 /tmp/vandrel-$(id -u)|no|goes on|"
  "fallback owned by another user|unset|mkdir -p -m 700 $fallback && chown $other $fallback|no|refuses|$fallback"
  "runtime missing, fallback open to all|missing|mkdir -p -m 700 $fallback && chmod 777 $fallback|no|refuses|$fallback"
  "home open to all|unset|chmod 777 $HOME|no|refuses|$HOME"
  "home owned by another user|unset|chown $other $HOME|no|refuses|$HOME"
  "a folder on the way owned by another user|unset|mkdir -m 755 $HOME/.cache && chown $other $HOME/.cache|no|refuses|$HOME/.cache"
  "a link on the way|unset|mkdir -m 700 $scratch/elsewhere && ln -s $scratch/elsewhere $HOME/.cache|no|refuses|$HOME/.cache"
  "runtime missing, fallback trusted, free|missing|:|no|goes on|"
  "runtime missing, fallback trusted, held|missing|mkdir -p -m 700 $fallback|yes|refuses|"
  "runtime a file, fallback trusted, held|file|mkdir -p -m 700 $fallback|yes|refuses|"
  "runtime unset, fallback trusted, held|unset|mkdir -p -m 700 $fallback|yes|refuses|"
)

# Every case runs, and each one's fault is told: a fault in one says little about the others.
faults=0
case_fault() {
  echo "FAIL: $name: $*" >&2
  faults=$((faults + 1))
}
for row in "${cases[@]}"; do
  IFS='|' read -r name runtime folders held outcome reason <<<"$row"
  rm -rf "$HOME" "$log" "$scratch/runtime-file" "$scratch/elsewhere" /tmp/vandrel-*
  mkdir -m 700 "$HOME"
  case $runtime in
    unset) unset XDG_RUNTIME_DIR ;;
    missing) export XDG_RUNTIME_DIR=$scratch/no-such-folder ;;
    file) touch "$scratch/runtime-file" && export XDG_RUNTIME_DIR=$scratch/runtime-file ;;
  esac
  eval "$folders" || case_fault "setting up: $folders"
  if [ "$held" == yes ]; then
    flock -o "$fallback/VANDREL_MUTEX_OBJECT" -c "touch '$scratch/held'; sleep 30" >/dev/null 2>&1 &
    holder=$!
    while [ ! -e "$scratch/held" ]; do sleep 0.05; done
    rm -f "$scratch/held"
  fi
  started=$SECONDS
  timeout 20 "$helper" update /nowhere/pkg.zip /nowhere/target 2>"$scratch/stderr" ||
    case_fault "exit status $?"
  took=$((SECONDS - started))
  end_holder
  still_alive=$(log_lines | grep -c 'still alive')
  installed=$(log_lines | grep -c 'Install ZIP package')
  if [ "$outcome" == "goes on" ]; then
    [ "$still_alive" == 0 ] && [ "$installed" == 1 ] || case_fault "did not go on at once"
    continue
  fi
  if [ "$still_alive" != 1 ] || [ "$installed" != 0 ]; then
    case_fault "did not wait and refuse: $(log_lines | tail -n 2 | tr '\n' ' ')"
    continue
  fi
  [ "$took" -ge 3 ] || case_fault "refused after ${took}s, before the 3 s pause"
  [ "$(tail -n 1 "$scratch/stderr")" == "$refusal" ] || case_fault "refusal: $(cat "$scratch/stderr")"
  if [ -n "$reason" ] && ! grep -qF -- "$reason" <<<"$(head -n 1 "$scratch/stderr")"; then
    case_fault "standard error does not say which folder: $(cat "$scratch/stderr")"
  fi
done
[ "$faults" == 0 ] || fail "$faults of ${#cases[@]} cases failed"

# Two helpers a second apart, with no folder to be trusted: neither goes on.
rm -rf "$HOME" "$log"
mkdir -p -m 700 "$fallback" && chown "$other" "$fallback"
unset XDG_RUNTIME_DIR
timeout 20 "$helper" update /nowhere/pkg.zip /nowhere/target 2>/dev/null &
first=$!
sleep 1
timeout 20 "$helper" update /nowhere/pkg.zip /nowhere/target 2>/dev/null
wait "$first"
[ "$(log_lines | grep -c 'Install ZIP package')" == 0 ] || fail "a helper went on without a lock"

echo PASS
