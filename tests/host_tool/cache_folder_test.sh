#!/bin/bash
# fmr-host on a project whose cache folder cannot be used as it was saved: deleted
# (made again when its parent is there; otherwise the alert, the chooser, and a
# temporary folder on Cancel), or held by another process (here flock(1), as another
# fmr-host would hold it), or on a read-only share. Each time fmr-host prints the
# folder in use and the alert, the project keeps naming its own folder, and a render
# draws every frame (from the read-only share without a run).
set -euo pipefail
# Output is searched through here-strings, not `echo | grep -q`: grep -q stops reading
# at its first match, an echo still writing its later lines then dies of SIGPIPE, and
# pipefail turns that into a failed check although the line is there.
host="$1"
source "$(dirname "$0")/small_project.sh" 6
cache="$dir/sub/frames"
root="${TMPDIR:-/tmp}"
root="${root%/}"

fail() { echo "cache_folder_test: $*" >&2; exit 1; }
frames() { ls "$1" 2>/dev/null | grep -c '^fmr_sim_cache_.*\.bcf$' || true; }
standIn="^cache: $root/fmr_[0-9]+ \\(temporary; the project keeps $cache\\)$"

mkdir -p "$dir/sub"
"$host" --strict simulate "$project" --cache "$cache" > /dev/null 2>&1 || fail "first run"
[ "$(frames "$cache")" -eq 6 ] || fail "the first run stored $(frames "$cache") frames"

# Deleted, its parent there: made again, nothing to tell.
rm -rf "$cache"
out=$("$host" --strict open "$project" 2>&1)
echo "$out"
[ "$out" = "cache: $cache" ] || fail "deleted folder: $out"
[ -d "$cache" ] || fail "the deleted folder was not made again"

# Deleted with its parent: the alert says why, the chooser follows, Cancel leaves a
# temporary folder and the project keeps its own.
rm -rf "$dir/sub"
out=$("$host" --strict open "$project" 2>&1)
echo "$out"
grep -q "^\[alert\] FUMORA.2D Exception: Failed to open simulation cache" <<<"$out" ||
    fail "missing parent: no alert"
grep -q "^No such file or directory$" <<<"$out" || fail "missing parent: no reason"
grep -q "^\[folder\] Choose location for simulation cache or Cancel .* -> cancel$" <<<"$out" ||
    fail "missing parent: no chooser"
grep -Eq "$standIn" <<<"$out" || fail "missing parent: cache line"
out=$("$host" --strict render "$project" --out "$dir/render_missing" 2>&1) ||
    fail "missing parent: render failed: $out"
[ "$(ls "$dir/render_missing" | grep -c '^frame_.*\.png$')" -eq 6 ] || fail "missing parent: frames"
out=$("$host" --strict simulate "$project" 2>&1)
echo "$out" | grep -v '^[0-9]*/6 - '
grep -q "^\[alert\] FUMORA.2D Exception: Failed to open simulation cache" <<<"$out" ||
    fail "missing parent, simulate: no alert"
grep -Eq "^finished 6 frames in .* s; 6 frames in $root/fmr_[0-9]+ \\(temporary; the project keeps $cache\\); project saved" <<<"$out" ||
    fail "missing parent, simulate: summary"

# Held by another process: told once, a temporary folder stands in, the project
# keeps its folder and the other process's frames are left alone.
mkdir -p "$dir/sub"
"$host" --strict simulate "$project" --cache "$cache" > /dev/null 2>&1 || fail "second run"
out=$(flock "$cache" "$host" --strict simulate "$project" 2>&1)
echo "$out" | grep -v '^[0-9]*/6 - '
[ "$(grep -c '^\[alert\] Fumora.2D Notice: The simulation cache below cannot be used: in use by another process$' <<<"$out")" -eq 1 ] ||
    fail "held: not told exactly once"
grep -Eq "$standIn" <<<"$out" || fail "held: cache line"
grep -Eq "^finished 6 frames in .* s; 6 frames in $root/fmr_[0-9]+ \\(temporary; the project keeps $cache\\); project saved" <<<"$out" ||
    fail "held: summary"
[ "$(frames "$cache")" -eq 6 ] || fail "held: the holder's frames changed"
out=$(flock "$cache" "$host" --strict render "$project" --out "$dir/render_held" 2>&1) ||
    fail "held: render failed: $out"
[ "$(ls "$dir/render_held" | grep -c '^frame_.*\.png$')" -eq 6 ] || fail "held: frames"
out=$("$host" --strict open "$project" 2>&1)
[ "$out" = "cache: $cache" ] || fail "released: $out"

# On a read-only share (a read-only bind mount in a mount namespace of our own): its frames render without a run; a run says it cannot write
# there, caches in a temporary folder, and leaves the share's frames as they were.
source "$(dirname "$0")/private_mounts.sh"
readOnly() {
    privateMounts bash -c 'mount --bind -o ro "$1" "$1" && shift && exec "$@"' _ "$cache" "$@"
}
if ! privateMountsHere || ! readOnly true 2>/dev/null; then
    notTried "a read-only share"
    exit 0
fi
before=$(cd "$cache" && md5sum fmr_sim_cache_*.bcf)
out=$(readOnly "$host" --strict open "$project" 2>&1)
echo "$out"
grep -q "^\[alert\] Fumora.2D Notice: The simulation cache below is read-only: Read-only file system$" <<<"$out" ||
    fail "read-only: no alert"
grep -q "^cache: $cache (read-only)$" <<<"$out" || fail "read-only: cache line"
out=$(readOnly "$host" --strict render "$project" --out "$dir/render_ro" 2>&1) ||
    fail "read-only: render failed: $out"
grep -q "^6 frames written to .*, 0 failed, 0 simulation runs" <<<"$out" || fail "read-only: render: $out"
[ "$(ls "$dir/render_ro" | grep -c '^frame_.*\.png$')" -eq 6 ] || fail "read-only: frames"
out=$(readOnly "$host" --strict simulate "$project" 2>&1)
echo "$out" | grep -v '^[0-9]*/6 - '
grep -q "^\[alert\] Fumora.2D Notice: The simulation cache below cannot be used: Read-only file system$" <<<"$out" ||
    fail "read-only, simulate: no alert"
grep -Eq "^finished 6 frames in .* s; 6 frames in $root/fmr_[0-9]+ \\(temporary; the project keeps $cache\\); project saved" <<<"$out" ||
    fail "read-only, simulate: summary"
[ "$(cd "$cache" && md5sum fmr_sim_cache_*.bcf)" = "$before" ] || fail "read-only: the share's frames changed"
