# Shell functions over the product's log file, for the tests of the real programs on Linux and
# under Wine. Set $log to the log file's path, then:
#   fail MESSAGE                 prints the message and the log, then exits 1
#   log_lines                    the log's lines without time stamps: "LEVEL: message"
#   expect_lines ACTUAL LINE...  fails with both unless ACTUAL is exactly these lines
#   expect_log LINE...           fails unless the log holds exactly these lines

fail() {
  echo "FAIL: $*" >&2
  if [ -f "${log:-}" ]; then
    echo "--- log:" >&2
    cat -A "$log" >&2
  fi
  exit 1
}

log_lines() { [ -f "$log" ] && sed -e 's/^- [0-9-]\{10\} [0-9:]\{8\} //' -e 's/\r$//' "$log"; }

expect_lines() {
  local actual=$1 expected
  shift
  expected=$(printf '%s\n' "$@")
  [ "$actual" == "$expected" ] || fail "lines differ:
--- expected
$expected
--- actual
$actual"
}

expect_log() { expect_lines "$(log_lines)" "$@"; }
