#!/bin/bash
# Ctrl-C (SIGINT) stops fmr-host the way Escape stops a run, and loses nothing:
#   1. `simulate --cache` stopped mid-run keeps the frames it finished and saves the
#      project so that the next render takes them from the cache (no simulation run);
#   2. `render` stopped while the run of a frame goes on writes no partial frame, says
#      which frames it did not render and saves the project, whose frames the next
#      render takes from the cache again;
#   3. a second signal ends the process at once, before any summary, and even then
#      no frame file is partial (a frame is written under another name, then renamed).
# Each stopped command exits with 128 + the signal's number. The signal is sent once a
# given file appears: the run's third preview frame (--preview), so that it lands
# mid-run, or the render's first frame, so that it lands among frames being written.
set -uo pipefail
# Background commands keep SIGINT only with job control on: without it a shell starts
# them with SIGINT ignored, and fmr-host leaves a signal ignored at its start ignored.
set -m
host="$1"
source "$(dirname "$0")/small_project.sh" 6
# The project larger and longer, so that a run lasts well beyond its third frame.
sed -i -e 's/"width": 48, "height": 32/"width": 480, "height": 270/' \
    -e 's/"durationFrames": 6/"durationFrames": 100/' "$project"

fail() { echo "signal_stop_test: $*" >&2; exit 1; }

# Waits (at most a minute) until the file exists.
waitFor() {
  for ((i = 0; i < 1200; ++i)); do
    [ -e "$1" ] && return 0
    sleep 0.05
  done
  return 1
}

# Runs fmr-host with the arguments after NAME and FILE in the background, sends it the
# signals named in $signals once FILE exists, and leaves its output in $dir/NAME.out
# and .err, its exit status in $status.
runAndSignal() {
  local name="$1" file="$2"
  shift 2
  "$host" "$@" > "$dir/$name.out" 2> "$dir/$name.err" &
  local pid=$!
  waitFor "$file" || fail "$name: $file did not appear"
  for signal in $signals; do kill -"$signal" "$pid"; done
  wait "$pid"
  status=$?
  cat "$dir/$name.out" "$dir/$name.err"
}

framesIn() { ls "$1" | grep -c '^fmr_sim_cache_.*\.bcf$'; }

# Every frame file in the folder is a whole PNG (it ends with the IEND chunk), and no
# staged file of a frame is left (unless a third argument allows it: the process was
# killed).
expectWholeFrames() {
  local what="$1" folder="$2" file
  for file in "$folder"/frame_*.png; do
    [ -e "$file" ] || continue
    [ "$(tail -c 8 "$file" | od -An -tx1 | tr -d ' \n')" = 49454e44ae426082 ] ||
      fail "$what: $file is not whole"
  done
  [ $# -gt 2 ] || ! ls -a "$folder" | grep -q '^\.frame_' || fail "$what: a staged frame was left"
}

# The next render of the frames in the cache takes every one from there.
expectRenderedFromCache() {
  local what="$1" stored
  stored=$(framesIn "$cache")
  out=$("$host" --strict render "$project" --frames 0:$((stored - 1)) --out "$dir/again")
  echo "$out"
  grep -q "^$stored frames written to $dir/again, 0 failed, 0 simulation runs, " <<<"$out" ||
    fail "$what: the next render did not take the $stored frames from the cache"
  expectWholeFrames "$what, the next render" "$dir/again"
  rm -rf "$dir/again"
}

signals=INT
thirdPreview() { echo "$dir/$1/preview-001-00003.png"; }
runAndSignal simulate "$(thirdPreview p1)" --strict --preview "$dir/p1" simulate "$project" --cache "$cache"
[ "$status" -eq 130 ] || fail "simulate: exit status $status"
stored=$(framesIn "$cache")
[ "$stored" -ge 3 ] && [ "$stored" -lt 100 ] || fail "simulate: $stored frames stored"
grep -Eq "^finished [0-9]+ frames in .* s; $stored frames in $cache; stopped by SIGINT; project saved to $project$" \
  "$dir/simulate.out" || fail "simulate: summary"
expectRenderedFromCache "simulate"

runAndSignal render "$(thirdPreview p2)" --strict --preview "$dir/p2" render "$project" --out "$dir/r"
[ "$status" -eq 130 ] || fail "render: exit status $status"
grep -Eq "^stopped by SIGINT: frames [0-9]+ to 99 not rendered$" "$dir/render.out" ||
  fail "render: no line saying what was not rendered"
expectWholeFrames "render" "$dir/r"
expectRenderedFromCache "render"

signals="INT TERM"
runAndSignal twice "$dir/t/frame_00000.png" --strict render "$project" --out "$dir/t"
[ "$status" -eq 130 ] || [ "$status" -eq 143 ] || fail "a second signal: exit status $status"
! grep -q " frames written to " "$dir/twice.out" ||
  fail "a second signal: the command went on to its summary"
expectWholeFrames "a second signal" "$dir/t" allowStaged
exit 0
