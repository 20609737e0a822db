#!/usr/bin/env bash
# Times the whole Windows update under Wine, `VandrelHelper.exe update PACKAGE TARGET` with its
# progress dialog on an Xvfb display of its own, against the same program built at BASELINE,
# the two interleaved, RUNS times each (default 3), the order swapped on every run. Each run
# installs into a new target folder on the disk's own file system (Wine's Z:), with its log in
# %APPDATA% on C: (the prefix, also on that disk): the log and the target are on two volumes, so
# each program flushes every file, as on a user's machine. Each program also installs a
# package of one small file; the median of that, Wine's start, the dialog and the log's first
# lines, is taken off each package's median. Prints per package the seconds left to each
# program and new / before; absolute times under Wine say little, the ratio is the figure.
#   bash bench/wine-update.sh
# Environment: BASELINE, a commit (default 4f208c5), exported into $BENCH_DIR and built there
# with the mingw preset once (VandrelHelper.exe only; kept for the next run); BENCH_DIR
# (default /tmp/vandrel-bench, which must be on a disk, not tmpfs), whose packages/ holds the
# packages of bench/make-packages.py (made there when missing); PACKAGES (default "large mix";
# small and npm too); RUNS; LINUX=1 adds the Linux program (preset bench, headless, its log on
# the same disk beside the targets, so that it flushes every file too) as a reference column.
# The program's exit status says nothing (it is 0 whatever happened), so every run's log must
# hold one successful line per entry, in order, and its target as many files and bytes as the
# package lists; any other run ends the benchmark. Every run's tree stays until the end (several
# GB for large and mix): deleting it would slow the next run, as ext4 without a journal passes
# over the inodes freed in the last minute (see bench/bench-lib.sh).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bench_dir=${BENCH_DIR:-/tmp/vandrel-bench}
read -r -a packages <<<"${PACKAGES:-large mix}"
runs=${RUNS:-3}
baseline=${BASELINE:-4f208c5}
for package in "${packages[@]}"; do
  case $package in
    small | large | mix | npm) ;;
    *) echo "PACKAGES: no package $package (small, large, mix, npm)" >&2; exit 1 ;;
  esac
done
for tool in cmake ninja python3 wine wineserver Xvfb; do
  command -v "$tool" >/dev/null || { echo "missing $tool (tools/install-deps.sh installs it)" >&2; exit 1; }
done
mkdir -p "$bench_dir"
if [ "$(stat -f -c %T "$bench_dir")" = tmpfs ]; then
  echo "BENCH_DIR $bench_dir is on tmpfs: the targets must be on a disk" >&2
  exit 1
fi

cd "$repo"
cmake --preset mingw >/dev/null
nice cmake --build --preset mingw --target VandrelHelper -j 2 >/dev/null
new=$repo/build/mingw/src/VandrelHelper.exe

# The baseline from an export of its commit (no worktree left registered in the clone), built
# once per commit with the same preset into a folder of its own.
commit=$(git rev-parse --verify --quiet "$baseline^{commit}") ||
  { echo "BASELINE: no commit $baseline" >&2; exit 1; }
baseline_dir=$bench_dir/baseline-mingw-${commit:0:12}
before=$baseline_dir/build/src/VandrelHelper.exe
if [ ! -f "$before" ]; then
  echo "building $baseline (${commit:0:12}) in $baseline_dir" >&2
  if [ ! -f "$baseline_dir/src/CMakeLists.txt" ]; then
    rm -rf "$baseline_dir/src" "$baseline_dir/src.part"
    mkdir -p "$baseline_dir/src.part"
    git archive "$commit" | tar -x -C "$baseline_dir/src.part"
    mv "$baseline_dir/src.part" "$baseline_dir/src"
  fi
  (cd "$baseline_dir/src" && cmake --preset mingw -B "$baseline_dir/build" >/dev/null)
  nice cmake --build "$baseline_dir/build" --target VandrelHelper -j 2 >/dev/null
fi

tools=(new before)
if [ "${LINUX:-}" = 1 ]; then
  [ -f build/bench/build.ninja ] || cmake --preset bench >/dev/null
  nice cmake --build build/bench --target vandrel-helper -j 2 >/dev/null
  linux=$repo/build/bench/src/vandrel-helper
  tools+=(linux)
fi

python3 bench/make-packages.py "$bench_dir/packages" >/dev/null

export WINEPREFIX=$bench_dir/wineprefix-update
# shellcheck source-path=SCRIPTDIR/..
source "$repo/tests/win/wine-lib.sh"
work=$(mktemp -d "$bench_dir/wine-update.XXXXXX")
cleanup() {
  wineserver -k 2>/dev/null || true
  wine_end
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# A prefix of its own, whose server stays up between runs (as in bench/wine-inflaters.sh), made
# without a display; then the display, which every run's dialog needs. A server of this prefix
# left up by a run that was killed would keep wineserver -w waiting: it is ended first.
# Xvfb has no window manager, and Wine waits for one to withdraw a window it hides: 2 s, then
# "fixme:event:wait_for_withdrawn_state ... wait timed out", in every run (one-file update
# 2.4 s). Windows that Wine draws unmanaged are withdrawn at once (0.43 s); the dialog is shown
# all the same.
wineserver -k 2>/dev/null || true
unset DISPLAY WAYLAND_DISPLAY
run_wine cmd /c exit >/dev/null 2>&1 || true
run_wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1 ||
  { echo "could not set Wine's X11 driver to unmanaged windows in $WINEPREFIX" >&2; exit 1; }
wineserver -w
wineserver -p
wine_display
[ -n "${DISPLAY:-}" ] || { echo "no Xvfb display could be started" >&2; exit 1; }
python3 - "$work/one.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as package:
    package.writestr("readme.txt", "One small file, to time all but the extraction.\n")
PY
wine_log="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/Tolvence/Vandrel/Vandrel.log"
# The Linux program headless, with a private log and mutex folder and no system bus to reach.
mkdir -m 700 "$work/runtime"
linux_env=(env -u DISPLAY XDG_RUNTIME_DIR="$work/runtime" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus"
  XDG_DATA_HOME="$work/linux-data")
linux_log=$work/linux-data/Tolvence/Vandrel/Vandrel.log

windows_path() { echo "Z:${1//\//\\}"; }

# command_of TOOL PACKAGE-PATH TARGET: sets cmd and log (the log the run writes).
command_of() {
  case $1 in
    new | before)
      local program=$new
      [ "$1" = before ] && program=$before
      cmd=("$repo/tools/wine-run" "$program" update "$(windows_path "$2")" "$(windows_path "$3")")
      log=$wine_log
      ;;
    linux) cmd=("${linux_env[@]}" "$linux" update "$2" "$3") log=$linux_log ;;
  esac
}

