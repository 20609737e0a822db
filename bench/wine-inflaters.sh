#!/usr/bin/env bash
# Times the Windows program's ZIP reader under Wine with each of its inflaters:
# extract_bench.exe --inflater isal and --inflater zlib (preset bench-mingw), interleaved, RUNS
# times each (default 5), the order swapped on every run, each run into a new folder on tmpfs.
# Prints the median wall time of each and ISA-L / zlib per package. Wine's own start is in every
# run: the median of a run of extract_bench.exe that only prints its usage is what it costs, and
# it is taken off both before the ratio, which is the reader's alone (as bench/wine-update.sh
# takes off an update of one small file).
#   bash bench/wine-inflaters.sh
# Environment: BENCH_DIR (default /tmp/vandrel-bench), whose packages/ holds the packages of
# bench/make-packages.py (made there when missing); PACKAGES (default "small large mix npm");
# RUNS; OUT, a folder on tmpfs for the extracted trees (default /dev/shm/vandrel-wine-bench).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bench_dir=${BENCH_DIR:-/tmp/vandrel-bench}
packages=${PACKAGES:-small large mix npm}
runs=${RUNS:-5}
out=${OUT:-/dev/shm/vandrel-wine-bench}

cd "$repo"
cmake --preset bench-mingw >/dev/null
cmake --build --preset bench-mingw -j 2 >/dev/null
bench=$repo/build/bench-mingw/bench/extract_bench.exe
[ -f "$bench_dir/packages/npm.zip" ] || python3 bench/make-packages.py "$bench_dir/packages"

# A prefix of its own, whose server stays up between runs so that no run pays for its start,
# nor for the start of Wine's services, which the first run after it waits for (1.6 s here).
export WINEPREFIX=$bench_dir/wineprefix
tools/wine-run "$bench" >/dev/null 2>&1 || true
wineserver -w
wineserver -p
tools/wine-run "$bench" >/dev/null 2>&1 || true
trap 'wineserver -k || true; rm -rf "$out"' EXIT

windows_path() { echo "Z:${1//\//\\}"; }

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

starts=()
for _ in $(seq "$runs"); do starts+=("$(seconds tools/wine-run "$bench" 2>/dev/null || true)"); done
start=$(printf '%s\n' "${starts[@]}" | median)
printf 'Wine start (usage only, taken off for the ratio): %.2f s\n' "$start"

printf '%-8s %10s %10s %14s\n' package isal zlib 'isal / zlib'
for package in $packages; do
  declare -A times=([isal]="" [zlib]="")
  for run in $(seq "$runs"); do
    order=(isal zlib)
    [ $((run % 2)) == 0 ] && order=(zlib isal)
    for inflater in "${order[@]}"; do
      rm -rf "$out" && mkdir -p "$out"
      t=$(seconds tools/wine-run "$bench" --inflater "$inflater" \
        "$(windows_path "$bench_dir/packages/$package.zip")" "$(windows_path "$out/tree")")
      times[$inflater]+="$t "
    done
  done
  isal=$(echo "${times[isal]}" | tr ' ' '\n' | grep . | median)
  zlib=$(echo "${times[zlib]}" | tr ' ' '\n' | grep . | median)
  printf '%-8s %9.2fs %9.2fs %14.2f\n' "$package" "$isal" "$zlib" \
    "$(awk -v a="$isal" -v b="$zlib" -v s="$start" 'BEGIN { print (a - s) / (b - s) }')"
  unset times
done
