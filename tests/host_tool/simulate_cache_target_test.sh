#!/bin/bash
# fmr-host simulate --cache DIR: folders above DIR that do not exist yet are made (as a
# person makes a new folder in the chooser), and the frames go into DIR; a DIR the
# cache cannot move into (a file stands there) ends fmr-host with status 1 before any
# frame is simulated, instead of running into a temporary folder that goes with it. So
# does a DIR that holds another cache's frames when the overwrite is not confirmed, and
# the line names the confirmation, since no alert says why.
set -uo pipefail
host="$1"
source "$(dirname "$0")/small_project.sh" 3

fail() { echo "simulate_cache_target_test: $*" >&2; exit 1; }

nested="$dir/shots/a/frames"
"$host" --strict simulate "$project" --cache "$nested" > "$dir/out" 2> "$dir/err"
status=$?
cat "$dir/out" "$dir/err"
[ "$status" -eq 0 ] || fail "nested folder: exit status $status"
grep -q "^created folder $dir/shots/a$" "$dir/out" || fail "nested folder: no 'created folder'"
grep -q "^cache: $nested$" "$dir/out" || fail "nested folder: cache line"
[ "$(ls "$nested" | grep -c '^fmr_sim_cache_.*\.bcf$')" -eq 3 ] || fail "nested folder: frames"

touch "$dir/taken"
"$host" simulate "$project" --cache "$dir/taken" --folder cancel > "$dir/out" 2> "$dir/err"
status=$?
cat "$dir/out" "$dir/err"
[ "$status" -eq 1 ] || fail "a file in the way: exit status $status"
grep -q "^fmr-host: the frames cannot go into $dir/taken (the alert above says why); nothing was simulated$" \
  "$dir/err" || fail "a file in the way: no message"
! grep -q "^finished" "$dir/out" || fail "a file in the way: a run started"

cp "$project" "$dir/other.json"
"$host" simulate "$dir/other.json" --cache "$dir/theirs" > /dev/null 2>&1 || fail "another cache: not made"
"$host" simulate "$project" --cache "$dir/theirs" > "$dir/out" 2> "$dir/err"
status=$?
cat "$dir/out" "$dir/err"
[ "$status" -eq 1 ] || fail "overwrite not confirmed: exit status $status"
grep -q "^fmr-host: the frames cannot go into $dir/theirs (\"Overwrite existing cache files?\" was cancelled; --confirm ok answers it); nothing was simulated$" \
  "$dir/err" || fail "overwrite not confirmed: the line does not name the confirmation"
! grep -q "^finished" "$dir/out" || fail "overwrite not confirmed: a run started"
exit 0
