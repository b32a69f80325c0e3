#!/bin/bash
# fmr-host render tells a simulation run while it goes on: a frame the cache does not
# hold first says which frames the run simulates, then (output not a terminal) a line
# of the run's status at each tenth of the layer, before the frame's own line. A
# render whose frames are all in the cache says nothing of a run.
set -uo pipefail
# Output is searched through here-strings, not `echo | grep -q` (see cache_folder_test).
host="$1"
source "$(dirname "$0")/small_project.sh" 30

fail() { echo "render_progress_test: $*" >&2; exit 1; }

out=$("$host" --strict render "$project" --frames 0:1 --out "$dir/r")
status=$?
echo "$out"
[ "$status" -eq 0 ] || fail "exit status $status"
expected="rendering frames 0 to 1 into $dir/r
frame 0 is not in the cache: simulating frames 0 to 29 first"
for ((shown = 3; shown <= 30; shown += 3)); do
  expected+=$'\n'"simulated $shown/30 - 1. Input - "
done
expected+=$'\n'"frame 0  "$'\n'"frame 1  "
# Each line starts as expected (the status lines go on with rates and times).
actual=$(while IFS= read -r line; do
  while IFS= read -r want; do
    [ "${line#"$want"}" != "$line" ] && { echo "$want"; break; }
  done <<<"$expected"
done <<<"$out")
[ "$actual" = "$expected" ] || fail "the lines are not the run's progress in order"
[ "$(wc -l <<<"$out")" -eq 15 ] || fail "other lines than the expected ones"

"$host" --strict simulate "$project" --cache "$cache" > /dev/null || fail "simulate"
out=$("$host" --strict render "$project" --frames 0:1 --out "$dir/r")
echo "$out"
! grep -Eq "not in the cache|^simulated " <<<"$out" || fail "a run told where none was needed"
grep -q "^2 frames written to $dir/r, 0 failed, 0 simulation runs, " <<<"$out" || fail "summary"
