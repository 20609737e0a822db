# Shell functions shared by the update command's tests of the real programs. Source it after a
# `fail MESSAGE` function exists.

# expect_lines ACTUAL EXPECTED_LINE...: fails with both when ACTUAL is not those lines.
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

# wait_for_lines FILE N: waits up to 10 s for FILE to hold N lines.
wait_for_lines() {
  for _ in $(seq 100); do
    [ -f "$1" ] && [ "$(wc -l <"$1")" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
