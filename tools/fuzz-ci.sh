#!/usr/bin/env bash
# Builds the fuzz preset and runs the ZIP reader's fuzzer for about a minute, starting from the
# committed seed corpus. Exits non-zero on a finding; the input that found it is kept in
# <build>/fuzz-findings.
#   FUZZ_BUILD_DIR  build folder (default: the fuzz preset's build/fuzz)
#   FUZZ_SECONDS    how long to fuzz (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD_DIR:-build/fuzz}
seconds=${FUZZ_SECONDS:-60}

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target zip_reader_fuzz

# The fuzzer adds what it finds to its corpus folder: a copy keeps the committed seeds as they are.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp fuzz/corpus/* "$work/"
findings=$build/fuzz-findings
mkdir -p "$findings"

status=0
"$build/fuzz/zip_reader_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
  -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/" "$work" || status=$?
if [ "$status" != 0 ]; then
  echo "zip_reader_fuzz: a finding, kept in $findings:" >&2
  ls -l "$findings" >&2
fi
exit "$status"
