#!/bin/bash
# A project's cache folder stays its own, whatever other processes of it do there and
# whichever of them saves the project last: a render started during a run and ending
# after it, a run beside a run, two renders that both need a run, a run killed with
# SIGKILL, the project file put back as it was before a run, copies of the project
# (changed or not) run into the same folder, and names planted where the run marks
# the folder. After each, `render` twice: the first from the folder, or after one run
# that makes the project's own frames there; the second from the folder without a
# run. Every frame written is the project's own (byte for byte its first render's).
# Runs last about a second here; under the sanitizers several times that.
set -euo pipefail
# Output is searched through here-strings (see cache_folder_test.sh).
host="$1"
source "$(dirname "$0")/small_project.sh" 24
# Big enough that a run lasts a while beside the other commands.
sed -i 's/"width": 48, "height": 32/"width": 240, "height": 144/' "$project"
export FMR_THREADS=2

fail() { echo "cache_runs_test: $*" >&2; exit 1; }
runsOf() { sed -n 's/^24 frames written to .*, 0 failed, \([0-9]*\) simulation runs.*/\1/p' <<<"$1"; }
sameFrames() { # DIR REFERENCE: the 24 frames written there are the reference's
  for f in "$2"/frame_*.png; do cmp -s "$f" "$1/$(basename "$f")" || return 1; done
  [ "$(ls "$1" | grep -c '^frame_.*\.png$')" -eq 24 ]
}
# Waits until the command writing FILE has shown a finished frame of its run.
running() {
  for _ in $(seq 600); do
    grep -Eq '^[0-9]+/24 - ' "$1" 2>/dev/null && return 0
    sleep 0.02
  done
  fail "no run started: $(cat "$1")"
}
# Two renders: the first from the folder or after one run, the second from it alone,
# both the project's own frames (REFERENCE, default the first render's).
renderTwice() { # CASE [REFERENCE]
  local ref="${2:-$dir/ref}" out runs
  out=$("$host" --strict render "$project" --out "$dir/$1.1" 2>&1) || fail "$1: first render: $out"
  runs=$(runsOf "$out")
  [ -n "$runs" ] && [ "$runs" -le 1 ] || fail "$1: first render: $out"
  out=$("$host" --strict render "$project" --out "$dir/$1.2" 2>&1) || fail "$1: second render: $out"
  [ "$(runsOf "$out")" = 0 ] || fail "$1: the second render ran the simulation: $out"
  ! grep -q "alert" <<<"$out" || fail "$1: second render: $out"
  sameFrames "$dir/$1.1" "$ref" || fail "$1: the first render drew frames of another run"
  sameFrames "$dir/$1.2" "$ref" || fail "$1: the second render drew frames of another run"
  echo "$1: first render $runs simulation runs, second 0"
}
withBuoyancy() { # FILE VALUE: the project's "Buoyancy" (id 34) set to VALUE
  sed -i "s/\"34\": [-0-9.e]*/\"34\": $2/" "$1"
  grep -q "\"34\": $2" "$1" || fail "cannot set Buoyancy in $1"
}

"$host" --strict simulate "$project" --cache "$cache" > /dev/null 2>&1 || fail "first run"
out=$("$host" --strict render "$project" --out "$dir/ref" 2>&1) || fail "reference: $out"
[ "$(runsOf "$out")" = 0 ] || fail "reference render: $out"
grep -q '"34": ' "$project" || fail "the saved project has no Buoyancy"

# A render started during a run (the folder held: it falls back, runs in a temporary
# folder) and saving the project after it.
"$host" --strict simulate "$project" > "$dir/a.sim" 2>&1 &
run=$!
running "$dir/a.sim"
"$host" --strict render "$project" --frames 0:3 --out "$dir/a" > "$dir/a.render" 2>&1 ||
  fail "render during a run: $(cat "$dir/a.render")"
wait $run || fail "the run beside the render: $(cat "$dir/a.sim")"
renderTwice during-a-run

