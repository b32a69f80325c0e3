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
