#!/bin/bash
# "Save As" onto another file system (a tmpfs in a mount namespace of the test's own,
# as a share or a removable disk is): the panel's "Save As..." moves every frame byte
# for byte and a render then draws every frame from the new folder without a run;
# `simulate --cache` into it moves the frames and runs there; a tmpfs too small for
# every frame (half of them, or all but the last page of the last one) leaves every
# frame in the old folder, says so, and leaves nothing in the new one. So does a tmpfs
# with inodes for the frames only (a second name takes an inode there too): the new
# folder is marked before the first frame arrives, so nothing of the move is left
# there without a mark; with one inode more it is marked with the frames' own, and a
# copy of the project with other settings that opens it draws its own frames, each
# the one a render without a cache draws. Before that, on one disk: a "Save As" out of a folder another process reads
# (flock -s, as a reading fmr-host holds it) is refused, and the folder keeps its
# frames.
set -uo pipefail
host="$1"
source "$(dirname "$0")/small_project.sh" 6
# Frames of some hundred kilobytes, so that a tmpfs can hold some of them and not all.
sed -i -e 's/"width": 48, "height": 32/"width": 240, "height": 160/' "$project"
# A copy with other settings (Density Scale 300), with no cache folder of its own: the
# reference its frames are checked against.
sed 's/"6": { "layer": 2 }/"6": { "layer": 2 }, "7": 300/' "$project" > "$dir/refq.json"

fail() { echo "save_as_other_disk_test: $*" >&2; exit 1; }
sums() { (cd "$1" && md5sum fmr_sim_cache_*.bcf); }
frames() { ls "$1" 2>/dev/null | grep -c '^fmr_sim_cache_.*\.bcf$' || true; }
fromCache() { grep -Eq "^6 frames written to .*, 0 failed, 0 simulation runs" "$1"; }

"$host" --strict simulate "$project" --cache "$cache" > /dev/null 2>&1 || fail "first run"
[ "$(frames "$cache")" -eq 6 ] || fail "the first run stored $(frames "$cache") frames"
before=$(sums "$cache")
# Put back before each case below: the project naming $cache, its frames there.
cp -a "$cache" "$dir/frames.kept"
cp "$project" "$dir/project.kept"
restore() { rm -rf "$cache" && cp -a "$dir/frames.kept" "$cache" && cp "$dir/project.kept" "$project"; }

# Out of a folder another process reads: refused, the folder and its frames stay.
status=0
out=$(flock -s "$cache" "$host" --strict simulate "$project" --cache "$dir/elsewhere" 2>&1) ||
  status=$?
echo "$out"
[ "$status" -eq 1 ] || fail "beside a reader: exit status $status"
grep -q "in use by another process" <<<"$out" || fail "beside a reader: not told why"
grep -q "nothing was simulated" <<<"$out" || fail "beside a reader: simulated"
[ "$(sums "$cache")" = "$before" ] || fail "beside a reader: the folder's frames changed"
[ "$(frames "$dir/elsewhere")" -eq 0 ] || fail "beside a reader: frames moved"
out=$("$host" --strict open "$project" 2>&1)
[ "$out" = "cache: $cache" ] || fail "beside a reader: the project's folder: $out"

source "$(dirname "$0")/private_mounts.sh"
needPrivateMounts "Save As onto another file system"
share="$dir/share"
mkdir -p "$share"
# Runs the commands of $2 (a bash script; $share, $host, $project and $dir set) with a
# tmpfs of size $1 mounted at $share, seen by these commands alone.
onTmpfs() {
  privateMounts bash -c 'mount -t tmpfs -o size="$1" tmpfs "$2" || exit 97
    share="$2" host="$3" project="$4" dir="$5"; eval "$6"' \
    _ "$1" "$share" "$host" "$project" "$dir" "$2"
}

# The panel's "Save As..." button (where simulate --cache clicks it): the frames move
# and nothing runs; then a render in the same namespace.
onTmpfs 64m '
  "$host" --strict --folder "$share/frames" click "$project" 5 159 13 > "$dir/click.out" 2>&1
  echo $? > "$dir/click.status"
  (cd "$share/frames" && md5sum fmr_sim_cache_*.bcf) > "$dir/moved.sums"
  ls -A "$share/frames" > "$dir/moved.names"
  "$host" --strict render "$project" --out "$dir/render_moved" > "$dir/render_moved.out" 2>&1'
cat "$dir/click.out" "$dir/render_moved.out"
[ "$(cat "$dir/click.status")" -eq 0 ] || fail "Save As: exit status $(cat "$dir/click.status")"
! grep -q "^\[alert\]" "$dir/click.out" || fail "Save As: an alert"
[ "$(cat "$dir/moved.sums")" = "$before" ] || fail "Save As: the frames that arrived differ"
! grep -q '\.part$' "$dir/moved.names" || fail "Save As: unfinished copies left"
[ ! -e "$cache" ] || fail "Save As: the old folder stayed"
fromCache "$dir/render_moved.out" || fail "Save As: the render did not draw every frame from the cache"

# simulate --cache onto the other file system: the frames move, and the run goes on there.
restore
onTmpfs 64m '
  "$host" --strict simulate "$project" --cache "$share/frames" > "$dir/simulate.out" 2>&1
  echo $? > "$dir/simulate.status"
  "$host" --strict render "$project" --out "$dir/render_run" > "$dir/render_run.out" 2>&1'
