#!/bin/bash
# fmr-host render tells a simulation run while it goes on: a frame the cache does not
# hold first says which frames the run simulates, then (output not a terminal) a line
# of the run's status at each tenth of the layer, before the frame's own line; the
# first of these lines is there as soon as the run starts, on a pipe too, as simulate's
# line of each frame finished is. A render whose frames are all in the cache says
# nothing of a run.
set -uo pipefail
# Output is searched through here-strings, not `echo | grep -q` (see cache_folder_test).
host="$1"
source "$(dirname "$0")/small_project.sh" 30

fail() { echo "render_progress_test: $*" >&2; exit 1; }
# The same project larger and longer, for a run that lasts (made before any command
# saves the small one in its own form).
big="$dir/big.json"
sed -e 's/"width": 48, "height": 32/"width": 480, "height": 270/' \
    -e 's/"durationFrames": 30/"durationFrames": 100/' "$project" > "$big"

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

# On a pipe the progress is there as soon as it is said, not held back until the run's
# first tenth or its end: the command is held (SIGSTOP) at the run's fourth preview
# picture, well before its first tenth (frame 10 of 100), and what the reader has got
# so far is read. A table: the line that a render's run starts; simulate's status line
# of a frame finished.
rows=(
  "render|--out $dir/big|^frame 0 is not in the cache: simulating frames 0 to 99 first$"
  "simulate|--cache $dir/bigframes|^[1-9][0-9]*/100 - 1. Input - "
)
for row in "${rows[@]}"; do
  IFS='|' read -r command options line <<<"$row"
  rm -rf "$dir/p" "$dir/pipe"
  mkfifo "$dir/pipe"
  # shellcheck disable=SC2086
  "$host" --strict --preview "$dir/p" "$command" "$big" $options > "$dir/pipe" &
  run=$!
  cat "$dir/pipe" > "$dir/big.out" &
  reader=$!
  for ((i = 0; i < 1200; ++i)); do
    [ -e "$dir/p/preview-001-00004.png" ] && break
    sleep 0.05
  done
  kill -STOP "$run"
  sleep 0.2  # the reader takes what is in the pipe
  said=$(cat "$dir/big.out")
  # What was to be seen is seen: the rest of the run is stopped as SIGTERM stops it
  # (SIGINT stays ignored in a background job of a shell without job control).
  kill -CONT "$run"
  kill -TERM "$run"
  wait "$run"
  status=$?
  [ "$status" -eq 143 ] || fail "$command of 100 frames stopped: exit status $status"
  wait "$reader"
  echo "$said"
  grep -Eq "$line" <<<"$said" || fail "$command: its progress was held back from the pipe"
done
