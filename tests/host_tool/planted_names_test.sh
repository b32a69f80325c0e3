#!/bin/bash
# What a stranger may leave under the names the cache makes or opens, met by whole
# fmr-host processes: FIFOs, links and folders of names the plug-in never makes in the
# temporary root at start-up, and links and FIFOs at the frames' unfinished names in a
# cache folder (and, as root, a file of another user there). Nothing hangs (each
# command has a time limit), a file the links point to never changes, what the
# plug-in did not make stays, and the run writes every frame.
set -uo pipefail
host="$1"
source "$(dirname "$0")/small_project.sh" 6

fail() { echo "planted_names_test: $*" >&2; exit 1; }

notes="$dir/notes"
echo "the user's own notes" > "$notes"
chmod 600 "$notes"
unchanged() { [ "$(cat "$notes")" = "the user's own notes" ] || fail "$1: the linked file changed"; }

# The temporary root at start-up.
root="$dir/root"
mkdir -p "$root/fmr_09"
mkfifo "$root/fmr_0.lock" "$root/fmr_1"
touch "$root/fmr_1.lock" "$root/fmr_09.lock"
ln -s "$notes" "$root/fmr_2.lock"
TMPDIR="$root" timeout 60 "$host" --strict info > /dev/null || fail "info: exit status $?"
unchanged "start-up"
[ -p "$root/fmr_0.lock" ] && [ -p "$root/fmr_1" ] && [ -L "$root/fmr_2.lock" ] ||
  fail "start-up: a planted name went"
[ -d "$root/fmr_09" ] && [ -e "$root/fmr_09.lock" ] || fail "start-up: fmr_09 went"

# The frames' unfinished names in the cache folder.
mkdir -p "$cache"
part() { echo "$cache/fmr_sim_cache_000000000$1.bcf.part"; }
ln -s "$notes" "$(part 0)"
mkfifo "$(part 1)"
theirs=""
if [ "$(id -u)" = 0 ]; then
  theirs="$(part 2)"
  echo "theirs" > "$theirs"
  chown 65534:65534 "$theirs"
fi
out=$(TMPDIR="$root" timeout 120 "$host" --strict simulate "$project" --cache "$cache") ||
  fail "simulate: exit status $?"
echo "$out"
grep -q "^finished 6 frames in .* s; 6 frames in $cache; project saved" <<<"$out" ||
  fail "simulate: summary"
unchanged "simulate"
[ "$(ls "$cache" | grep -c '^fmr_sim_cache_.*\.bcf$')" -eq 6 ] || fail "not 6 frames in the cache"
if [ -n "$theirs" ]; then
  [ "$(stat -c %u "$theirs")" = 65534 ] && [ "$(cat "$theirs")" = "theirs" ] ||
    fail "another user's file went or changed"
else
  echo "not tried: planted_names_test: a file of another user (that needs root)" >&2
fi
out=$(TMPDIR="$root" timeout 120 "$host" --strict render "$project" --out "$dir/out") ||
  fail "render: exit status $?"
grep -q ", 0 failed, 0 simulation runs," <<<"$out" || fail "render: not from the cache: $out"
exit 0
