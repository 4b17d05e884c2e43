#!/usr/bin/env bash
# The provider shortcut and the update run as a user meets them, inside
# scripts/headless-session:
# - Ctrl+Alt+Shift+P pressed with xdotool reaches this build's running
#   daemon once per press (a held combination once), seen as one "next
#   provider" line per request: the daemon without provider settings
#   refuses each with 503;
# - with another program holding the combination, or in a Wayland session,
#   the shell says so once and runs without it;
# - the test build of the shell (its own signing key) checks a fake HTTPS
#   update host at start, finds 1.0.67, verifies and starts the installer
#   with the installer arguments, and ends with status 0; a tampered
#   installer is refused and nothing is started;
# - "Check for Updates…" clicked in the tray menu over D-Bus does the same
#   as the user's run: the installer started and status 0, or for a
#   tampered installer the failure box and nothing started.
#   updates_as_user_test.sh <GlowdeckControlCenter> <GlowdeckControlCenterUpdateTest>
#     <tallymeter-display> <tallymeter-cli double> <release-host> <shortcut-holder> <update-test.key>
set -euo pipefail
shell_bin=$1
update_shell_bin=$2
runtime_bin=$3
usage_tool=$4
release_host=$5
holder_bin=$6
signing_key=$7
# shellcheck source=tray_menu_dbus.sh
. "$(dirname "$0")/tray_menu_dbus.sh"
# shellcheck source=x_windows.sh
. "$(dirname "$0")/x_windows.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/shell-updates-as-user.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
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
count() { grep -c "$1" "$2" || true; }
# at_least N PATTERN FILE: for wait_for, which must count afresh on each poll.
at_least() { [ "$(count "$2" "$3")" -ge "$1" ]; }
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

app="$work/app"
mkdir -p "$app" "$work/home" "$work/tmp" "$work/run"
chmod 700 "$work/run"
cp "$shell_bin" "$app/GlowdeckControlCenter"
cp "$runtime_bin" "$app/tallymeter-display"
export HOME="$work/home"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME WAYLAND_DISPLAY
# The installer's private folder is made here; nothing is left elsewhere.
export XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp"
export GLOWDECK_DISABLE_LAN_SCAN=1
export TALLYMETER_BIN="$usage_tool"
export PATH="/usr/bin:/bin"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$app/tallymeter-display" daemon --api-addr "127.0.0.1:$port" --api-fallback --native-shell \
  --app-version 1.0.66 --app-build 40011006844 --runtime-label glowdeck.control-center.runtime \
  >"$work/daemon.log" 2>&1 &
pids+=($!)
wait_for test -s "$HOME/.config/tallymeter-display/run/runtime-endpoint.json" || fail "the daemon published no endpoint file"

# ---- the shortcut -----------------------------------------------------------
cd "$work"
"$app/GlowdeckControlCenter" 2>"$work/shell.log" &
shell_pid=$!
pids+=($shell_pid)
wait_for grep -q "runtime ready at http://127.0.0.1:$port/" "$work/shell.log" || fail "the runtime was not accepted"
grep -q "provider shortcut unavailable" "$work/shell.log" && fail "the shortcut was not registered"

refused="next provider refused: HTTP 503 Service Unavailable"
xdotool key ctrl+alt+shift+p
wait_for at_least 1 "$refused" "$work/shell.log" || fail "the first press reached no runtime"
xdotool key ctrl+alt+shift+p
# Held past the server's auto-repeat delay (660 ms by default): the server
# repeats the key while it is down.
xdotool keydown ctrl+alt+shift+p
sleep 2
xdotool keyup p keyup shift keyup alt keyup ctrl
xdotool key ctrl+alt+shift+p
# Presses are handled in order, so once the fourth one's line is there every
# earlier request has been logged too.
wait_for at_least 4 "$refused" "$work/shell.log" || fail "fewer than four requests for four presses"
[ "$(count "$refused" "$work/shell.log")" -eq 4 ] || fail "a held combination counted more than once"
[ "$(count "next provider" "$work/shell.log")" -eq 4 ] || fail "unexpected next provider lines"
echo "shortcut: four presses (one held), four requests to the daemon"
stop "$shell_pid"

