#!/bin/bash
# A project's cache folder stays its own, whatever other processes of it do there and
# whichever of them saves the project last: a render started during a run and ending
# after it, a run beside a run, two renders that both need a run, a run killed with
# SIGKILL, the project file put back as it was before a run, copies of the project
# (changed or not, a source fed from another layer of the same size) run into the
# same folder, the project's own choice of a source layer changed, an earlier build's
# run after a fingerprint, another user's changed copy in a team folder, and names
# planted where the run marks the folder. After each, `render` twice: the first from
# the folder, or after one run that makes the project's own frames there; the second
# from the folder without a run. Every frame written is the project's own (byte for
# byte its first render's, or a render of it without a cache).
# Runs last about a second here; under the sanitizers several times that.
set -euo pipefail
# Output is searched through here-strings (see cache_folder_test.sh).
host="$1"
source "$(dirname "$0")/small_project.sh" 24
# Big enough that a run lasts a while beside the other commands.
sed -i 's/"width": 48, "height": 32/"width": 240, "height": 144/' "$project"
# A third layer of the same size that could feed a source instead of the emitter.
sed -i 's/"radius": 0.25 } } ]/"radius": 0.25 } },\
  { "id": 3, "name": "Other", "source": { "type": "disc", "radius": 0.12, "center": [0.3, 0.6] } } ]/' "$project"
