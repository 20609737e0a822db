#!/usr/bin/env bash
# Builds the fuzz preset and runs each fuzz target from its committed seed corpus: the ZIP
# reader for about a minute, the entry names and the inflaters for half a minute each. Exits non-zero on a finding; the
# input that found it is kept in <build>/fuzz-findings, its file name starting with the target's.
#   FUZZ_BUILD_DIR  build folder (default: the fuzz preset's build/fuzz)
#   FUZZ_SECONDS    how long to fuzz each target (default: each target's own time below)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD_DIR:-build/fuzz}
findings=$build/fuzz-findings
mkdir -p "$findings"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --preset fuzz -B "$build" >/dev/null

status=0
# fuzz TARGET SEED-FOLDER SECONDS [libFuzzer option...]: builds the target and runs it.
fuzz() {
  local target=$1 seeds=$2 seconds=${FUZZ_SECONDS:-$3}
  shift 3
  echo "=== $target for ${seconds}s"
  cmake --build "$build" -j "$(nproc)" --target "$target"
  # The fuzzer adds what it finds to its corpus folder: a copy keeps the committed seeds as they
  # are.
  mkdir "$work/$target"
  cp "$seeds"/* "$work/$target/"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/$target-" "$@" "$work/$target"; then
    echo "$target: a finding, kept in $findings:" >&2
    ls -l "$findings" >&2
    status=1
  fi
}

fuzz zip_reader_fuzz fuzz/corpus 60 -max_len=65536
fuzz zip_names_fuzz fuzz/names-corpus 30
# Small streams: every one is inflated in pieces down to a byte at a time, by each inflater.
fuzz inflate_diff_fuzz fuzz/inflate-corpus 30 -max_len=8192

exit "$status"
