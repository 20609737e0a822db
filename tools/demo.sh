#!/usr/bin/env bash
# Installs what is needed, builds the Linux and Windows programs and shows the helper at work:
# the command lines it understands and the log it writes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake --preset native >/dev/null && cmake --build --preset native -j "$(nproc)" >/dev/null
cmake --preset mingw >/dev/null && cmake --build --preset mingw -j "$(nproc)" >/dev/null
echo "Built build/native/src/vandrel-helper and build/mingw/src/VandrelHelper.exe"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME=$scratch/data XDG_RUNTIME_DIR=$scratch/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
helper=build/native/src/vandrel-helper

"$helper" unmount "$scratch"
"$helper" Update only-a-word-in-the-wrong-case
echo "--- $XDG_DATA_HOME/Tolvence/Vandrel/Vandrel.log"
cat "$XDG_DATA_HOME/Tolvence/Vandrel/Vandrel.log"
