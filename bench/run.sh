#!/usr/bin/env bash
# Times the ZIP reader alone (extract_bench, once with each inflater) against unzip, bsdtar,
# 7-Zip, Python's zipfile and a plain libzip extractor on four generated packages: all of them
# leave the files in the page cache, none writes them out or flushes them. Beside them, not a
# peer, runs the durable reader (extract_bench:isal:writeout: extract_bench --inflater isal
# --durability writeout), which writes each file out before its rename as the program does when
# its log's flush carries the files: what the write-out costs the reader alone. The tools take
# turns in an order rotated on every run; each extracts into an empty folder on a fresh ext4
# file system of its own (a loop device's, made and mounted before the timing starts, see
# bench/bench-lib.sh; the package is read from where it is) with no dirty pages pending. Prints
# per package every tool's median wall time, median user+sys time (7-Zip may use several
# threads) and peak memory, ours divided by the fastest peer (and by the baseline, with
# BASELINE), and the durable reader divided by ours. Runs as root, for the mounts.
#   bench/run.sh
#   BENCH_DIR  packages and scratch (default: $TMPDIR or /tmp, vandrel-bench)
#   RUNS       runs per tool and package (default 5)
#   PACKAGES   the packages to time, space-separated (default: small large mix npm)
#   RESULTS    the raw results, one line per run (default: $BENCH_DIR/run-results.txt)
#   BASELINE   a build folder of the bench preset made at another commit (e.g. from
#              `git worktree add ../baseline COMMIT` and `cmake --preset bench -S ../baseline`,
#              which makes ../baseline/build/bench): its bench/extract_bench runs too, with ISA-L,
#              as extract_bench-baseline:isal, for figures before and after a change. It is
#              built first when it holds a build.ninja.
source "$(dirname "$0")/bench-lib.sh"
results=${RESULTS:-$scratch/run-results.txt}
build=$repo/build/bench

for tool in unzip bsdtar 7zz; do
  command -v "$tool" >/dev/null || { echo "missing $tool (tools/install-deps.sh installs it)" >&2; exit 1; }
done
build_tools "$build" extract_bench libzip_extract
tools=(extract_bench:isal extract_bench:zlib unzip bsdtar 7zz python-zipfile libzip_extract)
# The durable reader, once extract_bench has --durability (its usage names the option).
usage=$("$build/bench/extract_bench" 2>&1 || true)
if [[ $usage == *--durability* ]]; then
  tools+=(extract_bench:isal:writeout)
else
  echo "extract_bench has no --durability yet: the durable reader is left out" >&2
fi
if [ -n "$baseline" ]; then
  baseline_programs bench/extract_bench
  tools+=(extract_bench-baseline:isal)
fi
make_packages
# The interpreter itself, not a launcher in front of it (pyenv's shims are shell scripts).
python=$(python3 -c 'import sys; print(sys.executable)')

out=$mount/out
command_of() {  # tool package: sets cmd
  case $1 in
    extract_bench:*:*)  # extract_bench:INFLATER:DURABILITY
      local how=${1#*:}
      cmd=("$build/bench/extract_bench" --inflater "${how%%:*}" --durability "${how#*:}" "$2" "$out")
      ;;
    extract_bench:*) cmd=("$build/bench/extract_bench" --inflater "${1#*:}" "$2" "$out") ;;
    extract_bench-baseline:*) cmd=("$baseline/bench/extract_bench" --inflater "${1#*:}" "$2" "$out") ;;
    unzip) cmd=(unzip -q -o "$2" -d "$out") ;;
    bsdtar) cmd=(bsdtar -xf "$2" -C "$out") ;;
    7zz) cmd=(7zz x -y "-o$out" "$2") ;;
    python-zipfile) cmd=("$python" -m zipfile -e "$2" "$out") ;;
    libzip_extract) cmd=("$build/bench/libzip_extract" "$2" "$out") ;;
  esac
}
prepare() { mkdir "$out"; }
check_first() { check_tree "$out" "$2" "$1"; }

run_all "${tools[@]}"
python3 "$repo/bench/summarise.py" peers "$results"
echo "raw results: $results"
