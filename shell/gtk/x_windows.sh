# Looking at the windows of a live X session from the shell's test scripts.
# X clients such as xdotool and wmctrl list windows and then ask about each
# one; a window that goes away in between (a message box closing, a window
# destroyed after its grace period) makes the client die with an X error
# (BadWindow). These helpers run such a client again until it sees one
# consistent tree. Sourced by the as-user tests.

# x_retry <command...>: the command's output and status, run again (up to
# X_RETRIES times, 50 unless set) while it fails with an X error.
x_retry() {
  local output status
  for _ in $(seq 1 "${X_RETRIES:-50}"); do
    status=0
    output=$("$@" 2>&1) || status=$?
    case "$output" in
      *"X Error of failed request"*) sleep 0.05 ;;
      *)
        [ -z "$output" ] || printf '%s\n' "$output"
        return "$status"
        ;;
    esac
  done
  printf '%s\n' "$output" >&2
  return "$status"
}

# visible_windows <name pattern>: the ids of the visible windows whose whole
# name matches, one a line; status 1 when there is none.
visible_windows() {
  local ids
  ids=$(x_retry xdotool search --onlyvisible --name "$1") || return $?
  grep -E '^[0-9]+$' <<<"$ids"
}
