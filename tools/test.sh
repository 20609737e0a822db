#!/usr/bin/env bash
# Installs what is needed, builds every configuration and runs every test:
#   the Linux program and tests, the same tests under AddressSanitizer and UBSan, the landing's
#   tests and a whole update under ThreadSanitizer,
#   the Windows program and tests under Wine (with Xvfb), the Windows program on zlib with its
#   ZIP reader's tests under Wine (every other Wine test runs on the ISA-L program), the fuzz
#   targets, and two builds of the release archives from the same sources, which must be
#   identical byte for byte, and whose contents, stripped programs, debug files and signatures
#   (made again with a throwaway key) tools/check-release.sh checks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh

# JOBS: how many compilers and tests run at once; the machine's cores by default.
jobs=${JOBS:-$(nproc)}
status=0
run() {
  echo "=== $*"
  "$@" || status=1
}

for preset in native asan tsan mingw mingw-zlib; do
  run cmake --preset "$preset" >/dev/null
  run cmake --build --preset "$preset" -j "$jobs"
  run ctest --preset "$preset" -j "$jobs"
done
if [ -f tools/fuzz-ci.sh ]; then
  run bash tools/fuzz-ci.sh
fi
run bash tools/reproducible.sh

[ "$status" == 0 ] && echo "ALL TESTS PASSED" || echo "SOME TESTS FAILED"
exit "$status"
