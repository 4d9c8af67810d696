#!/usr/bin/env bash
# Writes the desktop icons (packaging/icons/hicolor/<N>x<N>/apps/) from the window icon's drawing: one PNG
# per image in resources/quillby-dev.ico, pixel for pixel, without metadata so that a rerun changes
# nothing. The scalable SVG beside them is drawn by hand after the same picture. Needs ImageMagick
# (scripts/bootstrap.sh --test).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
ico="$top/resources/quillby-dev.ico"
out="$top/packaging/icons/hicolor"
count=$(identify "$ico" | wc -l)
for ((i = 0; i < count; i++)); do
  size=$(identify -format '%w' "$ico[$i]")
  mkdir -p "$out/${size}x${size}/apps"
  convert "$ico[$i]" -depth 8 -strip -define png:exclude-chunks=date,time \
    "$out/${size}x${size}/apps/ru.brantel.Quillby.png"
  echo "make-icons: ${size}x${size}"
done
