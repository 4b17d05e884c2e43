#!/usr/bin/env bash
# The shell as a user runs it, inside scripts/headless-session: the shell and
# this build's tallymeter-display in one folder, a home of their own, the
# runtime's daemon running on a free port (so it is found only through its
# endpoint file). Checks the window, the runtime check, the autostart entry,
# that the process outlives its last window, the second start, and the start
# without a display.
#   as_user_test.sh <GlowdeckControlCenter> <tallymeter-display> <tallymeter-cli double>
# SHELL_SCREENSHOT=<file.png> keeps a screenshot of the screen with the window.
set -euo pipefail
shell_bin=$1
runtime_bin=$2
usage_tool=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/shell-as-user.XXXXXX")
shell_pid=""
daemon_pid=""
cleanup() {
  for pid in $shell_pid $daemon_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.log; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}

# Polls a command for up to 60 s (loaded machines start WebKit slowly).
wait_for() {
  for _ in $(seq 1 600); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

app="$work/app"
mkdir -p "$app" "$work/home"
cp "$shell_bin" "$app/GlowdeckControlCenter"
cp "$runtime_bin" "$app/tallymeter-display"
export HOME="$work/home"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME
export GLOWDECK_DISABLE_LAN_SCAN=1
export TALLYMETER_BIN="$usage_tool"
export PATH="/usr/bin:/bin"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$app/tallymeter-display" daemon --api-addr "127.0.0.1:$port" --api-fallback --native-shell \
  --app-version 1.0.66 --app-build 40011006844 --runtime-label glowdeck.control-center.runtime \
  >"$work/daemon.log" 2>&1 &
daemon_pid=$!
endpoint="$HOME/.config/tallymeter-display/run/runtime-endpoint.json"
wait_for test -s "$endpoint" || fail "the daemon published no endpoint file"
echo "runtime endpoint: $(cat "$endpoint")"

# Without a display the shell says so and fails.
status=0
env -u DISPLAY "$app/GlowdeckControlCenter" 2>"$work/nodisplay.log" || status=$?
[ "$status" -ne 0 ] || fail "started without a display"
grep -q '^Glowdeck Control Center could not build its shell: ' "$work/nodisplay.log" || fail "no build failure text"
echo "without a display: exit $status, $(cat "$work/nodisplay.log")"

cd "$work"
"$app/GlowdeckControlCenter" 2>"$work/shell.log" &
shell_pid=$!
window_shown() { xdotool search --onlyvisible --name '^Glowdeck Control Center$'; }
wait_for window_shown || fail "no window titled Glowdeck Control Center"
# The shell accepts the real runtime: it reports the version that its
# companion's `version --short` prints, and the shell says it is ready.
short=$("$app/tallymeter-display" version --short)
reported=$(python3 -c 'import json, sys, urllib.request; print(json.load(urllib.request.urlopen(sys.argv[1], timeout=5))["companion"]["version"])' \
  "http://127.0.0.1:$port/v1/runtime-health")
[ "$reported" = "$short" ] || fail "the runtime reports version $reported, its version --short prints $short"
wait_for grep -q "runtime ready at http://127.0.0.1:$port/" "$work/shell.log" || fail "the runtime was not accepted"
grep "runtime ready" "$work/shell.log"

entry="$HOME/.config/autostart/glowdeck-control-center.desktop"
[ -f "$entry" ] || fail "no autostart entry"
grep -qx "Exec=\"$app/GlowdeckControlCenter\"" "$entry" || fail "autostart entry does not start the shell: $(cat "$entry")"

if [ -n "${SHELL_SCREENSHOT:-}" ]; then
  # Give the page a moment to paint, then keep the screen.
  wait_for test "$(xdotool search --onlyvisible --name '^Glowdeck Control Center$' | wc -l)" -ge 1
  sleep 2
  import -window root "$SHELL_SCREENSHOT"
  echo "screenshot: $SHELL_SCREENSHOT"
fi

# Closing the last window leaves the shell running.
wmctrl -c 'Glowdeck Control Center'
window_gone() { ! xdotool search --onlyvisible --name '^Glowdeck Control Center$'; }
wait_for window_gone || fail "the window did not close"
sleep 1
kill -0 "$shell_pid" 2>/dev/null || fail "the shell ended with its last window"
echo "window closed, shell $shell_pid still running"

# A second start hands its arguments and folder to the first and ends with 0.
mkdir -p "$work/elsewhere"
status=0
(cd "$work/elsewhere" && "$app/GlowdeckControlCenter" glowdeck://install-theme/gauge 2>"$work/second.log") || status=$?
[ "$status" -eq 0 ] || fail "second start exited $status"
wait_for grep -q "second start in \"$work/elsewhere\" with arguments \"$app/GlowdeckControlCenter\" \"glowdeck://install-theme/gauge\"" "$work/shell.log" ||
  fail "the first shell did not receive the arguments"
grep "second start" "$work/shell.log"
# The second start brought the window back.
wait_for window_shown || fail "no window after the second start"
kill -0 "$shell_pid" 2>/dev/null || fail "the first shell ended"
echo "PASS"
