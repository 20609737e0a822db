#!/usr/bin/env bash
# Times the ZIP reader alone (extract_bench, once with each inflater) against unzip, bsdtar,
# 7-Zip, Python's zipfile and a plain libzip extractor on three generated packages. The tools
# take turns in an order rotated on every run; each starts on an empty folder with no dirty
# pages pending. Prints per package every tool's median wall time, median user+sys time (7-Zip
# may use several threads) and peak memory, and ours divided by the fastest peer.
#   bench/run.sh
#   BENCH_DIR  packages and scratch (default: $TMPDIR or /tmp, vandrel-bench)
#   RUNS       runs per tool and package (default 5)
#   RESULTS    the raw results, one line per run (default: $BENCH_DIR/run-results.txt)
source "$(dirname "$0")/bench-lib.sh"
results=${RESULTS:-$scratch/run-results.txt}
build=$repo/build/bench

for tool in unzip bsdtar 7zz; do
  command -v "$tool" >/dev/null || { echo "missing $tool (tools/install-deps.sh installs it)" >&2; exit 1; }
done
build_tools "$build" extract_bench libzip_extract
make_packages
# The interpreter itself, not a launcher in front of it (pyenv's shims are shell scripts).
python=$(python3 -c 'import sys; print(sys.executable)')

tools=(extract_bench:isal extract_bench:zlib unzip bsdtar 7zz python-zipfile libzip_extract)
out=$work/out
command_of() {  # tool package: sets cmd
  case $1 in
    extract_bench:*) cmd=("$build/bench/extract_bench" --inflater "${1#*:}" "$2" "$out") ;;
    unzip) cmd=(unzip -q -o "$2" -d "$out") ;;
    bsdtar) cmd=(bsdtar -xf "$2" -C "$out") ;;
    7zz) cmd=(7zz x -y "-o$out" "$2") ;;
    python-zipfile) cmd=("$python" -m zipfile -e "$2" "$out") ;;
    libzip_extract) cmd=("$build/bench/libzip_extract" "$2" "$out") ;;
  esac
}
prepare() { rm -rf "$out" && mkdir -p "$out"; }
check_first() { check_tree "$out" "$2" "$1"; }

run_all "${tools[@]}"
python3 "$repo/bench/summarise.py" peers "$results"
echo "raw results: $results"