grep -q '"id": 3' "$project" || { echo "cache_runs_test: no third layer" >&2; exit 1; }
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
    grep -Eq '^[0-9]+/[0-9]+ - ' "$1" 2>/dev/null && return 0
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
withFuelFrom() { # FILE LAYER: the project's fuel source (id 12) fed from LAYER
  sed -i "/\"12\": {/{n;s/\"layer\": [0-9]*/\"layer\": $2/}" "$1"
  grep -A1 '"12": {' "$1" | grep -q "\"layer\": $2" || fail "cannot set the fuel layer in $1"
}
withoutCache() { # FILE COPY: COPY is FILE naming no cache folder
  sed -z 's/,\n *"sequenceData": "[^"]*"//' "$1" > "$2"
  ! grep -q sequenceData "$2" || fail "the copy of $1 still names a folder"
}
# The frames of project FILE rendered to OUT without a cache (a run in a temporary
# folder of its own).
renderWithoutCache() { # FILE OUT
  local fresh="$dir/fresh.json" out
  withoutCache "$1" "$fresh"
  out=$("$host" --strict render "$fresh" --out "$2" 2>&1) || fail "a render without a cache: $out"
  grep -q '^[0-9]* frames written to .*, 0 failed, 1 simulation runs' <<<"$out" ||
    fail "a render without a cache: $out"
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

# Which layer feeds a source: a copy whose fuel comes from another layer of the same
# size runs into the folder; then the project itself takes its fuel from there.
cp "$project" "$dir/other-layer.json"
withFuelFrom "$dir/other-layer.json" 3
"$host" --strict simulate "$dir/other-layer.json" > /dev/null 2>&1 || fail "the other layer's run"
renderTwice fuel-from-another-layer-copy
cp "$project" "$dir/own-layer.json"
withFuelFrom "$project" 3
renderWithoutCache "$project" "$dir/ref-layer"
cmp -s "$dir/ref/frame_00023.png" "$dir/ref-layer/frame_00023.png" && fail "the layer changed nothing"
renderTwice fuel-from-another-layer "$dir/ref-layer"
cp "$dir/own-layer.json" "$project"
renderTwice fuel-from-its-layer-again

# An earlier build (whose runs left an identity, and which knows nothing of
# fingerprints) re-simulated the folder with other settings after a fingerprint: its
# frames, its identity, and the fingerprint it left behind.
withoutCache "$project" "$dir/earlier.json"
withBuoyancy "$dir/earlier.json" 3.5
"$host" --strict simulate "$dir/earlier.json" --cache "$dir/earlier" > /dev/null 2>&1 ||
  fail "the earlier build's run"
ls "$cache"/.fmr_made_* > /dev/null || fail "no fingerprint in the folder"
cp "$dir/earlier"/fmr_sim_cache_* "$cache/"
touch "$cache/.fmr_run_0123456789abcdef0123456789abcdef"
renderTwice earlier-build-after-a-fingerprint

# Names planted where a run marks the folder: folders at a mark's name (the run
# takes them away), and one with something in it, which no run can take away: the
# folder cannot say whose its frames are, so each render runs in a temporary folder
# and says why, and draws the project's own frames.
mkdir "$cache/.fmr_run_0123456789abcdef0123456789abcdef"
mkdir "$cache/.fmr_made_0123456789abcdef0123456789abcdef.0"
out=$("$host" --strict simulate "$project" 2>&1) || fail "a run beside planted folders: $out"
renderTwice planted-folders
mkdir -p "$cache/.fmr_made_0123456789abcdef0123456789abcdef.1/inside"
for pass in 1 2; do
  out=$("$host" --strict render "$project" --out "$dir/held.$pass" 2>&1) ||
    fail "a folder it cannot clear: $out"
  [ "$(runsOf "$out")" = 1 ] || fail "a folder it cannot clear, render $pass: $out"
  grep -q "cannot remove" <<<"$out" || fail "a folder it cannot clear, render $pass: no notice: $out"
  sameFrames "$dir/held.$pass" "$dir/ref" || fail "a folder it cannot clear: other frames"
done
sed -n 's/.*"sequenceData": "\([^"]*\)".*/\1/p' "$project" | base64 -d | grep -aq "$cache" ||
  fail "the project no longer names its folder"
rm -r "$cache/.fmr_made_0123456789abcdef0123456789abcdef.1"
renderTwice cleared-again

# Another user's changed copy run into a team folder everyone may write in: its mark
# is no mark of this user's or of the folder owner's, so its frames are not drawn.
# The other user runs fmr-host and its plug-in from where they were built: a build
# tree in a folder of root's own (/root) is closed to it.
asNobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
if [ "$(id -u)" != 0 ] || ! command -v setpriv > /dev/null; then
  echo "not tried: cache_runs_test: another user's changed copy in a team folder (that needs root and setpriv)"
elif ! asNobody test -x "$host" -a -r "$(dirname "$host")/fumora2d.so"; then
  echo "not tried: cache_runs_test: another user's changed copy in a team folder (another user cannot run $host)"
else
  team="$dir/team"
  mkdir -m 0777 "$team" "$dir/nobody"
  chmod o+rx "$dir"
  withoutCache "$project" "$dir/team.json"
  cp "$dir/team.json" "$project"
  out=$("$host" --strict simulate "$project" --cache "$team" 2>&1) || fail "a team folder: $out"
  withoutCache "$project" "$dir/nobody/copy.json"
  withBuoyancy "$dir/nobody/copy.json" 4.5
  chown -R 65534 "$dir/nobody"
  out=$(asNobody env HOME="$dir/nobody" \
        "$host" --strict --confirm ok simulate "$dir/nobody/copy.json" --cache "$team" 2>&1) ||
    fail "another user's run in the team folder: $out"
  [ "$(stat -c %u "$team"/fmr_sim_cache_0000000000.bcf)" = 65534 ] ||
    fail "the other user's run left no frames of its own"
  renderTwice team-folder
fi

# Runs that did not finish, or ran elsewhere, leave the project's frames its own: a
# `simulate --cache NEWDIR` killed outright part-way (the project saved naming the
# folder with its re-simulate flag set), then a render of stored frames; a render
# that ran beside a `simulate` of its project (in a temporary folder) and saved the
# project last, then a render. Both from the folder, without a run, frame for frame
# a render without a cache.
withoutCache "$project" "$dir/long.json"
sed -i 's/"durationFrames": 24/"durationFrames": 100/' "$dir/long.json"
grep -q '"durationFrames": 100' "$dir/long.json" || fail "cannot make the long project"
renderWithoutCache "$dir/long.json" "$dir/ref-long"
fromTheFolder() { # CASE: frames 0-15 of the long project, from its folder
  local out
  out=$("$host" --strict render "$dir/long.json" --frames 0:15 --out "$dir/$1" 2>&1) ||
    fail "$1: $out"
  grep -q '^16 frames written to .*, 0 failed, 0 simulation runs' <<<"$out" || fail "$1: $out"
  for f in "$dir/$1"/frame_*.png; do
    cmp -s "$f" "$dir/ref-long/$(basename "$f")" || fail "$1: $(basename "$f") is another run's"
  done
  echo "$1: 0 simulation runs"
}
"$host" --strict simulate "$dir/long.json" --cache "$dir/new" > "$dir/k.sim" 2>&1 &
run=$!
for _ in $(seq 1000); do
  [ -e "$dir/new/fmr_sim_cache_0000000020.bcf" ] && break
  sleep 0.01
done
{ kill -9 $run && wait $run; } 2>/dev/null || true
[ ! -e "$dir/new/fmr_sim_cache_0000000099.bcf" ] || fail "the run ended before it was killed"
fromTheFolder killed-new-folder
"$host" --strict simulate "$dir/long.json" > "$dir/e.sim" 2>&1 &
run=$!
running "$dir/e.sim"
"$host" --strict render "$dir/long.json" --frames 0:5 --out "$dir/beside" > "$dir/e.render" 2>&1 &
render=$!
# The render waits, its run under way, until the simulate has saved the project.
for _ in $(seq 1000); do
  grep -q "simulat" "$dir/e.render" 2>/dev/null && break
  sleep 0.01
done
kill -STOP $render
wait $run || fail "the simulate beside a render: $(cat "$dir/e.sim")"
sleep 0.05
touch "$dir/simulate-saved"
kill -CONT $render
wait $render || fail "the render beside a simulate: $(cat "$dir/e.render")"
# A render with nothing new to record leaves the file as the simulate saved it; one
# that saves does so last, and neither may throw the simulate's frames away.
[ "$dir/long.json" -nt "$dir/simulate-saved" ] || echo "run-beside-simulate: the render saved nothing"
fromTheFolder render-beside-simulate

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
