#!/usr/bin/env bash
# Renders the window icon's PNG sizes (icons/png/, used by icon.qrc) from the scalable icon.
# Run it after changing the SVG; needs ImageMagick.
set -euo pipefail
cd "$(dirname "$0")/icons"
id=io.github.kvarnel.Kvarnel
mkdir -p png
for size in 16 24 32 48 64 128 256; do
  density=$(( (size * 192 + 127) / 128 ))
  convert -background none -density "$density" "scalable/apps/$id.svg" -resize "${size}x${size}" \
    -depth 8 -strip -define png:exclude-chunks=date,time "png32:png/$id-$size.png"
done
