#!/usr/bin/env bash
# Draws the application icon with ImageMagick and writes it as a Windows .ico with five images:
# 256 x 256 (PNG-compressed), 48, 32, 24 and 16 pixels, all 32 bits per pixel.
#   make-icon.sh OUTPUT.ico
# The same ImageMagick gives the same bytes: no time stamps or other varying chunks are kept.
set -euo pipefail
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A blue rounded square with a white "V" and a small downward arrow under it: the drive's
# software being brought down to it.
convert -size 256x256 xc:none \
  -fill '#1c5fb8' -draw 'roundrectangle 12,12 243,243 44,44' \
  -fill '#2f7fe0' -draw 'roundrectangle 20,20 235,140 36,36' \
  -fill white -draw 'polygon 52,48 96,48 128,142 160,48 204,48 150,176 106,176' \
  -fill white -draw 'polygon 98,192 158,192 158,200 176,200 128,236 80,200 98,200' \
  -define png:exclude-chunks=date,time +set date:create +set date:modify \
  "PNG32:$work/256.png"

for size in 48 32 24 16; do
  convert "$work/256.png" -filter Lanczos -resize "${size}x${size}" \
    -define png:exclude-chunks=date,time +set date:create +set date:modify \
    "PNG32:$work/$size.png"
done

convert "$work/256.png" "$work/48.png" "$work/32.png" "$work/24.png" "$work/16.png" \
  +set date:create +set date:modify "$work/icon.ico"
cp "$work/icon.ico" "$out"
