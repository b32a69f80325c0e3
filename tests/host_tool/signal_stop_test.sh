#!/bin/bash
# However a stop request reaches fmr-host, it stops the way Escape stops a run and
# loses nothing. A table of (command, how the request comes): `simulate --cache` and a
# render whose frame starts the run, each told
#   HUP    SIGHUP (a closed terminal, a dropped SSH session);
#   PIPE   its standard output read by a reader that goes away after the first line (a
#          broken pipe ends nothing), then Ctrl-C once the run has gone on a dozen
#          frames since (past a line the run writes at each tenth);
#   TERM2  SIGTERM to the process and then to its process group, as `timeout` sends it;
#   INT2   Ctrl-C twice at once (the same request twice);
#   CLOSED SIGTERM with standard output closed by the caller (`>&-`): the summary, which
#          says what the stop left undone, comes on standard error, and nothing there
#          says that standard output went away or failed (it was never written to);
#   FULL   (render) SIGTERM with standard output on /dev/full: the summary on standard
#          error, then why standard output took nothing, and that the command went
#          on until the signal stopped it, not to its end;
# (the second is sent once the process has taken the first, and while it is held with
# SIGSTOP, so that it is surely still there when the second arrives and the two do not
# merge into one pending signal);
# each row exits with 128 + the signal's number after its summary (on standard error
# where standard output takes no more lines: PIPE, CLOSED, FULL), saves the project
# (simulate writes the file anew; a render only what it has new to record), leaves
# every frame whole, and the next render of the frames in the cache folder takes them
# all from there (no simulation run). Then:
#   - a second request of another signal ends the process at once, before any summary,
#     and even then no frame file is partial (a frame is written under another name,
#     then renamed);
#   - a command started with SIGINT and SIGHUP ignored (nohup, a background job of a
#     shell without job control) keeps them ignored and runs to its end.
# The request is sent once a given file appears: the run's third frame file in the
# cache folder, so that it lands mid-run with three frames stored (the preview's
# pictures are no count of frames: the window draws whenever it is told to, once
# before the first frame as well).
set -uo pipefail
# Background commands keep SIGINT only with job control on: without it a shell starts
# them with SIGINT ignored, and fmr-host leaves a signal ignored at its start ignored.
# With it each background command is also a process group of its own.
set -m
host="$1"
source "$(dirname "$0")/small_project.sh" 6
# The project larger and longer, so that a run lasts well beyond its third frame.
sed -i -e 's/"width": 48, "height": 32/"width": 480, "height": 270/' \
    -e 's/"durationFrames": 6/"durationFrames": 100/' "$project"
cp "$project" "$dir/pristine.json"
# A broken pipe ends a process only where SIGPIPE has its default action: the rows run
# fmr-host with it so, whatever this shell was given.
defaultPipe=()
env --default-signal=PIPE true 2> /dev/null && defaultPipe=(env --default-signal=PIPE)

fail() { echo "signal_stop_test: $*" >&2; exit 1; }

# Waits (at most a minute) until the file exists.
waitFor() {
  for ((i = 0; i < 1200; ++i)); do
    [ -e "$1" ] && return 0
    sleep 0.05
  done
  return 1
}

