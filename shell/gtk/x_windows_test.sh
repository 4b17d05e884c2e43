#!/usr/bin/env bash
# x_windows.sh against stand-ins for xdotool and wmctrl that fail with the
# X error a vanished window gives, as often as told, before they answer.
set -euo pipefail
work=$(mktemp -d "${TMPDIR:-/tmp}/x-windows-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=x_windows.sh
. "$(dirname "$0")/x_windows.sh"

# stand_in <name> <answer>: fails $<NAME>_FAILS times, then prints answer
# (none: exits 1 quietly, as xdotool does when nothing matches).
stand_in() {
  cat >"$work/$1" <<SH
#!/bin/sh
count=\$(cat "$work/$1.calls" 2>/dev/null || echo 0)
echo \$((count + 1)) >"$work/$1.calls"
if [ "\$count" -lt "\${FAILS:-0}" ]; then
  echo 'X Error of failed request:  BadWindow (invalid Window parameter)' >&2
  echo '  Major opcode of failed request:  15 (X_QueryTree)' >&2
  exit 1
fi
[ "$2" = none ] && exit 1
echo "$2"
SH
  chmod +x "$work/$1"
  rm -f "$work/$1.calls"
}
PATH="$work:$PATH"

stand_in xdotool 4194313
ids=$(FAILS=2 visible_windows '^Glowdeck Control Center$') || fail "a vanished window failed the search"
[ "$ids" = 4194313 ] || fail "ids: $ids"
[ "$(cat "$work/xdotool.calls")" -eq 3 ] || fail "searched $(cat "$work/xdotool.calls") times"

stand_in xdotool none
status=0
ids=$(FAILS=1 visible_windows '^Glowdeck Control Center$') || status=$?
[ "$status" -eq 1 ] && [ -z "$ids" ] || fail "no window: status $status, ids '$ids'"

stand_in wmctrl ""
FAILS=3 x_retry wmctrl -c 'Glowdeck Control Center' || fail "a vanished window failed wmctrl"
[ "$(cat "$work/wmctrl.calls")" -eq 4 ] || fail "wmctrl ran $(cat "$work/wmctrl.calls") times"

# A window tree that never settles is reported, not waited on forever.
stand_in xdotool 1
status=0
FAILS=1000 X_RETRIES=5 visible_windows x >/dev/null 2>"$work/err" || status=$?
[ "$(cat "$work/xdotool.calls")" -eq 5 ] || fail "searched $(cat "$work/xdotool.calls") times"
[ "$status" -ne 0 ] && grep -q BadWindow "$work/err" || fail "endless X errors: status $status"
echo PASS
