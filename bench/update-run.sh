#!/usr/bin/env bash
# Times the whole update, `vandrel-helper update PACKAGE TARGET`, on the four generated
# packages, beside the reader alone (extract_bench) and the one-thread floor of the update
# (floor_bench), the three taking turns in an order rotated on every run. The program runs
# headless (no DISPLAY), logs into a log of its own and finds no main application; every run
# starts on a new target folder, on a fresh file system of its own as in bench/run.sh, and a
# new log. Prints per package each tool's medians and the ratio of the whole run to the floor
# (floor_bench's own figure: inflate plus write-and-log). Runs as root, for the mounts.
#   bench/update-run.sh [ZLIB-BUILD]
#   ZLIB-BUILD  a second build folder configured with -DVANDREL_INFLATER=zlib (configured here
#               when it does not exist yet); its program and floor run too, as
#               vandrel-helper:zlib and floor_bench:zlib. The bench preset's build uses the
#               default inflater (isal on Linux).
#   BASELINE    a build folder of the bench preset made at another commit, as for bench/run.sh:
#               its src/vandrel-helper runs too, as update-baseline, with the same log, for
#               figures before and after a change
#   BENCH_DIR, RUNS, PACKAGES as for bench/run.sh; RESULTS default: $BENCH_DIR/update-results.txt
source "$(dirname "$0")/bench-lib.sh"
results=${RESULTS:-$scratch/update-results.txt}
build=$repo/build/bench
zlib_build=${1:+$(realpath -m "$1")}

build_tools "$build" vandrel-helper extract_bench floor_bench
tools=(vandrel-helper extract_bench floor_bench)
if [ -n "$zlib_build" ]; then
  if [ ! -f "$zlib_build/build.ninja" ]; then
    cmake -S "$repo" -B "$zlib_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANDREL_BENCH=ON \
      -DVANDREL_TESTS=OFF -DVANDREL_INFLATER=zlib >/dev/null
  fi
  grep -q '^VANDREL_INFLATER:STRING=zlib$' "$zlib_build/CMakeCache.txt" ||
    { echo "$zlib_build is not configured with -DVANDREL_INFLATER=zlib" >&2; exit 1; }
  build_tools "$zlib_build" vandrel-helper floor_bench
  tools+=(vandrel-helper:zlib floor_bench:zlib)
fi
if [ -n "$baseline" ]; then
  baseline_programs src/vandrel-helper
  tools+=(update-baseline)
fi
make_packages

# Headless, with a private log and mutex folder, and no system bus to reach.
unset DISPLAY WAYLAND_DISPLAY
export XDG_RUNTIME_DIR=$work/runtime DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-bus
mkdir -m 700 "$XDG_RUNTIME_DIR"
# Only the target is on the run's own file system. The log (and the runtime folder) stay in
# $work on the disk, beside the package: every tool appends and flushes its log lines there, so
# floor and program pay the same for them, and an fsync costs what it costs on the disk. On the
# loop device each fsync is flushed twice, by the file system in the image and by the disk's
# under it: floor_bench on small.zip took 14-16 s with its log there, against 5.2 s with it on
# the disk (two runs each). Being on another file system, the log's fsync no longer commits the
# metadata of the files the run made with it.
export XDG_DATA_HOME=$work/data
log=$XDG_DATA_HOME/Tolvence/Vandrel/Vandrel.log

target=$mount/target
command_of() {  # tool package: sets cmd
  local folder=$build
  [ "${1#*:}" = zlib ] && folder=$zlib_build
  case ${1%:*} in
    vandrel-helper) cmd=("$folder/src/vandrel-helper" update "$2" "$target") ;;
    update-baseline) cmd=("$baseline/src/vandrel-helper" update "$2" "$target") ;;
    extract_bench) cmd=("$folder/bench/extract_bench" "$2" "$target") ;;
    floor_bench) cmd=("$folder/bench/floor_bench" "$2" "$target" "$log") ;;
  esac
}

# The log of a whole run holds one successful line per entry, numbered from 0.
check_log() {
  local package=$1 tool=$2 entries lines
  entries=$(python3 -c 'import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))' \
    "$scratch/packages/$package.zip")
  lines=$(grep -c "INFO: \[Helper\]Extract the [0-9]* Entry\. Result: 1"$'\r'"\$" "$log" || true)
  if [ "$lines" != "$entries" ] ||
    ! grep -q "Extract the $((entries - 1)) Entry\. Result: 1"$'\r'"\$" "$log"; then
    echo "$tool on $package.zip logged $lines successful entries of $entries; the log ends:" >&2
    tail -n 3 "$log" >&2
    exit 1
  fi
}

# The target is made by the tool itself, as the program makes it, on the run's new file system.
prepare() { rm -rf "$XDG_DATA_HOME"; }
check_first() {
  check_tree "$target" "$2" "$1"
  [ "${1%:*}" = extract_bench ] || check_log "$2" "$1"
}

run_all "${tools[@]}"

python3 "$repo/bench/summarise.py" update "$results"
echo "raw results: $results"
