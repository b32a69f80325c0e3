#!/bin/bash
# A log that loses lines to a failed write: under a file-size limit (`ulimit -f`, with
# SIGXFSZ ignored as a render node's job runner may have it, so that the write fails
# with "File too large" in place of ending the process) the log stops growing at the
# limit, standard error says once that its lines are lost and why, and the run goes on
# to its end (its frames and the project are well under the limit).
set -uo pipefail
host="$1"
source "$(dirname "$0")/small_project.sh" 300
export HOME="$dir"
log="$dir/.fumora2d.log"

fail() { echo "log_file_limit_test: $*" >&2; exit 1; }

# A small layer: each frame file a few kilobytes, a log line for each of 300 frames.
sed -i 's/"width": 48, "height": 32/"width": 16, "height": 16/' "$project"
# Standard output goes through a pipe to a reader without the limit.
bash -c 'trap "" XFSZ; ulimit -f 8; exec "$@"' _ "$host" simulate "$project" --cache "$cache" \
  2> "$dir/err" | cat > "$dir/out"
status=${PIPESTATUS[0]}
cat "$dir/err"
tail -n 1 "$dir/out"
[ "$status" -eq 0 ] || fail "exit status $status"
grep -q "^finished 300 frames in .* s; 300 frames in $cache; project saved to $project$" "$dir/out" ||
  fail "the run did not go on to its end"
[ "$(wc -c < "$log")" -le 8192 ] || fail "the log grew past the limit"
told=$(grep -c "^fumora2d: lines of the log $log are lost: File too large$" "$dir/err")
[ "$told" -eq 1 ] || fail "told $told times that the log's lines are lost"