# ---- the shortcut held by another program ----------------------------------
"$holder_bin" >"$work/holder.out" 2>"$work/holder.log" &
pids+=($!)
wait_for grep -q held "$work/holder.out" || fail "the holder did not take the shortcut"
"$app/GlowdeckControlCenter" 2>"$work/shell-held.log" &
shell_pid=$!
pids+=($shell_pid)
wait_for grep -q "runtime ready" "$work/shell-held.log" || fail "the shell did not start beside the holder"
[ "$(count "^Glowdeck Control Center: provider shortcut unavailable: Ctrl+Alt+Shift+P is held by another program$" "$work/shell-held.log")" -eq 1 ] ||
  fail "the taken shortcut was not reported once"
xdotool key ctrl+alt+shift+p
sleep 1
[ "$(count "next provider" "$work/shell-held.log")" -eq 0 ] || fail "a press reached the shell without its shortcut"
echo "shortcut held elsewhere: $(grep 'provider shortcut' "$work/shell-held.log")"
stop "$shell_pid"

# ---- a Wayland session: no global shortcut ----------------------------------
WAYLAND_DISPLAY=wayland-0 "$app/GlowdeckControlCenter" 2>"$work/shell-wayland.log" &
shell_pid=$!
pids+=($shell_pid)
wait_for grep -q "runtime ready" "$work/shell-wayland.log" || fail "the shell did not start in the Wayland session"
[ "$(count "^Glowdeck Control Center: provider shortcut unavailable: global shortcuts need an X11 session$" "$work/shell-wayland.log")" -eq 1 ] ||
  fail "the Wayland session was not reported once"
stop "$shell_pid"

# ---- brought back by an unattended install ---------------------------------
# A relaunch marker written a moment ago and the argument: the shell starts
# in the tray without a window and removes the marker.
data="$HOME/.local/share/glowdeck.control-center"
mkdir -p "$data"
printf '%s' "$(date +%s)" >"$data/idle-update-relaunch.txt"
"$app/GlowdeckControlCenter" --after-idle-update 2>"$work/shell-relaunch.log" &
shell_pid=$!
pids+=($shell_pid)
wait_for grep -q "runtime ready" "$work/shell-relaunch.log" || fail "the relaunched shell did not check the runtime"
[ ! -e "$data/idle-update-relaunch.txt" ] || fail "the relaunch marker was left"
window_shown() { visible_windows '^Glowdeck Control Center$'; }
window_shown >/dev/null && fail "the relaunched shell opened its window"
stop "$shell_pid"
echo "relaunch after an unattended install: no window, marker removed"

# ---- the update run ---------------------------------------------------------
# Replaced by rename: a child the last shell forked may still be starting
# from the old file, which a write would refuse (text file busy).
cp "$update_shell_bin" "$app/GlowdeckControlCenter.new"
mv -f "$app/GlowdeckControlCenter.new" "$app/GlowdeckControlCenter"
mkdir -p "$work/host"
make_installer() {
  cat >"$work/installer" <<SH
#!/bin/sh
# The fake installer: notes its arguments, one a line.
for a in "\$@"; do printf '%s\n' "\$a"; done >"$work/installer-args.txt"
SH
}
publish() {  # publish <file served as the installer>
  cp "$1" "$work/host/installer"
  sig=$(base64 -w0 "$work/installer.minisig")
  printf '{"version":"v1.0.67","notes":"n","pub_date":"2026-12-17T10:00:00Z","platforms":{"linux-x86_64":{"url":"{{base}}/installer","signature":"%s"}}}' \
    "$sig" >"$work/host/latest-linux.json"
}
make_installer
minisign -S -s "$signing_key" -m "$work/installer" -x "$work/installer.minisig" -t "glowdeck test" >/dev/null
publish "$work/installer"
"$release_host" "$work/host" "$work/ca.pem" >"$work/host.out" 2>"$work/host.log" &
host_pid=$!
pids+=($host_pid)
wait_for test -s "$work/host.out" || fail "the update host did not start"
base=$(head -n1 "$work/host.out")
export GLOWDECK_CONTROL_CENTER_UPDATE_URL="$base/latest-linux.json"
export GLOWDECK_TEST_UPDATE_CA_FILE="$work/ca.pem"

