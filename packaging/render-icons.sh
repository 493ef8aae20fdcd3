#!/usr/bin/env bash
# Renders the window icon's PNG sizes (icons/png/, used by icon.qrc) from the scalable icon.
# Run it after changing the SVG; it installs ImageMagick with its SVG reader where missing.
source "$(dirname "$0")/../scripts/common.sh"
ensure_packages "${ICON_PACKAGES[@]}"
cd "$ROOT/packaging/icons"
id=io.github.kvarnel.Kvarnel
mkdir -p png
for size in 16 24 32 48 64 128 256; do
  density=$(( (size * 192 + 127) / 128 ))
  convert -background none -density "$density" "scalable/apps/$id.svg" -resize "${size}x${size}" \
    -depth 8 -strip -define png:exclude-chunks=date,time "png32:png/$id-$size.png"
done