grep -v '^[0-9]*/6 - ' "$dir/simulate.out"; cat "$dir/render_run.out"
[ "$(cat "$dir/simulate.status")" -eq 0 ] || fail "simulate --cache: exit status $(cat "$dir/simulate.status")"
grep -Eq "^finished 6 frames in .* s; 6 frames in $share/frames; project saved" "$dir/simulate.out" ||
  fail "simulate --cache: summary"
[ ! -e "$cache" ] || fail "simulate --cache: the old folder stayed"
fromCache "$dir/render_run.out" || fail "simulate --cache: the render did not draw every frame from the cache"

# A tmpfs too small for every frame: the move fails, says which frame and where the
# frames are, and leaves them all, unchanged, in the old folder; nothing of it in the
# new one. With room for half the frames; and with room for all but the last page of
# the last frame, which its copy's write then takes only in part (a short write).
pages() { echo $(( ($1 + 4095) / 4096 * 4096 )); }
last="$cache/$(cd "$dir/frames.kept" && ls fmr_sim_cache_*.bcf | tail -n 1)"
allButTheLastPage=0
for f in "$dir/frames.kept"/fmr_sim_cache_*.bcf; do
  allButTheLastPage=$(( allButTheLastPage + $(pages "$(stat -c %s "$f")") ))
done
allButTheLastPage=$(( allButTheLastPage - 4096 ))
half=$(( $(cat "$dir/frames.kept"/fmr_sim_cache_*.bcf | wc -c) / 2 ))
for room in half allButTheLastPage; do
  restore
  onTmpfs "${!room}" '
    "$host" --strict simulate "$project" --cache "$share/frames" > "$dir/full.out" 2>&1
    echo $? > "$dir/full.status"
    ls -A "$share" > "$dir/full.names"'
  cat "$dir/full.out"
  [ "$(cat "$dir/full.status")" -eq 1 ] || fail "full ($room): exit status $(cat "$dir/full.status")"
  failed="$cache/fmr_sim_cache_[0-9]*\.bcf"
  [ "$room" = half ] || failed="$last"
  grep -q "^Cannot copy $failed to $share/frames: No space left on device; every frame is still in $cache$" \
    "$dir/full.out" || fail "full ($room): the alert does not say what failed and where the frames are"
  grep -q "nothing was simulated" "$dir/full.out" || fail "full ($room): simulated"
  [ ! -s "$dir/full.names" ] || fail "full ($room): left in the new folder: $(cat "$dir/full.names")"
  [ "$(sums "$cache")" = "$before" ] || fail "full ($room): the old folder's frames changed"
  out=$("$host" --strict render "$project" --out "$dir/render_full" 2>&1)
  echo "$out"
  fromCache <(echo "$out") || fail "full ($room): the render did not draw every frame from the old folder"
done

# Inodes for the new folder and its frames only (the tmpfs's root takes one), then one
# more for the mark.
"$host" render "$dir/refq.json" --out "$dir/refq" > /dev/null 2>&1 || fail "the copy's reference render"
for inodes in 8 9; do
  restore
  rm -rf "$dir/rq"
  onTmpfs "64m,nr_inodes=$inodes" '
    "$host" --strict --folder "$share/frames" click "$project" 5 159 13 > "$dir/inodes.out" 2>&1
    echo $? > "$dir/inodes.status"
    ls -A "$share" > "$dir/inodes.names"
    ls -A "$share/frames" > "$dir/inodes.moved" 2>/dev/null
    (cd "$dir/frames" 2>/dev/null && md5sum fmr_sim_cache_*.bcf) > "$dir/inodes.sums"
    "$host" --strict render "$project" --out "$dir/render_inodes" > "$dir/render_inodes.out" 2>&1
    # A copy of the project as saved (naming the folder its frames are in), changed.
    sed "s/\"7\": 100\\.0,/\"7\": 300.0,/" "$project" > "$dir/q.json"
    cmp -s "$project" "$dir/q.json" && echo "cannot change the saved project" > "$dir/q_render.out"
    cmp -s "$project" "$dir/q.json" || "$host" render "$dir/q.json" --out "$dir/rq" > "$dir/q_render.out" 2>&1'
  cat "$dir/inodes.out" "$dir/render_inodes.out" "$dir/q_render.out"
  status=$(cat "$dir/inodes.status")
  if [ "$inodes" = 8 ]; then
    [ "$status" -eq 1 ] || fail "$inodes inodes: exit status $status"
    grep -q "No space left on device; every frame is still in $cache$" "$dir/inodes.out" ||
      fail "$inodes inodes: the alert does not say what failed and where the frames are"
    [ ! -s "$dir/inodes.names" ] || fail "$inodes inodes: left in the new folder: $(cat "$dir/inodes.names")"
    [ "$(cat "$dir/inodes.sums")" = "$before" ] || fail "$inodes inodes: the old folder's frames changed"
  else
    [ "$status" -eq 0 ] || fail "$inodes inodes: exit status $status"
    [ "$(grep -c '^\.fmr_made_' "$dir/inodes.moved")" -eq 1 ] || fail "$inodes inodes: the folder's marks"
    [ ! -e "$cache" ] || fail "$inodes inodes: the old folder stayed"
  fi
  fromCache "$dir/render_inodes.out" || fail "$inodes inodes: the project did not draw its frames from the cache"
  for f in 0 1 2 3 4 5; do
    name=$(printf frame_%05d.png "$f")
    cmp -s "$dir/rq/$name" "$dir/refq/$name" || fail "$inodes inodes: the copy's frame $f"
  done
done
exit 0
