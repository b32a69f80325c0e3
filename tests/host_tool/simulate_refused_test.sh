#!/bin/bash
# fmr-host simulate into a cache folder that takes no frame (a folder stands where
# each frame file would be written): the run ends with an alert that names the folder
# and the system's reason, the summary says how many frames were not stored and why,
# and the exit status is not 0.
set -uo pipefail
host="$1"
source "$(dirname "$0")/small_project.sh" 6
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
