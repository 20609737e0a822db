#!/usr/bin/env bash
# Times extract_bench against unzip and bsdtar on three generated packages, the tools taking
# turns in a rotating order, and prints per package each tool's median wall time and peak
# memory, and the ratio of our median to the faster peer's.
#   bench/run.sh [PATH-TO-extract_bench]   (default: the bench preset's build, built if missing)
#   BENCH_DIR  scratch folder for packages and output (default: $TMPDIR or /tmp, vandrel-bench)
#   RUNS       runs per tool and package (default 5)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
scratch=${BENCH_DIR:-${TMPDIR:-/tmp}/vandrel-bench}
runs=${RUNS:-5}
ours=${1:-$repo/build/bench/bench/extract_bench}
if [ ! -x "$ours" ]; then
  (cd "$repo" && cmake --preset bench >/dev/null && cmake --build --preset bench --target extract_bench)
fi
for tool in unzip bsdtar /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (tools/install-deps.sh installs it)" >&2; exit 1; }
done

python3 "$repo/bench/make-packages.py" "$scratch/packages"
out=$scratch/out
results=$scratch/results.txt
: >"$results"

command_of() {  # tool package: sets cmd
  case $1 in
    extract_bench) cmd=("$ours" "$2" "$out") ;;
    unzip) cmd=(unzip -q -o "$2" -d "$out") ;;
    bsdtar) cmd=(bsdtar -xf "$2" -C "$out") ;;
  esac
}

tools=(extract_bench unzip bsdtar)
for package in small large mix; do
  for ((run = 0; run < runs; run++)); do
    for ((k = 0; k < 3; k++)); do
      tool=${tools[(run + k) % 3]}
      rm -rf "$out" && mkdir -p "$out"
      command_of "$tool" "$scratch/packages/$package.zip"
      /usr/bin/time -f "%e %M" -o "$scratch/time.txt" "${cmd[@]}"
      echo "$package $tool $(cat "$scratch/time.txt")" >>"$results"
    done
  done
done
rm -rf "$out"

python3 - "$results" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
for package in ("small", "large", "mix"):
    wall = {}; rss = {}
    for p, tool, seconds, kib in rows:
        if p != package: continue
        wall.setdefault(tool, []).append(float(seconds))
        rss[tool] = max(rss.get(tool, 0), int(kib))
    median = {tool: statistics.median(v) for tool, v in wall.items()}
    peer = min(("unzip", "bsdtar"), key=lambda t: median[t])
    cells = "  ".join(f"{t} {median[t]:.2f} s {rss[t] / 1024:.1f} MiB"
                      for t in ("extract_bench", "unzip", "bsdtar"))
    print(f"{package:6} {cells}  ratio {median['extract_bench'] / median[peer]:.2f} against {peer}")
PY