# Whether the signal is pending for the process, in its shared set or a thread's.
pending() {
  local bit=$((1 << ($(kill -l "$2") - 1))) mask
  for mask in $(awk '/^(ShdPnd|SigPnd):/ {print $2}' /proc/"$1"/status /proc/"$1"/task/*/status 2> /dev/null); do
    ((0x$mask & bit)) && return 0
  done
  return 1
}

# Sends the signal to the process and then, once the process has taken it and while it
# is held, again to TARGET (the process, or its group).
twice() {
  local signal="$1" pid="$2" target="$3"
  kill -"$signal" "$pid"
  for ((i = 0; i < 10000; ++i)); do pending "$pid" "$signal" || break; done
  kill -STOP "$pid"
  kill -"$signal" -- "$target"
  kill -CONT "$pid"
}

statusOf() { case "$1" in INT) echo 130 ;; TERM) echo 143 ;; HUP) echo 129 ;; esac; }

# Runs fmr-host with the arguments after NAME, HOW and FILE in the background, sends it
# the request HOW once FILE exists (for PIPE: once the reader has gone and the preview
# in $dir/p has shown a dozen frames more), and leaves its output in $dir/NAME.out and
# .err, its exit status in $status.
runAndStop() {
  local name="$1" how="$2" file="$3" pid
  shift 3
  if [ "$how" = PIPE ]; then
    rm -f "$dir/pipe"
    mkfifo "$dir/pipe"
    head -n 1 < "$dir/pipe" > "$dir/$name.out" &
    local reader=$!
    "${defaultPipe[@]}" "$host" "$@" > "$dir/pipe" 2> "$dir/$name.err" &
    pid=$!
    wait "$reader"
    file=$(printf '%s/p/preview-001-%05d.png' "$dir" $(($(ls "$dir/p" 2> /dev/null | wc -l) + 12)))
  elif [ "$how" = CLOSED ]; then
    : > "$dir/$name.out"
    "${defaultPipe[@]}" "$host" "$@" >&- 2> "$dir/$name.err" &
    pid=$!
  elif [ "$how" = FULL ]; then
    : > "$dir/$name.out"
    "${defaultPipe[@]}" "$host" "$@" > /dev/full 2> "$dir/$name.err" &
    pid=$!
  else
    "${defaultPipe[@]}" "$host" "$@" > "$dir/$name.out" 2> "$dir/$name.err" &
    pid=$!
  fi
  waitFor "$file" || fail "$name: $file did not appear"
  case "$how" in
    HUP) kill -HUP "$pid" ;;
    PIPE) kill -INT "$pid" ;;
    CLOSED | FULL) kill -TERM "$pid" ;;
    TERM2) twice TERM "$pid" "-$pid" ;;
    INT2) twice INT "$pid" "$pid" ;;
    INT,TERM) kill -INT "$pid"; kill -TERM "$pid" ;;
    INT,HUP) kill -INT "$pid"; kill -HUP "$pid" ;;
  esac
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
  grep -q "^$stored frames\? written to $dir/again, 0 failed, 0 simulation runs, " <<<"$out" ||
    fail "$what: the next render did not take the $stored frames from the cache"
  expectWholeFrames "$what, the next render" "$dir/again"
  rm -rf "$dir/again"
}

# A fresh project with a cache folder of its own, and for a render the run's first
# frames only in it (the run that a render's frame starts goes on from there).
freshProject() {
  rm -rf "$cache" "$dir/p" "$dir/r"
  cp "$dir/pristine.json" "$project"
  [ "$1" = simulate ] || "$host" --strict --escape-after 1 simulate "$project" --cache "$cache" \
    > /dev/null || fail "$1: the project's cache folder was not set"
  # Only the frames of the run to be stopped appear there from now on.
  rm -f "$cache"/fmr_sim_cache_*.bcf
}

# /dev/full is a device some machines lack.
full=
if [ -w /dev/full ]; then
  full=FULL
else
  echo "not tried: signal_stop_test: render, FULL (no /dev/full here)" >&2
fi
for command in simulate render; do
  for how in HUP PIPE TERM2 INT2 CLOSED $([ "$command" = render ] && echo $full); do
    row="$command, $how"
    signal=$(case "$how" in HUP) echo HUP ;; TERM2 | CLOSED | FULL) echo TERM ;; *) echo INT ;; esac)
    freshProject "$command"
    before=$(stat -c "%i %.9Y" "$project")
    third="$cache/fmr_sim_cache_0000000002.bcf"
    if [ "$command" = simulate ]; then
      runAndStop row "$how" "$third" --strict --preview "$dir/p" simulate "$project" --cache "$cache"
      summary="^finished [0-9]+ frames? in .* s; $(framesIn "$cache") frames in $cache; stopped by SIG$signal; project saved to $project$"
    else
      runAndStop row "$how" "$third" --strict --preview "$dir/p" render "$project" --out "$dir/r"
      summary="^stopped by SIG$signal: frames [0-9]+ to 99 not rendered$"
      expectWholeFrames "$row" "$dir/r"
    fi
    [ "$status" -eq "$(statusOf "$signal")" ] || fail "$row: exit status $status"
    if [ "$how" = PIPE ]; then
      [ "$(wc -l < "$dir/row.out")" -eq 1 ] || fail "$row: the reader read more than its line"
      grep -q "^fmr-host: standard output went away while the command wrote to it; the command went on until SIGINT stopped it$" \
        "$dir/row.err" || fail "$row: not told that standard output went away"
      grep -Eq "$summary" "$dir/row.err" || fail "$row: no summary on standard error"
    elif [ "$how" = FULL ]; then
      [ "$(tail -n 2 "$dir/row.err" | head -n 1 | grep -Ec "$summary")" -eq 1 ] ||
        fail "$row: no summary on standard error before the word on standard output"
      [ "$(tail -n 1 "$dir/row.err")" = "fmr-host: cannot write to standard output: No space left on device; the command went on until SIGTERM stopped it" ] ||
        fail "$row: not told that the signal stopped the command, last"
    elif [ "$how" = CLOSED ]; then
      grep -Eq "$summary" "$dir/row.err" || fail "$row: no summary on standard error"
      ! grep -q "standard output" "$dir/row.err" || fail "$row: a word on standard output it closed"
    else
      grep -Eq "$summary" "$dir/row.out" || fail "$row: summary"
    fi
    # A render writes the project only with something new to record; the run it
    # stopped ran in the folder the project names already.
    [ "$command" = render ] || [ "$(stat -c "%i %.9Y" "$project")" != "$before" ] ||
      fail "$row: the project was not saved"
    stored=$(framesIn "$cache")
    [ "$stored" -ge 3 ] && [ "$stored" -lt 100 ] || fail "$row: $stored frames stored"
    expectRenderedFromCache "$row"
  done
done

# A second request of another signal: the process ends at once.
runAndStop twice INT,TERM "$dir/t/frame_00000.png" --strict render "$project" --out "$dir/t"
[ "$status" -eq 130 ] || [ "$status" -eq 143 ] || fail "a second signal: exit status $status"
! grep -q " written to " "$dir/twice.out" ||
  fail "a second signal: the command went on to its summary"
expectWholeFrames "a second signal" "$dir/t" allowStaged

# SIGINT and SIGHUP ignored from the start stay ignored: the run goes on to its end.
freshProject simulate
rm -rf "$dir/p"
(
  trap '' INT HUP
  exec "$host" --strict --preview "$dir/p" simulate "$project" --cache "$cache" \
    > "$dir/ignored.out" 2> "$dir/ignored.err"
) &
pid=$!
waitFor "$dir/p/preview-001-00003.png" || fail "ignored: no third preview"
kill -INT "$pid"
kill -HUP "$pid"
wait "$pid"
status=$?
cat "$dir/ignored.out" "$dir/ignored.err"
[ "$status" -eq 0 ] || fail "ignored signals: exit status $status"
grep -Eq "^finished [0-9]+ frames in .* s; 100 frames in $cache; project saved to $project$" \
  "$dir/ignored.out" || fail "ignored signals: the run did not go on to its end"
exit 0
