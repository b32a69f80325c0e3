#!/usr/bin/env bash
# The test command, and what CI (.ci/run) runs: installs what the build and the tests
# need (tools/install-deps.sh: apt, through sudo when not root), then configures, builds
# and tests each preset given (default: release asan tsan), and ends with one summary
# line per tree. The tsan tree builds and runs only the tests labelled "tsan". A tree
# that fails to build is summed up as such and the next one still runs; the exit
# status is 1 when any tree failed to build or to pass. Under each tree's line come the
# cases its tests did not try here ("not tried: TEST: CASE (why)").
#   CTEST_PARALLEL_LEVEL        tests run at once (default 8)
#   CMAKE_BUILD_PARALLEL_LEVEL  build jobs (default: Ninja's, one a processor and two)
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(release asan tsan)
tests_at_once=${CTEST_PARALLEL_LEVEL:-8}

bash tools/install-deps.sh

output=$(mktemp)
trap 'rm -f "$output"' EXIT

build_tree() {
  cmake --preset "$1" >/dev/null || return 1
  if [ "$1" = tsan ]; then
    cmake --build --preset "$1" --target tsan_tests
  else
    cmake --build --preset "$1"
  fi
}

# The "not tried: " lines of a ctest log, with one for each GoogleTest case that was
# skipped: "FILE:LINE: Skipped", its message, then "[  SKIPPED ] CASE".
not_tried() {
  [ -f "$1" ] || return 0
  awk '/^not tried: / { print; next }
       /: Skipped$/ { why = ""; reading = 1; next }
       reading && /^\[  SKIPPED \] / {
         printf "not tried: %s (%s)\n", $4, why; reading = 0; next }
       reading && NF { why = why (why == "" ? "" : " ") $0 }' "$1"
}

summary=()
status=0
for p in "${presets[@]}"; do
  start=$(date +%s)
  echo "=== $p: configure and build"
  if ! build_tree "$p"; then
    summary+=("$p: the build failed after $(($(date +%s) - start)) s")
    status=1
    continue
  fi
  built=$(date +%s)
  echo "=== $p: test"
  ctest --preset "$p" -j"$tests_at_once" --no-tests=ignore 2>&1 | tee "$output" || status=1
  result=$(grep -E "tests passed|No tests were found" "$output" | tail -n 1 || true)
  summary+=("$p: ${result:-ctest ended without a summary} (build $((built - start)) s, tests $(($(date +%s) - built)) s)")
  # Cases a test could not try here (no mount namespace in a chroot, no kernel modules
  # without nvcc, say) say so in ctest's log only, where a passing test's output goes:
  # a script in a "not tried: " line, a GoogleTest case in its skip message.
  while IFS= read -r line; do
    summary+=("  $line")
  done < <(not_tried "build/$p/Testing/Temporary/LastTest.log" | sort -u)
done

echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $status