# A run beside a run.
"$host" --strict simulate "$project" > "$dir/b1.sim" 2>&1 &
run=$!
running "$dir/b1.sim"
"$host" --strict simulate "$project" > "$dir/b2.sim" 2>&1 || fail "run beside: $(cat "$dir/b2.sim")"
wait $run || fail "the first of two runs: $(cat "$dir/b1.sim")"
renderTwice run-beside-run

# A run from frame 0 killed part-way.
"$host" --strict simulate "$project" > "$dir/d.sim" 2>&1 &
run=$!
running "$dir/d.sim"
{ kill -9 $run && wait $run; } 2>/dev/null || true
renderTwice killed

# A run of the project, its file then put back as it was before (closed unsaved).
cp "$project" "$dir/before.json"
"$host" --strict simulate "$project" > /dev/null 2>&1 || fail "run before the file is put back"
cp "$dir/before.json" "$project"
renderTwice put-back

# Copies of the project run from frame 0 into its folder: changed, then unchanged.
cp "$project" "$dir/copy.json"
withBuoyancy "$dir/copy.json" 4.5
"$host" --strict simulate "$dir/copy.json" > /dev/null 2>&1 || fail "the changed copy's run"
renderTwice changed-copy
cp "$project" "$dir/same.json"
"$host" --strict simulate "$dir/same.json" > /dev/null 2>&1 || fail "the unchanged copy's run"
out=$("$host" --strict render "$project" --out "$dir/unchanged" 2>&1) || fail "unchanged copy: $out"
[ "$(runsOf "$out")" = 0 ] || fail "after an unchanged copy's run: $out"
sameFrames "$dir/unchanged" "$dir/ref" || fail "after an unchanged copy's run: other frames"

# Names planted where a run marks the folder: a folder at a mark's name, and (for
# root) a mark of another user in a team folder everyone may write in.
mkdir "$cache/.fmr_run_0123456789abcdef0123456789abcdef"
mkdir "$cache/.fmr_made_0123456789abcdef0123456789abcdef.0"
out=$("$host" --strict simulate "$project" 2>&1) || fail "a run beside planted folders: $out"
renderTwice planted-folders
if [ "$(id -u)" = 0 ]; then
  team="$dir/team"
  mkdir -m 1777 "$team"
  for name in .fmr_run_fedcba9876543210fedcba9876543210 .fmr_made_fedcba9876543210fedcba9876543210.1; do
    touch "$team/$name"
    chown 65534 "$team/$name"
  done
  out=$("$host" --strict simulate "$project" --cache "$team" 2>&1) || fail "a team folder: $out"
  renderTwice team-folder
  [ "$(stat -c %u "$team/.fmr_run_fedcba9876543210fedcba9876543210")" = 65534 ] ||
    fail "another user's file in the team folder went"
else
  echo "cache_runs_test: another user's mark not tried: that needs root" >&2
fi

# Two renders of changed settings that both need a run (one runs in the folder, the
# other, finding it held, in a temporary folder), each saving the project.
withBuoyancy "$project" 2.5
cp "$project" "$dir/alone.json"
"$host" --strict simulate "$dir/alone.json" --cache "$dir/alone" > /dev/null 2>&1 || fail "alone"
"$host" --strict render "$dir/alone.json" --out "$dir/ref2" > /dev/null 2>&1 || fail "reference 2"
cmp -s "$dir/ref/frame_00023.png" "$dir/ref2/frame_00023.png" && fail "Buoyancy changed nothing"
"$host" --strict render "$project" --out "$dir/c1" > "$dir/c1.log" 2>&1 &
first=$!
"$host" --strict render "$project" --out "$dir/c2" > "$dir/c2.log" 2>&1 ||
  fail "the second of two renders: $(cat "$dir/c2.log")"
wait $first || fail "the first of two renders: $(cat "$dir/c1.log")"
sameFrames "$dir/c1" "$dir/ref2" && sameFrames "$dir/c2" "$dir/ref2" ||
  fail "two renders that ran: other frames"
renderTwice two-renders "$dir/ref2"
