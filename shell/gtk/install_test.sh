#!/usr/bin/env bash
# Installs the build into folders of its own and checks what a desktop needs
# of it: both programs, a desktop entry whose Exec= starts the installed
# shell and names its icon, the icon in the hicolor theme at every size built
# into the program, and the manual pages; once with a prefix, once staged
# under DESTDIR (as a package build does).
#   install_test.sh <build tree> <icons source folder>
set -euo pipefail
build=$1
icons=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/shell-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The program an entry's Exec= starts: its first word, unquoted.
exec_program() {
  local line
  line=$(grep '^Exec=' "$1") || fail "no Exec= in $1"
  line=${line#Exec=}
  case "$line" in
    \"*) line=${line#\"}; printf '%s\n' "${line%%\"*}" ;;
    *) printf '%s\n' "${line%% *}" ;;
  esac
}

check_tree() { # <root the files are under> <prefix the entry names>
  local root=$1 prefix=$2 share=$1/share
  [ -x "$root/bin/GlowdeckControlCenter" ] || fail "no program under $root"
  [ -x "$root/bin/tallymeter-display" ] || fail "no companion beside the shell under $root"
  local entry="$share/applications/glowdeck-control-center.desktop"
  grep -qx 'Icon=glowdeck-control-center' "$entry" || fail "the desktop entry names another icon: $(grep '^Icon=' "$entry")"
  local program
  program=$(exec_program "$entry")
  [ "$program" = "$prefix/bin/GlowdeckControlCenter" ] || fail "Exec= names $program, not the installed program"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" || fail "desktop-file-validate finds fault with the entry"
  fi
  for size in 16 24 32 48 64 128 256; do
    installed="$share/icons/hicolor/${size}x${size}/apps/glowdeck-control-center.png"
    cmp -s "$installed" "$icons/glowdeck-control-center-$size.png" || fail "no $size-pixel icon in the theme"
  done
  cmp -s "$share/icons/hicolor/scalable/apps/glowdeck-control-center.svg" "$icons/glowdeck-control-center.svg" ||
    fail "no scalable icon in the theme"
  for page in GlowdeckControlCenter tallymeter-display; do
    gzip -dc "$share/man/man1/$page.1.gz" | grep -q '^\.TH' || fail "no manual page $page(1)"
  done
}

# A prefix with a space: the entry quotes the program.
prefix="$work/my home/.local"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
check_tree "$prefix" "$prefix"
# The entry starts the installed program (its help ends at once, without a
# display).
program=$(exec_program "$prefix/share/applications/glowdeck-control-center.desktop")
env -u DISPLAY "$program" --help >"$work/help.txt" || fail "the installed shell did not start: status $?"
grep -q -- '--after-idle-update' "$work/help.txt" || fail "the installed shell printed no usage"

# Staged: the files go under DESTDIR, the entry names the final place.
DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/glowdeck >"$work/install-staged.log"
check_tree "$work/stage/opt/glowdeck" /opt/glowdeck
echo "PASS"