# Ends the script unless LOG holds one "Result: 1" line per entry of the package, in order, as
# its last lines (no post-install step runs: the packages have no PostScript.bat nor
# RepairTool.exe) and no error, and TARGET as many files and bytes as the package lists.
check_run() {
  python3 - "$@" <<'PY' || exit 1
import os, re, sys, zipfile
package, target, log, what = sys.argv[1:]
entries = zipfile.ZipFile(package).infolist()
lines = [l for l in open(log, encoding="utf-8", newline="").read().split("\r\n") if l]
success = re.compile(r"INFO: \[Helper\]Extract the (\d+) Entry\. Result: 1$")
logged = [int(m.group(1)) for m in map(success.search, lines) if m]
last = success.search(lines[-1]) if lines else None
errors = [l for l in lines if " ERROR: " in l]
if logged != list(range(len(entries))) or errors or not last or int(last.group(1)) != len(entries) - 1:
    sys.exit(f"{what}: {len(logged)} successful entries of {len(entries)} logged; the log ends:\n"
             + "\n".join(lines[-4:]))
want = (sum(1 for i in entries if not i.is_dir()), sum(i.file_size for i in entries if not i.is_dir()))
got = [0, 0]
for folder, _, files in os.walk(target):
    for name in files:
        got[0] += 1
        got[1] += os.path.getsize(os.path.join(folder, name))
if tuple(got) != want:
    sys.exit(f"{what}: the target holds {got[0]} files, {got[1]} bytes; the package lists"
             f" {want[0]}, {want[1]}")
PY
}

# run_once TOOL PACKAGE-PATH LABEL: one update into a new target, checked; sets seconds.
# Nothing of the run before is left to write back during it.
count=0
run_once() {
  local start end target=$work/targets/$3-$1-$((count++))
  command_of "$1" "$2" "$target"
  rm -f "$log"
  sync
  start=$(date +%s.%N)
  if ! "${cmd[@]}" >"$work/output.txt" 2>&1; then
    echo "$1 failed on $3:" >&2
    cat "$work/output.txt" >&2
    exit 1
  fi
  end=$(date +%s.%N)
  # A ZIP package is kept after its update (tests/win/update-wine.sh), so every run reads the
  # same one; should a program remove it, the runs after would not be alike.
  [ -f "$2" ] || { echo "$1 removed the package $2" >&2; exit 1; }
  check_run "$2" "$target" "$log" "$1 on $3"
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
}

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Untimed: the first dialog of each program (Wine's desktop process starts with the first).
for tool in "${tools[@]}"; do run_once "$tool" "$work/one.zip" warm-up; done

# RUNS of every tool on PACKAGE-PATH, the order rotated on every run; sets medians[TOOL].
declare -A medians
time_package() {
  local zip=$1 label=$2 run k tool
  declare -A times=()
  cat "$zip" >/dev/null  # in the page cache for every run alike
  for ((run = 0; run < runs; run++)); do
    for ((k = 0; k < ${#tools[@]}; k++)); do
      tool=${tools[(run + k) % ${#tools[@]}]}
      run_once "$tool" "$zip" "$label"
      times[$tool]+="$seconds "
    done
  done
  for tool in "${tools[@]}"; do medians[$tool]=$(median <<<"${times[$tool]}"); done
}

time_package "$work/one.zip" one
declare -A one
for tool in "${tools[@]}"; do one[$tool]=${medians[$tool]}; done

echo "Wine update: new ($(git describe --always --dirty)) against before (${commit:0:7}), median of $runs runs"
printf 'one-file update (taken off below): new %.2f s, before %.2f s' "${one[new]}" "${one[before]}"
[ -n "${one[linux]:-}" ] && printf ', Linux %.2f s' "${one[linux]}"
echo
printf '%-8s %10s %10s %14s' package new before 'new / before'
[ -n "${one[linux]:-}" ] && printf ' %10s' Linux
echo
for package in "${packages[@]}"; do
  time_package "$bench_dir/packages/$package.zip" "$package"
  declare -A left=()
  for tool in "${tools[@]}"; do
    left[$tool]=$(awk -v a="${medians[$tool]}" -v b="${one[$tool]}" 'BEGIN { print a - b }')
  done
  printf '%-8s %9.2fs %9.2fs %14.2f' "$package" "${left[new]}" "${left[before]}" \
    "$(awk -v a="${left[new]}" -v b="${left[before]}" 'BEGIN { print a / b }')"
  [ -n "${left[linux]:-}" ] && printf ' %9.2fs' "${left[linux]}"
  echo
done
