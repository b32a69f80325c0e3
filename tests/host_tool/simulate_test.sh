#!/bin/bash
# fmr-host simulate on a small project: a run stopped by Escape after 3 frames shown,
# its cache moved into a folder of the test's own first, then a second run (a new
# process: the simulation starts over) that finishes the layer. The frames stay in
# that folder and the project keeps naming it. A run started by a click on the panel
# is told as simulate tells it.
set -euo pipefail
# Output is searched through here-strings, not `echo | grep -q`: grep -q stops reading
# at its first match, an echo still writing its later lines then dies of SIGPIPE, and
# pipefail turns that into a failed check although the line is there.
host="$1"
source "$(dirname "$0")/small_project.sh" 12

fail() { echo "simulate_test: $*" >&2; exit 1; }
cp "$project" "$dir/click.json"

first=$("$host" --strict simulate "$project" --cache "$cache" --escape-after 3)
echo "$first"
[ "$(head -n 1 <<<"$first")" = "cache: $cache" ] || fail "first run: cache line"
stopped=$(ls "$cache" | grep -c '^fmr_sim_cache_.*\.bcf$' || true)
[ "$stopped" -gt 0 ] && [ "$stopped" -lt 12 ] || fail "first run stored $stopped frames"
grep -q "^1/12 - 1\. Input - " <<<"$first" || fail "first run: no frame lines"
! grep -q "^0/12 - " <<<"$first" || fail "first run: a line for no finished frame"

second=$("$host" --strict simulate "$project")
echo "$second"
[ "$(head -n 1 <<<"$second")" = "cache: $cache" ] || fail "second run: cache line"
grep -q "^12/12 - 1\. Input - " <<<"$second" || fail "second run: the layer was not finished"
grep -q "^finished 12 frames in .* s; 12 frames in $cache; project saved" <<<"$second" || fail "second run: summary"
[ "$(ls "$cache" | grep -c '^fmr_sim_cache_.*\.bcf$')" -eq 12 ] || fail "cache does not hold 12 frames"

# "update" clicked on the panel tells its run as simulate does, a line per finished
# frame.
click=$("$host" --strict --escape-after 3 click "$dir/click.json" 1 10 30)
echo "$click"
grep -q "^1/12 - 1\. Input - " <<<"$click" || fail "click: no frame lines"
