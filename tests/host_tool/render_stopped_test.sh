#!/bin/bash
# fmr-host render whose simulation run the person stops with Escape: the frames the run
# reached are written, every frame after them is a "failed" line with no file, the
# summary counts both, and the exit status is not 0 (a render queue does not take an
# empty frame for a finished one).
set -uo pipefail
# Output is searched through here-strings, not `echo | grep -q` (see cache_folder_test).
host="$1"
source "$(dirname "$0")/small_project.sh" 6

fail() { echo "render_stopped_test: $*" >&2; exit 1; }

out=$("$host" --strict --escape-after 4 render "$project" --out "$dir/r" 2> "$dir/err")
status=$?
echo "$out"; cat "$dir/err"
[ "$status" -ne 0 ] || fail "exit status 0"
written=$(ls "$dir/r" 2>/dev/null | grep -c '^frame_.*\.png$' || true)
[ "$written" -ge 1 ] && [ "$written" -le 5 ] || fail "$written frames written"
for ((frame = 0; frame < 6; ++frame)); do
  file=$(printf '%s/r/frame_%05d.png' "$dir" "$frame")
  if ((frame < written)); then
    [ -f "$file" ] || fail "frame $frame: no file"
    grep -Eq "^frame $frame  [0-9.]+ s  (simulated|cache)  $file$" <<<"$out" || fail "frame $frame: line"
  else
    [ ! -e "$file" ] || fail "frame $frame: a file for a frame the run did not reach"
    grep -Eq "^frame $frame  [0-9.]+ s  failed$" <<<"$out" || fail "frame $frame: no failed line"
    grep -q "^fmr-host: frame $frame: render failed with error " "$dir/err" || fail "frame $frame: no error"
  fi
done
grep -Eq "^$written frames? written to $dir/r, $((6 - written)) failed, 1 simulation runs, " <<<"$out" ||
  fail "summary"
