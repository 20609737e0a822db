#!/usr/bin/env bash
# Times the whole update, `vandrel-helper update PACKAGE TARGET`, on the four generated
# packages, beside the reader alone (extract_bench) and the one-thread floor of the update
# (floor_bench) in each of its ways of making the files durable (none, writeout, pipelined,
# flush), the tools taking turns in an order rotated on every run. The program runs headless
# (no DISPLAY) and finds no main application; every run starts on a fresh file system of its
# own, as in bench/run.sh, with a new target folder and a new log, both on that file system.
# Prints per package each tool's medians, every whole run and every floor divided by the floor
# without durability (floor_bench:none: floor_bench's own figure, inflate plus write-and-log),
# and the program divided by the floor of each durability. Runs as root, for the mounts.
#   bench/update-run.sh [ZLIB-BUILD]
#   ZLIB-BUILD  a second build folder configured with -DVANDREL_INFLATER=zlib (configured here
#               when it does not exist yet); its program and floor (without durability) run
#               too, as vandrel-helper:zlib and floor_bench:zlib. The bench preset's build uses
#               the default inflater (isal on Linux).
#   BASELINE    a build folder of the bench preset made at another commit, as for bench/run.sh:
#               its src/vandrel-helper runs too, as update-baseline, with the same log, for
#               figures before and after a change
#   TOOLS       the tools to run, of: vandrel-helper extract_bench floor_bench:none
#               floor_bench:writeout floor_bench:pipelined floor_bench:flush disk-write (the
#               disk's durable write of the package's bytes), vandrel-helper:zlib floor_bench:zlib
#               (with ZLIB-BUILD), update-baseline (with BASELINE); default: every one
#   BENCH_DIR, RUNS, PACKAGES as for bench/run.sh; RESULTS default: $BENCH_DIR/update-results.txt
#
# Where the log is decides how the program makes a file durable: where the log and the target
# are on one ext4 file system with its journal (or XFS), the log line's fsync commits the
# journal and flushes the disk's cache, carrying every file written out before it and its
# rename, so the program writes each file out (sync_file_range) and leaves the flush to the
# log; anywhere else it flushes each file and its folder. So the log is where a user's is, on
# the file system of the target, for every tool alike: each pays what an fsync costs there.
# Until now the log was kept on the disk's own file system and only the target was in the
# image, as an fsync in the image costs several times as much: floor_bench on small.zip took
# 14-16 s with its log in the image, against 5.2 s with it on the disk (two runs each). But the
# disk's file system here has no journal (bench/bench-lib.sh): an fsync of the log there
# committed nothing of the tree, and cost less than a journal commit does. In the image, an
# fsync of a log line makes what a journal commit makes on a disk of this machine's kind: two
# flushes of the disk (one before the commit block, one standing in for the FUA write of that
# block, which neither the loop device nor the disk offers) and some five writes, 4,000 flushes
# and 10,400 to 11,900 writes for 2,000 appends, against 2,000 flushes and 6,000 writes on the
# disk's own file system without a journal. The loop device's worker and the fsync of the image
# add to the latency of each: 0.85-1.2 ms an append and fsync in the image against 0.19-0.37 ms
# on the disk, on a quiet machine; 2.2-4.1 ms against 3.6-3.9 ms on a busy one.
source "$(dirname "$0")/bench-lib.sh"
results=${RESULTS:-$scratch/update-results.txt}
build=$repo/build/bench
zlib_build=${1:+$(realpath -m "$1")}

build_tools "$build" vandrel-helper extract_bench floor_bench
tools=(vandrel-helper extract_bench floor_bench:none floor_bench:writeout floor_bench:pipelined
  floor_bench:flush disk-write)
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
# TOOLS picks some of them, in its order.
[ -z "${TOOLS:-}" ] || read -ra tools <<<"$TOOLS"
make_packages

# Headless, with a private log and mutex folder, and no system bus to reach.
unset DISPLAY WAYLAND_DISPLAY
export XDG_RUNTIME_DIR=$work/runtime DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-bus
mkdir -m 700 "$XDG_RUNTIME_DIR"
# The log on the run's own file system, beside the target (see the top).
export XDG_DATA_HOME=$mount/data
log=$XDG_DATA_HOME/Tolvence/Vandrel/Vandrel.log

target=$mount/target
command_of() {  # tool package: sets cmd
  case $1 in
    vandrel-helper) cmd=("$build/src/vandrel-helper" update "$2" "$target") ;;
    vandrel-helper:zlib) cmd=("$zlib_build/src/vandrel-helper" update "$2" "$target") ;;
    update-baseline) cmd=("$baseline/src/vandrel-helper" update "$2" "$target") ;;
    extract_bench) cmd=("$build/bench/extract_bench" "$2" "$target") ;;
    floor_bench:zlib) cmd=("$zlib_build/bench/floor_bench" "$2" "$target" "$log") ;;
    floor_bench:*) cmd=("$build/bench/floor_bench" --durability "${1#*:}" "$2" "$target" "$log") ;;
    # What the disk takes to make the package's bytes durable, in one file written in pieces of
    # 8 MiB: the other limit of a durable update besides the inflate. With direct I/O, as the
    # page cache is no part of what the disk can do: written through it with one fdatasync at
    # the end, the file took 1.3-1.5 s on a fresh file system (1.1 s of it system time), longer
    # than the program's whole durable update, and 0.5 s on one written before; direct, 0.62 to
    # 0.82 s either way.
    disk-write)
      local bytes
      bytes=$(package_tree "$2" | cut -d' ' -f2)
      cmd=(bash -c 'mkdir -p "$1" && dd if=/dev/zero of="$1/disk-write" bs=8M count="$2" oflag=direct conv=fdatasync status=none' \
        disk-write "$target" $(((bytes + (8 << 20) - 1) >> 23))) ;;
  esac
}

# The log of a whole run holds one successful line per entry, numbered from 0, in order (the
# pipelined floor logs an entry once it has written the next).
check_log() {
  python3 - "$scratch/packages/$1.zip" "$log" "$2 on $1.zip" <<'PY' || exit 1
import re, sys, zipfile
entries = len(zipfile.ZipFile(sys.argv[1]).infolist())
lines = open(sys.argv[2], encoding="utf-8", newline="").read().split("\r\n")
success = re.compile(r"INFO: \[Helper\]Extract the (\d+) Entry\. Result: 1$")
logged = [int(m.group(1)) for m in map(success.search, lines) if m]
if logged != list(range(entries)):
    order = ", not in order" if sorted(logged) == list(range(entries)) else ""
    sys.exit(f"{sys.argv[3]} logged {len(logged)} successful entries of {entries}{order};"
             " the log ends:\n" + "\n".join(lines[-4:]))
PY
}

# The target and the log's folders are made by the tool itself, as the program makes them, on
# the run's new file system.
prepare() { :; }
check_first() {
  [ "$1" = disk-write ] && return
  check_tree "$target" "$2" "$1"
  [ "$1" = extract_bench ] || check_log "$2" "$1"
}

run_all "${tools[@]}"

python3 "$repo/bench/summarise.py" update "$results"
echo "raw results: $results"