status=0
timeout 120 "$app/GlowdeckControlCenter" glowdeck://install-theme/gauge 2>"$work/shell-update.log" || status=$?
[ "$status" -eq 0 ] || fail "the shell ended with $status after starting the installer"
wait_for test -s "$work/installer-args.txt" || fail "the installer was not started"
printf '/P\n/UPDATE\n/R\n/ARGS\nglowdeck://install-theme/gauge\n' | cmp -s - "$work/installer-args.txt" ||
  fail "installer arguments: $(cat "$work/installer-args.txt")"
grep -q "downloading update 1.0.67" "$work/shell-update.log" || fail "no download line"
grep -q "installing update 1.0.67" "$work/shell-update.log" || fail "no install line"
marker="$HOME/.local/share/glowdeck.control-center/launch-update-attempt.txt"
[ "$(head -n1 "$marker")" = "1.0.67" ] || fail "no launch attempt noted"
echo "update: 1.0.67 installed by $(ls "$work/run"/glowdeck-update-*/), shell exit $status"

# Tampered: the signature is of other bytes. Nothing is started and the
# shell runs on.
stop "$host_pid"
rm -f "$work/installer-args.txt" "$marker" "$work/ca.pem" "$work/host.out"
echo "# changed" >>"$work/installer"
publish "$work/installer"
"$release_host" "$work/host" "$work/ca.pem" >"$work/host.out" 2>"$work/host.log" &
host_pid=$!
pids+=($host_pid)
wait_for test -s "$work/host.out" || fail "the update host did not start again"
export GLOWDECK_CONTROL_CENTER_UPDATE_URL="$(head -n1 "$work/host.out")/latest-linux.json"
"$app/GlowdeckControlCenter" 2>"$work/shell-tampered.log" &
shell_pid=$!
pids+=($shell_pid)
wait_for grep -q "launch update skipped: update download failed: the signature does not match the file" \
  "$work/shell-tampered.log" || fail "the tampered installer was not refused"
kill -0 "$shell_pid" 2>/dev/null || fail "the shell ended after the refusal"
[ ! -e "$work/installer-args.txt" ] || fail "a tampered installer was started"
grep "launch update skipped" "$work/shell-tampered.log"
stop "$shell_pid"

# ---- the update run from the tray --------------------------------------------
# serve <installer>: the host started afresh with it published (the host
# reads its files once, at start).
serve() {
  stop "$host_pid"
  rm -f "$work/ca.pem" "$work/host.out"
  publish "$1"
  "$release_host" "$work/host" "$work/ca.pem" >"$work/host.out" 2>"$work/host.log" &
  host_pid=$!
  pids+=($host_pid)
  wait_for test -s "$work/host.out" || fail "the update host did not start"
  export GLOWDECK_CONTROL_CENTER_UPDATE_URL="$(head -n1 "$work/host.out")/latest-linux.json"
}
# The launch check finds 1.0.67 noted as tried a moment ago and leaves it:
# only the click updates.
note_tried() { printf '1.0.67\n%s' "$(date +%s)" >"$marker"; }
launch_left='launch update skipped: this version was tried in the last 24 hours'
has_menu() { [ -n "$(tray_menu_path)" ]; }
check_for_updates() {  # check_for_updates <shell log>
  wait_for grep -q "$launch_left" "$1" || fail "the launch check did not leave the noted version"
  wait_for has_menu || fail "no tray menu on the bus"
  local path
  path=$(tray_menu_path)
  tray_click "$path" "$(tray_menu_items "$path")" $'Check for Updates\u2026' || fail "no Check for Updates… item"
}

make_installer
minisign -S -s "$signing_key" -m "$work/installer" -x "$work/installer.minisig" -t "glowdeck test" >/dev/null
serve "$work/installer"
rm -f "$work/installer-args.txt"
note_tried
# Bounded: the shell must end by itself once the installer has started.
timeout 120 "$app/GlowdeckControlCenter" 2>"$work/shell-tray.log" &
shell_pid=$!
pids+=($shell_pid)
check_for_updates "$work/shell-tray.log"
status=0
wait "$shell_pid" || status=$?
[ "$status" -eq 0 ] || fail "the shell ended with $status after the tray's update"
wait_for test -s "$work/installer-args.txt" || fail "the tray's update started no installer"
printf '/P\n/UPDATE\n/R\n/ARGS\n' | cmp -s - "$work/installer-args.txt" ||
  fail "installer arguments from the tray: $(cat "$work/installer-args.txt")"
