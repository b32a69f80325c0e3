#!/bin/bash
# Render nodes side by side on one finished cache folder: two `fmr-host render` of one
# project started together both render every frame from the folder without a
# simulation run, as does one started while another process reads the folder (held
# shared with flock -s, as a reading fmr-host holds it). A `simulate` beside a reader
# is told that the folder is in use (with --cache: an alert, and nothing simulated;
# without: a notice, and its frames go to a temporary folder), and the folder's
# frames stay as they were.
set -euo pipefail
# Output is searched through here-strings (see cache_folder_test.sh).
host="$1"
source "$(dirname "$0")/small_project.sh" 12
root="${TMPDIR:-/tmp}"
root="${root%/}"

fail() { echo "shared_render_test: $*" >&2; exit 1; }
sums() { (cd "$cache" && md5sum fmr_sim_cache_*.bcf) }
fromCache() { # OUTPUT: every frame from the cache, no run
    grep -Eq "^12 frames written to .*, 0 failed, 0 simulation runs" <<<"$1" || return 1
    [ "$(grep -c '^frame .* cache ' <<<"$1")" -eq 12 ]
}

"$host" --strict simulate "$project" --cache "$cache" > /dev/null 2>&1 || fail "first run"
before=$(sums)
[ "$(wc -l <<<"$before")" -eq 12 ] || fail "the first run stored $(wc -l <<<"$before") frames"

# Two renders started together.
"$host" --strict render "$project" --out "$dir/a" > "$dir/a.log" 2>&1 &
a=$!
"$host" --strict render "$project" --out "$dir/b" > "$dir/b.log" 2>&1 &
b=$!
wait $a || fail "render a failed: $(cat "$dir/a.log")"
wait $b || fail "render b failed: $(cat "$dir/b.log")"
cat "$dir/a.log" "$dir/b.log"
fromCache "$(cat "$dir/a.log")" || fail "render a did not render every frame from the cache"
fromCache "$(cat "$dir/b.log")" || fail "render b did not render every frame from the cache"
! grep -q "in use" "$dir/a.log" "$dir/b.log" || fail "a render was told the folder is in use"

# A render while another process reads the folder: the same, however long it reads.
out=$(flock -s "$cache" "$host" --strict render "$project" --out "$dir/c" 2>&1) ||
    fail "render beside a reader failed: $out"
fromCache "$out" || fail "render beside a reader: $out"

# A simulate beside a reader, asked to keep its frames in the folder: told, nothing run.
status=0
out=$(flock -s "$cache" "$host" --strict simulate "$project" --cache "$cache" 2>&1) || status=$?
echo "$out"
[ "$status" -ne 0 ] || fail "simulate --cache beside a reader: exit status 0"
grep -q "^in use by another process$" <<<"$out" || fail "simulate --cache: not told why"
grep -q "nothing was simulated" <<<"$out" || fail "simulate --cache: simulated"

# Without --cache: the notice, a temporary folder for its frames, the project's kept.
out=$(flock -s "$cache" "$host" --strict simulate "$project" 2>&1) || fail "simulate: $out"
echo "$out" | grep -v '^[0-9]*/12 - '
[ "$(grep -c '^\[alert\] Fumora.2D Notice: The simulation cache below cannot be used: in use by another process$' <<<"$out")" -eq 1 ] ||
    fail "simulate: not told exactly once"
grep -Eq "^finished 12 frames in .* s; 12 frames in $root/fmr_[0-9]+ \\(temporary; the project keeps $cache\\); project saved" <<<"$out" ||
    fail "simulate: summary"

[ "$(sums)" = "$before" ] || fail "the folder's frames changed"
# The project still renders from its folder alone.
out=$("$host" --strict render "$project" --out "$dir/d" 2>&1) || fail "last render: $out"
fromCache "$out" || fail "last render: $out"
