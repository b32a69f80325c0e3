#!/bin/bash
# fmr-host render into a folder on a full disk (a small tmpfs, filled up, in a mount
# namespace of the test's own), as PNG and as EXR: every frame has its "failed" line
# in the list naming its file and the system's reason, nothing of a frame is left in
# the folder (no empty file put in place, no staged file), the summary counts them
# and the exit status is 1.
set -uo pipefail
host="$1"
source "$(dirname "$0")/small_project.sh" 4
source "$(dirname "$0")/private_mounts.sh"

fail() { echo "render_full_disk_test: $*" >&2; exit 1; }

needPrivateMounts "a full disk"
mkdir -p "$dir/full"
for depth in 8 32; do
  ext=$([ "$depth" = 32 ] && echo exr || echo png)
  privateMounts bash -c '
    mount -t tmpfs -o size=64k tmpfs "$1" && mkdir "$1/r" || exit 9
    cat /dev/zero > "$1/fill" 2> /dev/null
    "$2" --strict render "$3" --depth "$4" --out "$1/r"
    status=$?
    ls -A "$1/r" > "$5"
    exit $status' _ "$dir/full" "$host" "$project" "$depth" "$dir/left" > "$dir/out" 2> "$dir/err"
  status=$?
  cat "$dir/out" "$dir/err"
  [ "$status" -eq 1 ] || fail "depth $depth: exit status $status"
  for frame in 0 1 2 3; do
    file=$(printf '%s/full/r/frame_%05d.%s' "$dir" "$frame" "$ext")
    grep -Eq "^frame $frame  [0-9.]+ s  failed  .*$file: No space left on device$" "$dir/out" ||
      fail "depth $depth, frame $frame: no failed line with the reason"
  done
  grep -q "^0 frames written to $dir/full/r, 4 failed, 1 simulation runs, " "$dir/out" ||
    fail "depth $depth: summary"
  [ ! -s "$dir/left" ] || fail "depth $depth: left in the folder: $(cat "$dir/left")"
done

# A render whose run fills the disk of its cache folder, with the smallest RAM cache
# (RAM Cache Size 0): the frames that reached the disk whole (0 to 2) are drawn from
# it, as a render without a cache draws them, although the frames the disk refuses
# fill the memory; every frame drawn is the one a render without a cache draws, a
# frame after those fails only for want of room, and the exit status is 1.
cat > "$dir/ram0.json" <<JSON
{ "fmrHostProject": 1, "width": 48, "height": 32,
  "frameRate": { "scale": 25, "step": 1 }, "durationFrames": 8, "bitDepth": 8,
  "layers": [ { "id": 1, "name": "Input", "source": { "type": "solid", "color": [0, 0, 0, 0] } },
              { "id": 2, "name": "Emitter", "source": { "type": "disc", "radius": 0.25 } } ],
  "effects": [ { "layer": 1, "params": { "4": 0, "6": { "layer": 2 }, "9": { "layer": 2 },
                                         "12": { "layer": 2 } } } ] }
JSON
cp "$dir/ram0.json" "$dir/reference.json"
"$host" render "$dir/reference.json" --out "$dir/reference" > /dev/null 2>&1 ||
  fail "the render without a cache failed"
privateMounts bash -c '
  mount -t tmpfs -o size=1m tmpfs "$1" || exit 9
  "$2" simulate "$3" --cache "$1/c" > /dev/null 2>&1 || exit 8
  # Room for frames 0 to 2 alone (the pages they take); the rest is filled.
  need=0
  for f in 0 1 2; do
    size=$(stat -c %s "$(printf "%s/c/fmr_sim_cache_%010d.bcf" "$1" "$f")") || exit 7
    need=$((need + (size + 4095) / 4096 * 4096))
  done
  rm -f "$1"/c/*.bcf
  avail=$(stat -f -c "%a * %S" "$1")
  head -c $((avail - need)) /dev/zero > "$1/fill" || exit 7
  "$2" --strict render "$3" --out "$4"
  status=$?
  ls "$1/c" > "$5"
  exit $status' _ "$dir/full" "$host" "$dir/ram0.json" "$dir/drawn" "$dir/stored" \
  > "$dir/out" 2> "$dir/err"
status=$?
cat "$dir/out" "$dir/err"
[ "$status" -eq 1 ] || fail "disk filled by the run: exit status $status"
for frame in 0 1 2; do
  grep -q "$(printf 'fmr_sim_cache_%010d.bcf' "$frame")" "$dir/stored" ||
    fail "disk filled by the run: frame $frame did not reach the disk"
  grep -Eq "^frame $frame  [0-9.]+ s  (simulated|cache)  " "$dir/out" ||
    fail "disk filled by the run: frame $frame, on the disk whole, not drawn"
done
grep -q "No space left on device" "$dir/err" || fail "disk filled by the run: no reason told"
for frame in 0 1 2 3 4 5 6 7; do
  name=$(printf 'frame_%05d.png' "$frame")
  [ -e "$dir/drawn/$name" ] || continue
  cmp -s "$dir/drawn/$name" "$dir/reference/$name" ||
    fail "disk filled by the run: frame $frame is not the frame a render without a cache draws"
done