grep -q "downloading update 1.0.67" "$work/shell-tray.log" || fail "no download line from the tray"
grep -q "installing update 1.0.67" "$work/shell-tray.log" || fail "no install line from the tray"
echo "tray: 1.0.67 installed, shell exit $status"

# Tampered, clicked the same way: the failure is logged once, the user's
# box is shown, nothing is started and the shell runs on.
rm -f "$work/installer-args.txt"
echo "# changed" >>"$work/installer"
serve "$work/installer"
note_tried
# With the accessibility bridge the session turns off elsewhere: the box's
# text is read below as a screen reader reads it.
env -u NO_AT_BRIDGE "$app/GlowdeckControlCenter" 2>"$work/shell-tray-tampered.log" &
shell_pid=$!
pids+=($shell_pid)
main_window() { visible_windows '^Glowdeck Control Center$'; }
wait_for main_window || fail "no window before the tray's update"
main_id=$(main_window | head -n1)
check_for_updates "$work/shell-tray-tampered.log"
refusal="^Glowdeck Control Center: update download failed: the signature does not match the file$"
wait_for grep -q "$refusal" "$work/shell-tray-tampered.log" || fail "the tray's tampered installer was not refused"
failure_box() { main_window | grep -vx "$main_id"; }
wait_for failure_box || fail "no message box for the refused update"
# The box's text on the accessibility bus.
box_texts() {
  python3 - <<'PY'
import re, subprocess

def call(*args):
    return subprocess.run(["gdbus", "call", *args], capture_output=True, text=True, timeout=20).stdout

bus = re.search(r"'([^']*)'", call("--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                                  "--method", "org.a11y.Bus.GetAddress")).group(1)

def accessible(dest, path, method, *args):
    return call("--address", bus, "--dest", dest, "--object-path", path,
                "--method", "org.a11y.atspi.Accessible." + method, *args)

def children(dest, path):
    return re.findall(r"\('([^']*)', (?:objectpath )?'([^']*)'\)", accessible(dest, path, "GetChildren"))

def role(dest, path):
    found = re.search(r"'([^']*)'", accessible(dest, path, "GetRoleName"))
    return found.group(1) if found else ""

def name(dest, path):
    out = call("--address", bus, "--dest", dest, "--object-path", path, "--method",
               "org.freedesktop.DBus.Properties.Get", "org.a11y.atspi.Accessible", "Name")
    found = re.match(r"\(<(['\"])(.*)\1>,\)\s*$", out, re.S)
    return found.group(2) if found else ""

def walk(dest, path, depth):
    text = name(dest, path)
    if text:
        print(text)
    if depth < 10:
        for child in children(dest, path):
            walk(*child, depth + 1)

for app in children("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"):
    for top in children(*app):
        if role(*top) in ("alert", "dialog"):
            walk(*top, 0)
PY
}
failed_text="The update could not be installed. Check your internet connection and try again; if this keeps happening, download the latest installer from glowdeck.test."
# Read whole first: grep -q ending early would fail the pipe.
box_says() { local texts; texts=$(box_texts); grep -Fxq "$failed_text" <<<"$texts"; }
wait_for box_says || fail "the box does not say the failure: $(box_texts | tr '\n' '|')"
x_retry xdotool windowactivate --sync "$(failure_box | head -n1)" key Return
wait_for eval '! failure_box' || fail "the message box stayed"
[ "$(count "$refusal" "$work/shell-tray-tampered.log")" -eq 1 ] || fail "the refusal was not logged once"
grep -q "installing update" "$work/shell-tray-tampered.log" && fail "a tampered installer was installed"
kill -0 "$shell_pid" 2>/dev/null || fail "the shell ended after the tray's refusal"
[ ! -e "$work/installer-args.txt" ] || fail "a tampered installer was started from the tray"
grep "update download failed" "$work/shell-tray-tampered.log"
echo "box: $failed_text"
stop "$shell_pid"
echo "PASS"
