#!/usr/bin/env bash
# Installs the build into a folder of its own and checks what a desktop
# needs of the shell: the program, its desktop entry naming its icon, and
# the icon in the hicolor theme at every size built into the program.
#   install_test.sh <build tree> <icons source folder>
set -euo pipefail
build=$1
icons=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/shell-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/usr" >"$work/install.log"
share="$work/usr/share"
[ -x "$work/usr/bin/GlowdeckControlCenter" ] || fail "no program"
entry="$share/applications/glowdeck-control-center.desktop"
grep -qx 'Icon=glowdeck-control-center' "$entry" || fail "the desktop entry names another icon: $(grep '^Icon=' "$entry")"
for size in 16 24 32 48 64 128 256; do
  installed="$share/icons/hicolor/${size}x${size}/apps/glowdeck-control-center.png"
  cmp -s "$installed" "$icons/glowdeck-control-center-$size.png" || fail "no $size-pixel icon in the theme"
done
cmp -s "$share/icons/hicolor/scalable/apps/glowdeck-control-center.svg" "$icons/glowdeck-control-center.svg" ||
  fail "no scalable icon in the theme"
echo "PASS"
