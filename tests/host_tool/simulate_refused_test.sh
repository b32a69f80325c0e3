#!/bin/bash
# fmr-host simulate into a cache folder that takes no frame (a folder stands where
# each frame file would be written): the run ends with an alert that names the folder
# and the system's reason, the summary says how many frames were not stored and why,
# and the exit status is not 0.
set -uo pipefail
host="$1"
dir=$(mktemp -d /tmp/fmr_simulate_refused_XXXXXX)
trap 'rm -rf "$dir"' EXIT
project="$dir/project.json"
cache="$dir/frames"
cat > "$project" <<'JSON'
{ "fmrHostProject": 1, "width": 48, "height": 32,
  "frameRate": { "scale": 25, "step": 1 }, "durationFrames": 6, "bitDepth": 8,
  "layers": [ { "id": 1, "name": "Input", "source": { "type": "solid", "color": [0, 0, 0, 0] } },
              { "id": 2, "name": "Emitter", "source": { "type": "disc", "radius": 0.25 } } ],
  "effects": [ { "layer": 1, "params": { "9": { "layer": 2 }, "12": { "layer": 2 } } } ] }
JSON
for frame in 0 1 2 3 4 5; do
  mkdir -p "$cache/fmr_sim_cache_000000000$frame.bcf.part/x"
done

fail() { echo "simulate_refused_test: $*" >&2; exit 1; }

"$host" --strict simulate "$project" --cache "$cache" > "$dir/out" 2> "$dir/err"
status=$?
cat "$dir/out" "$dir/err"
[ "$status" -ne 0 ] || fail "exit status 0"
reason="cannot write to the cache directory $cache: Is a directory"
grep -q "^\[alert\] FUMORA.2D Exception: 6 simulated frames could not be stored: $reason\.$" \
  "$dir/err" || fail "no alert naming the folder and the reason"
! grep -q "unstable" "$dir/err" || fail "the instability alert"
grep -q "^finished 6 frames in .* s; 0 frames in $cache; 6 frames not stored ($reason); project saved" \
  "$dir/out" || fail "summary"
