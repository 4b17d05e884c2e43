#!/usr/bin/env bash
# Makes the icon's PNGs, at the sizes the desktop asks for, from
# glowdeck-control-center.svg. Run by hand after changing the picture (it
# needs rsvg-convert, Debian's librsvg2-bin); the PNGs are checked in, so
# the build needs no SVG renderer.
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 24 32 48 64 128 256; do
  rsvg-convert --width "$size" --height "$size" --format png glowdeck-control-center.svg >"glowdeck-control-center-$size.png"
done
