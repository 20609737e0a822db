# A display of our own for the tests of the Linux program's windows. Source it, then:
#   start_xvfb GEOMETRY   starts Xvfb, exports DISPLAY once a client has connected to it and sets
#                         xvfb_pid; returns 1 when no server came up or none answers
# Xvfb picks a free display number itself (-displayfd) and writes it once it is ready: two tests
# that ran side by side and each took the first number without a lock file both started a server
# on it, and the one whose server lost used the other's, which went away under its window.

xvfb_pid=

start_xvfb() {
  local number_file number
  number_file=$(mktemp)
  Xvfb -displayfd 1 -screen 0 "$1" -nolisten tcp >"$number_file" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$number_file" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  number=$(head -n 1 "$number_file")
  rm -f "$number_file"
  [ -n "$number" ] || return 1
  export DISPLAY=":$number"
  # A client must get in before the program is started: the program that finds no display falls
  # back to the terminal for good, and the test would blame the program.
  for _ in $(seq 100); do
    xdpyinfo >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
