# Shell functions over the product's log file, for the tests of the real programs on Linux and
# under Wine. Set $log to the log file's path, then:
#   fail MESSAGE                 prints the message and the log, then exits 1
#   log_lines                    the log's lines without time stamps: "LEVEL: message"
#   expect_lines ACTUAL LINE...  fails with both unless ACTUAL is exactly these lines
#   expect_log LINE...           fails unless the log holds exactly these lines
#   make_log SIZE                a log of whole lines, SIZE bytes in all
#   expect_whole_lines BLANKS    fails unless every line of the log is in the line format (or,
#                                when BLANKS is 1, blank) and the log ends with a line end

fail() {
  echo "FAIL: $*" >&2
  if [ -f "${log:-}" ]; then
    echo "--- log:" >&2
    cat -A "$log" >&2
  fi
  exit 1
}

log_lines() { [ -f "$log" ] && sed -e 's/^- [0-9-]\{10\} [0-9:]\{8\} //' -e 's/\r$//' "$log"; }

# Whether the log holds a line that grep's arguments match. The lines are read whole before grep
# looks: `log_lines | grep -q` under pipefail failed when grep found its line and exited before
# sed's next write (sed then dies of SIGPIPE), and under `!` that made a check that could not fail.
log_has() {
  local lines
  lines=$(log_lines) || lines=
  grep -q "$@" <<<"$lines"
}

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

make_log() {
  local size=$1 i=0 line rest
  mkdir -p "$(dirname "$log")"
  : >"$log"
  while [ $(($(stat -c %s "$log") + 2 * 60)) -lt "$size" ]; do
    printf -- '- 2026-12-17 13:00:00 INFO: [Helper]filler %08d.........\r\n' $((i++)) >>"$log"
  done
  # The last line takes up the rest.
  line='- 2026-12-17 13:00:00 INFO: [Helper]last '
  rest=$((size - $(stat -c %s "$log") - ${#line} - 2))
  { printf '%s' "$line"; head -c "$rest" /dev/zero | tr '\0' x; printf '\r\n'; } >>"$log"
  [ "$(stat -c %s "$log")" == "$size" ] || fail "the log is $(stat -c %s "$log") bytes, not $size"
}

expect_whole_lines() {
  local blanks=$1 bad
  local format=$'^- [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (CORE|ERROR|WARNING|INFO|DEBUG): \\[Helper\\][^\r]*\r$'
  bad=$(grep -a -v -E "$format" "$log")
  [ "$blanks" != 1 ] || bad=$(grep -v -E $'^ *\r?$' <<<"$bad")
  [ -z "$bad" ] || fail "lines out of the line format: $(cat -A <<<"$bad")"
  [ "$(tail -c 1 "$log" | od -An -c | tr -d ' ')" == '\n' ] || fail "the log ends in a piece of a line"
}

# expect_extraction PACKAGE TARGET COUNT RESULTS: the worker's lines of a ZIP update as the log
# gives them, PACKAGE and TARGET as the helper was given them: the entries' results, one digit
# each in RESULTS, or "untouched" for a package refused before its first entry.
expect_extraction() {
  local package=$1 target=$2 count=$3 results=$4 i lines=()
  lines+=("INFO: [Helper]Install ZIP package. From $package To $target.")
  lines+=("INFO: [Helper]Open ZIP package. Found $count Entries.")
  if [ "$results" == untouched ]; then
    lines+=("ERROR: [Helper]Unknown Exception.")
  else
    for ((i = 0; i < count; i++)); do
      lines+=("INFO: [Helper]Extract the $i Entry. Result: ${results:i:1}")
    done
  fi
  expect_lines "$(log_lines | sed -n '/Relaunch was visited/,$p' | tail -n +2)" "${lines[@]}"
}
