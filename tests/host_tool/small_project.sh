# Sourced by the fmr-host script tests, with the number of frames as its argument: a
# scratch folder of the test's own ($dir, removed at exit) holding a small project
# ($project: a 48 × 32 layer at 25 fps whose emitter disc feeds density, temperature
# and fuel) and the name of a cache folder in it ($cache, not made).
dir=$(mktemp -d /tmp/fmr_host_test_XXXXXX)
trap 'rm -rf "$dir"' EXIT
project="$dir/project.json"
cache="$dir/frames"
cat > "$project" <<JSON
{ "fmrHostProject": 1, "width": 48, "height": 32,
  "frameRate": { "scale": 25, "step": 1 }, "durationFrames": $1, "bitDepth": 8,
  "layers": [ { "id": 1, "name": "Input", "source": { "type": "solid", "color": [0, 0, 0, 0] } },
              { "id": 2, "name": "Emitter", "source": { "type": "disc", "radius": 0.25 } } ],
  "effects": [ { "layer": 1, "params": { "6": { "layer": 2 }, "9": { "layer": 2 }, "12": { "layer": 2 } } } ] }
JSON
