#!/bin/bash
# A run whose folder has no room for a new mark file (a preloaded library refuses new
# files under a mark's name, as a file system whose last inode just went): a copy of
# the project changed (Density Scale) runs into the project's folder. Rows:
#   own    the folder holds the original's mark: it is renamed to the copy's (the same
#          file, a new name);
#   none   the folder holds no mark: the copy's first stored frame carries it (a second
#          name of the frame's file).
# Either way the run says nothing of its mark, the copy then takes the frames with no
# run, and the original simulates its own again; every frame is the one a render
# without a cache draws. Then a "Save As..." of the project onto the copy's folder
# (its frames and mark) while new mark files are refused for want of room, or as
# read-only or forbidden (EROFS, EACCES): the copy's mark is renamed to settings
# nobody knows before the first frame arrives, and to the project's once the last is
# in place; the copy then simulates its own frames again, and the project takes the
# moved ones with no run.
set -uo pipefail
host="$1"
noRoom="$2"
source "$(dirname "$0")/small_project.sh" 6

fail() { echo "mark_no_room_test: $*" >&2; exit 1; }
marks() { ls -A "$1" | grep '^\.fmr_made_'; }
runs() { sed -n 's/^6 frames written to .*, 0 failed, \([0-9]*\) simulation runs, .*/\1/p' <<<"$1"; }
# The copy's settings: Density Scale 300 where the project has 100.
changed() { sed 's/"7": 100\.0,/"7": 300.0,/' "$1" > "$2" && ! cmp -s "$1" "$2"; }

# Row $1: project $2 (p, the project, or q, the copy) rendered with $3 simulation runs
# (else fail, saying $4), every frame the one its reference draws.
renders() {
  local said f name
  said=$("$host" render "$dir/$2.json" --out "$dir/r$2" 2>&1)
  echo "$said"
  [ "$(runs "$said")" = "$3" ] || fail "$1: $4"
  for f in 0 1 2 3 4 5; do
    name=$(printf frame_%05d.png "$f")
    cmp -s "$dir/r$2/$name" "$dir/ref$2/$name" || fail "$1: frame $f of $2"
  done
}

# References: each project rendered without a cache folder of its own.
cp "$project" "$dir/refp.json"
sed 's/"6": { "layer": 2 }/"6": { "layer": 2 }, "7": 300/' "$project" > "$dir/refq.json"
"$host" render "$dir/refp.json" --out "$dir/refp" > /dev/null 2>&1 || fail "reference render"
"$host" render "$dir/refq.json" --out "$dir/refq" > /dev/null 2>&1 || fail "reference render"
cmp -s "$dir/refp/frame_00005.png" "$dir/refq/frame_00005.png" && fail "the change draws nothing new"

for row in own none; do
  rm -rf "$cache" "$dir/rp" "$dir/rq"
  cp "$dir/refp.json" "$dir/p.json"
  "$host" simulate "$dir/p.json" --cache "$cache" > /dev/null 2>&1 || fail "$row: first run"
  changed "$dir/p.json" "$dir/q.json" || fail "$row: cannot change the saved project"
  before=$(marks "$cache") || fail "$row: the first run left no mark"
  inode=$(stat -c %i "$cache/$before")
  [ "$row" = none ] && rm "$cache/$before"

  out=$(LD_PRELOAD="$noRoom" ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0" \
    "$host" simulate "$dir/q.json" 2>&1)
  status=$?
  echo "$out"
  [ "$status" -eq 0 ] || fail "$row: the copy's run: exit status $status"
  ! grep -q "alert" <<<"$out" || fail "$row: an alert"
  after=$(marks "$cache") || fail "$row: no mark after the copy's run"
  [ "$(wc -l <<<"$after")" -eq 1 ] || fail "$row: marks $after"
  [ "$after" != "$before" ] || fail "$row: the old mark stayed"
  case $row in
    own) [ "$(stat -c %i "$cache/$after")" = "$inode" ] || fail "own: the mark was not renamed" ;;
    none) [ "$(stat -c %h "$cache/$after")" -eq 2 ] || fail "none: the mark is no frame's name" ;;
  esac

  renders "$row" q 0 "the copy simulated its frames again"
  renders "$row" p 1 "the original took the copy's frames"
done

for refusal in ENOSPC EACCES EROFS; do
  rm -rf "$cache" "$dir/qframes" "$dir/rp" "$dir/rq"
  cp "$dir/refp.json" "$dir/p.json"
  "$host" simulate "$dir/p.json" --cache "$cache" > /dev/null 2>&1 || fail "$refusal: first run"
  cp "$dir/refq.json" "$dir/q.json"
  "$host" simulate "$dir/q.json" --cache "$dir/qframes" > /dev/null 2>&1 || fail "$refusal: the copy's run"
  theirs=$(marks "$dir/qframes") || fail "$refusal: the copy's run left no mark"
  inode=$(stat -c %i "$dir/qframes/$theirs")

  out=$(FMR_MARK_REFUSAL=$refusal LD_PRELOAD="$noRoom" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0" \
    "$host" --strict --confirm ok --folder "$dir/qframes" click "$dir/p.json" 5 159 13 2>&1)
  status=$?
  echo "$out"
  [ "$status" -eq 0 ] || fail "$refusal: Save As: exit status $status"
  ! grep -q "alert" <<<"$out" || fail "$refusal: Save As: an alert"
  after=$(marks "$dir/qframes") || fail "$refusal: no mark after the move"
  [ "$(wc -l <<<"$after")" -eq 1 ] || fail "$refusal: marks $after"
  [ "$after" != "$theirs" ] || fail "$refusal: the copy's mark stayed"
  [ "$(stat -c %i "$dir/qframes/$after")" = "$inode" ] || fail "$refusal: the mark was not renamed"
  [ ! -e "$cache" ] || fail "$refusal: the old folder stayed"

  # The project first: the copy's run then puts its own frames in their place.
  renders "$refusal" p 0 "the project simulated its moved frames again"
  renders "$refusal" q 1 "the copy took the moved frames"
done
exit 0
