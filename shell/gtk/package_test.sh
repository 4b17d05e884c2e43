#!/usr/bin/env bash
# Packs an already-built tree with scripts/package and checks the Debian
# package a user installs: its control fields (name, the version the
# companion reports, dependencies found from the linked libraries), its
# files and their modes, and the desktop entry naming the packaged shell.
#   package_test.sh <build tree> <source tree>
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/shell-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb=$(GLOWDECK_BUILD_DIR="$build" GLOWDECK_PACKAGE_DIR="$work/out" "$source/scripts/package")
[ -f "$deb" ] || fail "scripts/package made no package"
version=$("$build/companion/cmd/tallymeter-display/tallymeter-display" version --short)
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "glowdeck-companion_${version}_$arch.deb" ] || fail "package file named $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = glowdeck-companion ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), the companion reports $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
depends=$(field Depends)
for lib in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libayatana-appindicator3-1 libkeybinder-3.0-0; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || fail "Depends names no $lib: $depends"
done

# Every file, with its mode and owner; folders left out.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort -k3 >"$work/files"
{
  echo "-rwxr-xr-x root/root ./usr/bin/GlowdeckControlCenter"
  echo "-rwxr-xr-x root/root ./usr/bin/tallymeter-display"
  echo "-rw-r--r-- root/root ./usr/share/applications/glowdeck-control-center.desktop"
  for size in 128 16 24 256 32 48 64; do
    echo "-rw-r--r-- root/root ./usr/share/icons/hicolor/${size}x$size/apps/glowdeck-control-center.png"
  done
  echo "-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/glowdeck-control-center.svg"
  echo "-rw-r--r-- root/root ./usr/share/man/man1/GlowdeckControlCenter.1.gz"
  echo "-rw-r--r-- root/root ./usr/share/man/man1/tallymeter-display.1.gz"
} | sort -k3 >"$work/want"
diff -u "$work/want" "$work/files" || fail "the package holds other files"

dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/applications/glowdeck-control-center.desktop >"$work/entry"
grep -qx 'Exec="/usr/bin/GlowdeckControlCenter" %u' "$work/entry" || fail "the entry starts $(grep '^Exec=' "$work/entry")"
echo "PASS"
