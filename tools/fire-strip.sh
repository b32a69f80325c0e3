#!/usr/bin/env bash
# Makes docs/fire-strip.png, the strip of frames the README shows: renders the built-in
# fire with the demo command (tools/render-demo.sh) in a scratch folder, then sets
# frames 20, 40, 60, 80 and 99 side by side at a third of their size with ImageMagick's
# convert (Debian package imagemagick). Before the render (minutes) it checks that
# convert can make such a strip: another program of that name fails only at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
needs="fire-strip: needs ImageMagick's convert (apt-get install imagemagick)"
command -v convert >/dev/null || { echo "$needs" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The strip of the frames given, into the file named last.
strip() {
  local out="${*: -1}"
  # A 4-pixel grey gap before each frame, the first one's cut off again.
  convert "${@:1:$#-1}" -resize 320x -background '#404040' -splice 4x0 +append -chop 4x0 \
    -alpha off -strip "$out"
}

# Two small frames made and set side by side, as the real ones will be.
if ! { convert -size 64x36 xc:'#ff8000' "$scratch/a.png" && convert -size 64x36 xc:black "$scratch/b.png" &&
       strip "$scratch/a.png" "$scratch/b.png" "$scratch/probe.png" && [ -s "$scratch/probe.png" ]; } \
     > "$scratch/probe.log" 2>&1; then
  echo "$needs; $(command -v convert) cannot make the strip:" >&2
  cat "$scratch/probe.log" >&2
  exit 1
fi

(cd "$scratch" && bash "$root/tools/render-demo.sh" --frames 0:99)
frames=()
for f in 20 40 60 80 99; do frames+=("$scratch/fumora-render/$(printf 'frame_%05d.png' "$f")"); done
strip "${frames[@]}" "$root/docs/fire-strip.png"
echo "wrote $root/docs/fire-strip.png"
