# Shell functions shared by the update command's tests of the real programs. Source it after
# tests/log-lib.sh.

# wait_for_lines FILE N: waits up to 10 s for FILE to hold N lines.
wait_for_lines() {
  for _ in $(seq 100); do
    [ -f "$1" ] && [ "$(wc -l <"$1")" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
