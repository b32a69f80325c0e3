#!/bin/bash
# fmr-host simulate on a small project: a run stopped by Escape after 3 frames shown,
# its cache moved into a folder of the test's own first, then a second run (a new
# process: the simulation starts over) that finishes the layer. The frames stay in
# that folder and the project keeps naming it.
set -euo pipefail
host="$1"
source "$(dirname "$0")/small_project.sh" 12

fail() { echo "simulate_test: $*" >&2; exit 1; }

first=$("$host" --strict simulate "$project" --cache "$cache" --escape-after 3)
echo "$first"
[ "$(echo "$first" | head -1)" = "cache: $cache" ] || fail "first run: cache line"
stopped=$(ls "$cache" | grep -c '^fmr_sim_cache_.*\.bcf$' || true)
[ "$stopped" -gt 0 ] && [ "$stopped" -lt 12 ] || fail "first run stored $stopped frames"
echo "$first" | grep -q "^1/12 - 1\. Input - " || fail "first run: no frame lines"
! echo "$first" | grep -q "^0/12 - " || fail "first run: a line for no finished frame"

second=$("$host" --strict simulate "$project")
echo "$second"
[ "$(echo "$second" | head -1)" = "cache: $cache" ] || fail "second run: cache line"
echo "$second" | grep -q "^12/12 - 1\. Input - " || fail "second run: the layer was not finished"
echo "$second" | grep -q "^finished 12 frames in .* s; 12 frames in $cache; project saved" || fail "second run: summary"
[ "$(ls "$cache" | grep -c '^fmr_sim_cache_.*\.bcf$')" -eq 12 ] || fail "cache does not hold 12 frames"
