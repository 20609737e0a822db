# What bench/run.sh and bench/update-run.sh share. Source it, then:
#   $repo $scratch $runs $work   the clone, BENCH_DIR, RUNS, and a private folder of this run
#                                (removed on exit)
#   build_tools FOLDER TARGET...  builds the targets in FOLDER: the bench preset's folder is
#                                configured when it is not yet; ninja rebuilds only what changed
#   make_packages                generates the three packages in $scratch/packages (once)
#   timed TOOL PACKAGE RUN COMMAND...   runs COMMAND under /usr/bin/time and appends
#                                "PACKAGE TOOL RUN WALL USER SYS PEAK_KIB [NAME=SECONDS...]" to
#                                $results; a command that fails ends the script with its
#                                standard error
#   check_tree FOLDER PACKAGE TOOL   ends the script unless FOLDER holds as many files and bytes
#                                as the package lists
#   run_all NAME...              writes the header of $results, then times every tool NAME on
#                                every package, RUNS times, in an order rotated on every run;
#                                the script defines prepare (makes the scratch of a run fresh),
#                                command_of TOOL PACKAGE-PATH (sets cmd) and check_first TOOL
#                                PACKAGE (after each tool's first run on a package)
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
scratch=${BENCH_DIR:-${TMPDIR:-/tmp}/vandrel-bench}
runs=${RUNS:-5}
mkdir -p "$scratch"
work=$(mktemp -d "$scratch/run.XXXXXX")
trap 'rm -rf "$work"' EXIT

for tool in /usr/bin/time python3 cmake ninja; do
  command -v "$tool" >/dev/null || { echo "missing $tool (tools/install-deps.sh installs it)" >&2; exit 1; }
done

build_tools() {
  local folder=$1
  shift
  if [ "$folder" = "$repo/build/bench" ] && [ ! -f "$folder/build.ninja" ]; then
    (cd "$repo" && cmake --preset bench >/dev/null)
  fi
  nice cmake --build "$folder" -j2 --target "$@" >/dev/null
}

make_packages() {
  python3 "$repo/bench/make-packages.py" "$scratch/packages"
}

timed() {
  local tool=$1 package=$2 run=$3
  shift 3
  if ! /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >"$work/stdout.txt" 2>"$work/stderr.txt"; then
    echo "$tool failed on $package:" >&2
    cat "$work/stderr.txt" >&2
    exit 1
  fi
  # NAME=SECONDS figures the tool prints itself (floor_bench's phases) go on the same line.
  echo "$package $tool $run $(cat "$work/time.txt") $(grep -oE '\b[a-z]+=[0-9]+(\.[0-9]+)?' "$work/stdout.txt" | tr '\n' ' ')" |
    sed 's/ *$//' >>"$results"
}

# "FILES BYTES" of the package's file entries, from its directory.
package_tree() {
  python3 - "$1" <<'PY'
import sys, zipfile
files = [i for i in zipfile.ZipFile(sys.argv[1]).infolist() if not i.is_dir()]
print(len(files), sum(i.file_size for i in files))
PY
}

check_tree() {
  local folder=$1 package=$2 tool=$3
  local expected got
  expected=$(package_tree "$scratch/packages/$package.zip")
  got=$(find "$folder" -type f -printf '%s\n' | awk '{n++; s+=$1} END {print n+0, s+0}')
  if [ "$got" != "$expected" ]; then
    echo "$tool wrote a wrong tree from $package.zip: $got (files bytes), the package lists $expected" >&2
    exit 1
  fi
}

run_all() {
  local tools=("$@") package run k tool
  echo "# $(basename "$0") $(date -u +%FT%TZ) $(git -C "$repo" describe --always --dirty) $(nproc) CPUs" >"$results"
  echo "# package tool run wall_s user_s sys_s peak_kib [name=seconds...]" >>"$results"
  for package in small large mix; do
    for ((run = 0; run < runs; run++)); do
      for ((k = 0; k < ${#tools[@]}; k++)); do
        tool=${tools[(run + k) % ${#tools[@]}]}
        # No dirty pages of the run before are left to write back during this one.
        prepare && sync
        command_of "$tool" "$scratch/packages/$package.zip"
        timed "$tool" "$package" "$run" "${cmd[@]}"
        if [ "$run" -eq 0 ]; then check_first "$tool" "$package"; fi
      done
    done
  done
}
