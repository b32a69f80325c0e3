#!/bin/bash
# fmr-host simulate into a cache folder that takes no frame (a folder stands where
# each frame file would be written): the run ends with an alert that names the folder
# and the system's reason, the summary says how many frames were not stored and why,
# and the exit status is not 0. Then the same on a full disk (a 1 MiB tmpfs in a mount
# namespace of the test's own), where the first frames fit and the rest do not.
set -uo pipefail
host="$1"
source "$(dirname "$0")/small_project.sh" 6
# The same project larger and longer, for the full disk below.
bigProject="$dir/big.json"
sed -e 's/"width": 48, "height": 32/"width": 480, "height": 270/' \
    -e 's/"durationFrames": 6/"durationFrames": 40/' "$project" > "$bigProject"
for frame in 0 1 2 3 4 5; do
  mkdir -p "$cache/fmr_sim_cache_000000000$frame.bcf.part/x"
done

fail() { echo "simulate_refused_test: $*" >&2; exit 1; }

# What a run that could not store its frames leaves in $dir/out and $dir/err, with its
# exit status: CASE, the folder, the system's reason, the layer's frames, how many
# were stored and how many not (patterns: the counts may vary).
expectNotStored() {
  local what="$1" folder="$2" why="$3" frames="$4" stored="$5" status="$6"
  local lost="${7:-[1-9][0-9]*}"
  local reason="cannot write to the cache directory $folder: $why"
  [ "$status" -ne 0 ] || fail "$what: exit status 0"
  grep -Eq "^\[alert\] FUMORA.2D Exception: $lost simulated frames? could not be stored: $reason\.$" \
    "$dir/err" || fail "$what: no alert naming the folder and the reason"
  ! grep -q "unstable" "$dir/err" || fail "$what: the instability alert"
  grep -Eq "^finished $frames frames in .* s; $stored frames in $folder; $lost frames? not stored \($reason\); project saved" \
    "$dir/out" || fail "$what: summary"
}

"$host" --strict simulate "$project" --cache "$cache" > "$dir/out" 2> "$dir/err"
status=$?
cat "$dir/out" "$dir/err"
expectNotStored "folders in the way" "$cache" "Is a directory" 6 0 "$status"
grep -q "^\[alert\] FUMORA.2D Exception: 6 simulated frames could not be stored" "$dir/err" ||
  fail "folders in the way: not all 6 frames counted"

# One frame refused, the layer's last: counted and explained as several are.
rm -rf "$cache"
mkdir -p "$cache/fmr_sim_cache_0000000005.bcf.part/x"
"$host" --strict simulate "$project" --cache "$cache" > "$dir/out" 2> "$dir/err"
status=$?
cat "$dir/out" "$dir/err"
expectNotStored "one folder in the way" "$cache" "Is a directory" 6 5 "$status" 1

# A full disk: the frames that fit stay, the alert and the summary count the rest.
source "$(dirname "$0")/private_mounts.sh"
needPrivateMounts "a full disk"
mkdir -p "$dir/full"
privateMounts bash -c \
  'mount -t tmpfs -o size=1m tmpfs "$1" && exec "$2" --strict simulate "$3" --cache "$1/frames"' \
  _ "$dir/full" "$host" "$bigProject" > "$dir/out" 2> "$dir/err"
status=$?
grep -v '^[0-9]*/40 - ' "$dir/out"; cat "$dir/err"
expectNotStored "full disk" "$dir/full/frames" "No space left on device" 40 "[1-9][0-9]*" "$status"
