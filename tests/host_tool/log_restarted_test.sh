#!/bin/bash
# The log while a run writes to it and a second process starts it afresh: the running
# process goes on at the file's new end, so the file holds the second process's lines
# and then the run's, all text (no NUL bytes where the run's old offset was). The run
# is held (SIGSTOP) while the second process starts, so that the two surely overlap.
set -uo pipefail
host="$1"
source "$(dirname "$0")/small_project.sh" 1000
export HOME="$dir"
log="$dir/.fumora2d.log"

fail() { echo "log_restarted_test: $*" >&2; kill -9 "$run" 2>/dev/null; exit 1; }

"$host" simulate "$project" > "$dir/run.out" 2>&1 &
run=$!
for ((i = 0; i < 3000; ++i)); do
  grep -Eq '^\[[0-9.]+\] [0-9]+F #' "$log" 2>/dev/null && break
  sleep 0.01
done
kill -STOP "$run" || fail "the run ended before a frame was logged"
grep -q "^finished " "$dir/run.out" && fail "the run had finished before the second process"
"$host" open "$dir/second.json" > /dev/null || fail "second process: exit status $?"
second=$(wc -l < "$log")
[ "$second" -gt 0 ] && ! grep -Eq '^\[[0-9.]+\] [0-9]+F #' "$log" || fail "the second process did not start the log afresh"
kill -CONT "$run"
wait "$run" || fail "the run: exit status $?"
grep -q "^finished 1000 frames" "$dir/run.out" || fail "the run did not finish the layer"

[ "$(tr -d '\000' < "$log" | wc -c)" -eq "$(wc -c < "$log")" ] || fail "NUL bytes in the log"
grep -Eq '^\[[0-9.]+\] 999F #' "$log" || fail "the run's last frame is not in the log"
[ -z "$(grep -Ev '^\[[0-9]+\.[0-9]{3}\] ' "$log" | head -n 3)" ] || fail "lines that are not log lines"
