#!/usr/bin/env bash
# The post-install steps of the real Linux program when another user could have put them there:
# a TARGET that a second user made first (in a folder open to all, as /tmp is), and the user's
# own TARGET with a step or a folder on the way that others may write, or a link at a step's
# name. Such a step is not run and not logged, and standard error says why; the user's own steps
# still run, after a failed extraction too.
#   post-install-owners-linux.sh PATH/TO/vandrel-helper
# Needs root (two users of its own); skipped otherwise.
set -uo pipefail
helper=$(realpath "$1")

if [ "$(id -u)" != 0 ]; then
  echo "SKIP: needs root"
  exit 77
fi
source "$(dirname "$0")/linux-lib.sh"
source "$(dirname "$0")/../update/update-lib.sh"

user=vandrel-test-user
other=vandrel-test-other
for name in "$user" "$other"; do
  id -u "$name" >/dev/null 2>&1 ||
    useradd --system --no-create-home --shell /usr/sbin/nologin "$name" 2>/dev/null ||
    { echo "SKIP: cannot make the user $name"; exit 77; }
done

chmod 755 "$scratch"
# A folder that any user may make a folder in, as /tmp.
shared=$scratch/shared
mkdir -m 1777 "$shared"
markers=$scratch/markers
mkdir -m 777 "$markers"
home=$scratch/home
mkdir -p "$home/run"
chmod 700 "$home/run"
chown -R "$user:" "$home"
log=$home/data/Tolvence/Vandrel/Vandrel.log
# A package that is not a ZIP package: the extraction fails, and the steps come after.
printf 'PK\3\4 not a package' >"$scratch/damaged.zip"
chmod 644 "$scratch/damaged.zip"

# make_target OWNER TARGET MARKER: TARGET made by OWNER, holding both steps, each of which leaves
# its name in MARKER when it runs.
make_target() {
  local owner=$1 target=$2 marker=$3
  runuser -u "$owner" -- bash -c '
    umask 022
    mkdir -p "$1/Temp"
    printf "echo PostScript.bat >>%s\n" "$2" >"$1/Temp/PostScript.bat"
    printf "#!/bin/sh\necho RepairTool.exe >>%s\n" "$2" >"$1/RepairTool.exe"
    chmod 755 "$1/RepairTool.exe"' bash "$target" "$marker"
}

# name | who makes TARGET | what is then changed | package | steps that run | refusals on
# standard error
cases=(
  "another user's TARGET|$other|-|missing||2"
  "own TARGET, damaged package|$user|-|damaged|PostScript.bat RepairTool.exe|0"
  "own TARGET, missing package|$user|-|missing|PostScript.bat RepairTool.exe|0"
  "own TARGET open to its group|$user|chmod 775 TARGET|missing||2"
  "own Temp open to all|$user|chmod 777 TARGET/Temp|missing|RepairTool.exe|1"
  "batch writable by others|$user|chmod 646 TARGET/Temp/PostScript.bat|missing|RepairTool.exe|1"
  "repair tool of another user|$user|chown $other TARGET/RepairTool.exe|missing|PostScript.bat|1"
  "repair tool a link to the user's own program|$user|link TARGET/RepairTool.exe|missing|PostScript.bat|1"
)

faults=0
case_fault() {
  echo "FAIL: $name: $*" >&2
  faults=$((faults + 1))
}
number=0
for row in "${cases[@]}"; do
  IFS='|' read -r name maker change package runs refusals <<<"$row"
  number=$((number + 1))
  target=$shared/Vandrel-$number
  marker=$markers/$number
  make_target "$maker" "$target" "$marker"
  case $change in
    link*)
      mv "$target/RepairTool.exe" "$target/tool"
      ln -s tool "$target/RepairTool.exe"
      chown -h "$user:" "$target/RepairTool.exe" ;;
    -) ;;
    *) ${change//TARGET/$target} ;;
  esac
  package_path=$scratch/$package.zip
  rm -f "$log"
  runuser -u "$user" -- env -i PATH="$PATH" HOME="$home" XDG_DATA_HOME="$home/data" \
    XDG_RUNTIME_DIR="$home/run" timeout 20 "$helper" update "$package_path" "$target" \
    2>"$scratch/stderr" || case_fault "exit status $?"
  # The log tells which steps were started; a started repair tool leaves its line soon after.
  expected=()
  for step in $runs; do
    case $step in
      PostScript.bat) expected+=("INFO: [Helper]Execute PostScript.bat.") ;;
      RepairTool.exe) expected+=("INFO: [Helper]Open RepairTool.exe.") ;;
    esac
  done
  actual=$(log_lines | grep -E 'Execute PostScript|Open RepairTool')
  [ "$actual" == "$(printf '%s\n' "${expected[@]}" | sed '/^$/d')" ] ||
    case_fault "started: $(tr '\n' '|' <<<"$actual")"
  [ "$(log_lines | sed -n 6p)" == "INFO: [Helper]Install ZIP package. From $package_path To $target." ] ||
    case_fault "the install line is missing"
  if [ -n "$runs" ]; then
    wait_for_lines "$marker" "$(wc -w <<<"$runs")"
    [ "$(tr '\n' ' ' <"$marker" 2>/dev/null)" == "$runs " ] ||
      case_fault "ran: $(tr '\n' ' ' <"$marker" 2>/dev/null), expected $runs"
  else
    [ ! -e "$marker" ] || case_fault "ran: $(tr '\n' ' ' <"$marker")"
  fi
  # A refused batch is left where it is, as the user may want to look at it.
  if [[ " $runs " != *" PostScript.bat "* ]]; then
    [ -f "$target/Temp/PostScript.bat" ] || case_fault "the refused batch was deleted"
  fi
  got=$(grep -c 'not run' "$scratch/stderr")
  [ "$got" == "$refusals" ] ||
    case_fault "$got refusals on standard error, expected $refusals: $(cat "$scratch/stderr")"
done
[ "$faults" == 0 ] || fail "$faults faults in ${#cases[@]} cases"
echo PASS
