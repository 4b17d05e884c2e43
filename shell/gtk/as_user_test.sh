#!/usr/bin/env bash
# The shell as a user runs it, inside scripts/headless-session: the shell and
# this build's tallymeter-display in one folder, a home of their own, no
# runtime running at first and a systemctl double that runs the unit the
# companion installs. Checks the start without a display, the first start
# that installs the service and reaches the runtime, the autostart entry,
# the tray menu over D-Bus, a theme link opened with gio, the one-time tray
# hint on close, a second start's hand-over, and quit with exit status 0.
#   as_user_test.sh <GlowdeckControlCenter> <tallymeter-display> <tallymeter-cli double>
#                   <fake-systemctl> <desktop entry template> <the icon's 256-pixel picture>
# SHELL_SCREENSHOT=<file.png> keeps a screenshot of the screen with the window.
set -euo pipefail
shell_bin=$1
runtime_bin=$2
usage_tool=$3
fake_systemctl=$4
desktop_template=$5
tray_picture=$6
# shellcheck source=tray_menu_dbus.sh
. "$(dirname "$0")/tray_menu_dbus.sh"
# shellcheck source=x_windows.sh
. "$(dirname "$0")/x_windows.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/shell-as-user.XXXXXX")
shell_pid=""
cleanup() {
  if [ -n "$shell_pid" ]; then
    kill "$shell_pid" 2>/dev/null || true
    wait "$shell_pid" 2>/dev/null || true
  fi
  # The daemon the systemctl double started. It is not our child, so its
  # end is polled: it writes its stop events while it goes, and the folder
  # is removed only after that.
  for f in "$work"/systemd/*.pid; do
    [ -f "$f" ] || continue
    daemon_pid=$(cat "$f")
    kill -- "-$daemon_pid" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.1; done
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.log "$work"/systemd/*.log; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}

# Polls a command for up to 60 s (loaded machines start WebKit slowly).
wait_for() {
  for _ in $(seq 1 600); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
# The same for up to 180 s: a runtime operation may wait 8 s, install, and
# wait 35 s more, each wait ending with a last round of checks.
wait_long() {
  for _ in $(seq 1 1800); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

app="$work/app"
mkdir -p "$app" "$work/home" "$work/bin" "$work/systemd"
cp "$shell_bin" "$app/GlowdeckControlCenter"
cp "$runtime_bin" "$app/tallymeter-display.bin"
# The companion beside the shell notes every command line the shell runs.
cat >"$app/tallymeter-display" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$*" >>"$work/companion.log"
printf '%s %s\n' "\$(date +%T)" "\$*" >>"$work/companion-times.log"
exec "$app/tallymeter-display.bin" "\$@"
SCRIPT
chmod +x "$app/tallymeter-display"
ln -s "$fake_systemctl" "$work/bin/systemctl"
export FAKE_SYSTEMCTL_DIR="$work/systemd"
export HOME="$work/home"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME
export GLOWDECK_DISABLE_LAN_SCAN=1
export TALLYMETER_BIN="$usage_tool"
export PATH="$work/bin:/usr/bin:/bin"
touch "$work/companion.log"

# The program's desktop entry makes it the handler of glowdeck: links.
mkdir -p "$HOME/.local/share/applications"
sed "s|@SHELL_EXEC@|$app/GlowdeckControlCenter|" "$desktop_template" \
  >"$HOME/.local/share/applications/glowdeck-control-center.desktop"
gio mime x-scheme-handler/glowdeck glowdeck-control-center.desktop >/dev/null

# Without a display the shell says so and fails.
status=0
env -u DISPLAY "$app/GlowdeckControlCenter" 2>"$work/nodisplay.log" || status=$?
[ "$status" -ne 0 ] || fail "started without a display"
grep -q '^Glowdeck Control Center could not build its shell: ' "$work/nodisplay.log" || fail "no build failure text"
echo "without a display: exit $status, $(cat "$work/nodisplay.log")"

versions() { grep -c '^version --short$' "$work/companion.log" || true; }
versions_at_least() { [ "$(versions)" -ge "$1" ]; }

cd "$work"
"$app/GlowdeckControlCenter" 2>"$work/shell.log" &
shell_pid=$!
window_shown() { visible_windows '^Glowdeck Control Center$'; }
wait_for window_shown || fail "no window titled Glowdeck Control Center"

# No runtime answers: the shell installs the service with exactly these 22
# arguments, and the unit it asked for comes up.
install="service install --label glowdeck.control-center.runtime --transport wifi --interval 30s --api-addr 127.0.0.1:47832 --api-dev-origin http://127.0.0.1:47832 --api-fallback --last-good-max-age 168h --native-shell --app-version 1.0.66 --app-build 40011006844 --runtime-label glowdeck.control-center.runtime"
wait_long grep -qx -- "$install" "$work/companion.log" || fail "no service install"
[ "$(grep -c '^service install' "$work/companion.log")" -eq 1 ] || fail "more than one install"
endpoint="$HOME/.config/tallymeter-display/run/runtime-endpoint.json"
wait_for test -s "$endpoint" || fail "the installed runtime published no endpoint file"
origin=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["origin"].rstrip("/"))' "$endpoint")
echo "runtime at $origin after: $(cat "$work/systemd/calls.log" | tr '\n' ';')"
# The run ends by looking for a pending theme: a second version --short.
wait_long versions_at_least 2 || fail "the runtime operation did not end"

entry="$HOME/.config/autostart/glowdeck-control-center.desktop"
[ -f "$entry" ] || fail "no autostart entry"
grep -qx "Exec=\"$app/GlowdeckControlCenter\"" "$entry" || fail "autostart entry does not start the shell: $(cat "$entry")"

# The tray menu as the panel reads it over the session bus.
menu_path=$(tray_menu_path)
[ -n "$menu_path" ] || fail "no tray menu on the bus"
labels=$(tray_menu_items "$menu_path")
echo "tray menu:"; echo "$labels"
expected=$'Open Glowdeck Control Center\nReload Control Center\nCheck for Updates\u2026\nseparator\nQuit Glowdeck Control Center'
[ "$(echo "$labels" | cut -d' ' -f2-)" = "$expected" ] || fail "tray menu labels differ"
click() { tray_click "$menu_path" "$labels" "$1"; }

# The tray shows the program's own picture, by name, from the folder it
# names to the panel; the desktop entry names the same icon.
icon_name=$(tray_property IconName)
icon_folder=$(tray_property IconThemePath)
[ "$icon_name" = glowdeck-control-center ] || fail "tray icon named \"$icon_name\""
cmp -s "$icon_folder/$icon_name.png" "$tray_picture" || fail "the tray's picture in \"$icon_folder\" is not the program's"
grep -qx 'Icon=glowdeck-control-center' "$HOME/.local/share/applications/glowdeck-control-center.desktop" ||
  fail "the desktop entry names another icon"
echo "tray icon: $icon_name from $icon_folder"

# Reload while the window shows the runtime's Control Center reloads in
# place: no runtime operation (no version --short) follows.
before=$(versions)
click "Reload Control Center"
sleep 2
[ "$(versions)" -eq "$before" ] || fail "reload ran a runtime operation: the window is not on $origin"
echo "reload in place on $origin/control-center"

# Check for Updates… starts the user's update check; this build names no
# update address, so the check says so.
window_before=$(window_shown | head -n1)
click $'Check for Updates\u2026'
wait_for grep -q 'updater unavailable: no update address is set' "$work/shell.log" || fail "no update check"
# Its message box is answered before the window is closed below.
update_box() { window_shown | grep -vx "$window_before" | head -n1 | grep .; }
wait_for update_box || fail "no update message box"
x_retry xdotool windowactivate --sync "$(update_box)" key Return
no_update_box() { ! update_box; }
wait_for no_update_box || fail "the update message box stayed"

if [ -n "${SHELL_SCREENSHOT:-}" ]; then
  sleep 2
  import -window root "$SHELL_SCREENSHOT"
  echo "screenshot: $SHELL_SCREENSHOT"
fi

# A theme link opened as any program opens links reaches the running shell,
# which opens the install page; its finished load checks the runtime again
# (one version --short to open it, one when it has loaded).
before=$(versions)
(cd "$work" && gio open glowdeck://install-theme/gauge)
wait_for grep -q 'second start in .* with arguments .* "glowdeck://install-theme/gauge"' "$work/shell.log" ||
  fail "the theme link did not reach the running shell"
wait_for versions_at_least $((before + 2)) || fail "the install page did not load"
echo "theme link: $(grep 'second start' "$work/shell.log" | tail -n1)"

# Closing the window: it goes after the grace second and the hint is shown
# once, in a box with the product's name.
main_id=$(window_shown | head -n1)
x_retry wmctrl -c 'Glowdeck Control Center'
marker="$HOME/.local/share/glowdeck.control-center/tray-hint-shown.txt"
wait_for test -f "$marker" || fail "no tray hint marker"
other_window() { window_shown | grep -vx "$main_id"; }
wait_for other_window || fail "no hint box"
box=$(other_window | head -n1)
x_retry xdotool windowactivate --sync "$box" key Return || x_retry wmctrl -i -c "$(printf '0x%x' "$box")"
window_gone() { ! window_shown; }
wait_for window_gone || fail "the window or the hint box stayed"
kill -0 "$shell_pid" 2>/dev/null || fail "the shell ended with its last window"
echo "window closed, hint shown once, shell $shell_pid still running"

# Open from the tray, close again: no second hint.
click "Open Glowdeck Control Center"
wait_for window_shown || fail "Open did not bring the window back"
x_retry wmctrl -c 'Glowdeck Control Center'
wait_for window_gone || fail "the window did not close"
sleep 2
window_gone || fail "a second hint box"

# A second start hands its arguments and folder to the first and ends with 0.
mkdir -p "$work/elsewhere"
status=0
(cd "$work/elsewhere" && "$app/GlowdeckControlCenter" --after-idle-update 2>"$work/second.log") || status=$?
[ "$status" -eq 0 ] || fail "second start exited $status"
wait_for grep -q "second start in \"$work/elsewhere\" with arguments \"$app/GlowdeckControlCenter\" \"--after-idle-update\"" "$work/shell.log" ||
  fail "the first shell did not receive the arguments"
wait_for window_shown || fail "no window after the second start"

# Quit from the tray: exit status 0, the runtime keeps running.
click "Quit Glowdeck Control Center"
status=0
wait "$shell_pid" || status=$?
shell_pid=""
[ "$status" -eq 0 ] || fail "quit exited $status"
python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1] + "/v1/runtime-health", timeout=5)' "$origin" ||
  fail "the runtime ended with the shell"
echo "quit: exit 0, runtime still answers"
echo "PASS"
