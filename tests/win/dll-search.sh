#!/usr/bin/env bash
# A DLL planted beside a program, and in its current directory, is loaded with the system's
# default search order but not once the helper's start-up hook (DllSearch.cpp) has restricted
# the order to the system folder.
#   dll-search.sh TOOLS_FOLDER
# TOOLS_FOLDER holds vandrel_plant.dll, vandrel_load_library.exe (default order) and
# vandrel_load_library_system32.exe (the same program with the hook linked in).
#
# The name: msimg32.dll, the one DLL that WINEDEBUG=+loaddll shows the helper loading after its
# own start (uxtheme delay-loads it when the progress dialog is first painted); every other one is
# loaded while the static imports are initialised, before any code of ours runs. Wine prefers its
# builtin DLLs to a file it finds, which alone would keep a plant out, so msimg32 is overridden to
# "native, then builtin": Wine then takes a msimg32.dll from wherever the search order finds one
# first, and the control run shows that it takes the plant.
#
# The helper itself is not the subject: Wine 8.0 resolves a delay-load (LdrResolveDelayLoadedAPI)
# with the load path it computed at the start of the process, the program's folder first, and not
# with the order that SetDefaultDllDirectories set, so under Wine the helper takes a planted
# msimg32.dll whatever it does (WINEDEBUG=+module: 'load_dll looking for L"msimg32.dll" in
# (null)', then the program's folder). That the helper makes the call, with this argument and
# before static initialisation, is shown by its relay trace in win32-calls.sh.
set -uo pipefail
tools=$1
source "$(dirname "$0")/wine-lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

program="$work/program folder"
mkdir -p "$program"
cp "$tools/vandrel_load_library.exe" "$tools/vandrel_load_library_system32.exe" "$program/"
cp "$tools/vandrel_plant.dll" "$program/msimg32.dll"
planted="$program/planted-dll-loaded.txt"
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;msimg32=n,b"

# program | the folder msimg32.dll must come from | whether the plant runs
cases=(
  "vandrel_load_library.exe|Z:${program//\//\\}|planted"
  'vandrel_load_library_system32.exe|C:\windows\system32|not planted'
)
for case in "${cases[@]}"; do
  IFS='|' read -r name folder outcome <<<"$case"
  rm -f "$planted"
  loaded=$(cd "$program" && run_wine "$program/$name" msimg32.dll) || fail "$name could not load msimg32.dll"
  loaded=${loaded%$'\r'}
  echo "$name loaded $loaded"
  [ "${loaded,,}" == "${folder,,}\msimg32.dll" ] || fail "$name took msimg32.dll from $loaded, not from $folder"
  if [ "$outcome" == planted ]; then
    grep -q "$name" "$planted" 2>/dev/null || fail "the plant left no marker in $name"
  else
    [ ! -e "$planted" ] || fail "the planted msimg32.dll ran in $(cat "$planted")"
  fi
done
echo PASS
