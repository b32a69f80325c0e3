#!/usr/bin/env bash
# Makes docs/fire-strip.png, the strip of frames the README shows: renders the built-in
# fire with the demo command (tools/render-demo.sh) in a scratch folder, then sets
# frames 20, 40, 60, 80 and 99 side by side at a third of their size with ImageMagick's
# convert (Debian package imagemagick).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
command -v convert >/dev/null || { echo "fire-strip: needs convert (apt-get install imagemagick)" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$scratch" && bash "$root/tools/render-demo.sh" --frames 0:99)
frames=()
for f in 20 40 60 80 99; do frames+=("$scratch/fumora-render/$(printf 'frame_%05d.png' "$f")"); done
# A 4-pixel grey gap before each frame, the first one's cut off again.
convert "${frames[@]}" -resize 320x -background '#404040' -splice 4x0 +append -chop 4x0 \
  -alpha off -strip "$root/docs/fire-strip.png"
echo "wrote $root/docs/fire-strip.png"
