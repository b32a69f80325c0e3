#!/bin/bash
# fmr-host render --frames against a 6-frame layer: a range that runs past its end
# stops at its last frame, says so, and succeeds; one that starts past it renders
# nothing, says which frames the layer has, and exits 2.
set -uo pipefail
# Output is searched through here-strings, not `echo | grep -q` (see simulate_test).
host="$1"
source "$(dirname "$0")/small_project.sh" 6

fail() { echo "render_frames_test: $*" >&2; exit 1; }

out=$("$host" --strict render "$project" --frames 4:99 --out "$dir/cut" 2> "$dir/err")
status=$?
echo "$out"; cat "$dir/err"
[ "$status" -eq 0 ] || fail "4:99: exit status $status"
grep -q "^the layer has frames 0 to 5: --frames 4:99 stops at frame 5$" <<<"$out" || fail "4:99: no line saying the cut"
grep -q "^rendering frames 4 to 5 " <<<"$out" || fail "4:99: not frames 4 to 5"
[ "$(ls "$dir/cut")" = "$(printf 'frame_00004.png\nframe_00005.png')" ] || fail "4:99: frames $(ls "$dir/cut")"
grep -Eq "^2 frames written to $dir/cut, 0 failed, " <<<"$out" || fail "4:99: summary"

out=$("$host" --strict render "$project" --frames 6:9 --out "$dir/past" 2> "$dir/err")
status=$?
echo "$out"; cat "$dir/err"
[ "$status" -eq 2 ] || fail "6:9: exit status $status"
grep -q "^fmr-host: frames from 6 start past the layer's end: it has frames 0 to 5$" "$dir/err" ||
  fail "6:9: no line saying which frames the layer has"
[ ! -e "$dir/past" ] || fail "6:9: an output folder made"
