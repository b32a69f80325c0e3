#!/usr/bin/env bash
# The test command, and what CI (.ci/run) runs: installs what the build and the tests
# need (tools/install-deps.sh: apt, through sudo when not root), then configures, builds
# and tests each preset given (default: release asan tsan), and ends with one summary
# line per tree. The tsan tree builds and runs only the tests labelled "tsan". A tree
# that fails to build is summed up as such and the next one still runs; the exit
# status is 1 when any tree failed to build or to pass. Under each tree's line come the
# cases its tests did not try here ("not tried: TEST: CASE (why)"), and the tests that
# came near their time limit (see near_limit below), which fail the tree.
#   CTEST_PARALLEL_LEVEL        tests run at once (default: one a processor this process
#                               may use, as nproc counts them: taskset and cgroup
#                               affinity hold)
#   CMAKE_BUILD_PARALLEL_LEVEL  build jobs (default: Ninja's, one a processor and two)
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(release asan tsan)
processors=$(nproc)
tests_at_once=${CTEST_PARALLEL_LEVEL:-$processors}

bash tools/install-deps.sh

output=$(mktemp)
limits=$(mktemp)
trap 'rm -f "$output" "$limits"' EXIT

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

# Each test's time limit, "NAME<tab>SECONDS", from ctest's description of the tests
# of preset $1 (json-v1: every test's "name", and among its "properties" the one
# named TIMEOUT with its "value"). ctest writes that JSON a key to a line; the depth
# of braces and brackets (strings emptied first) tells a test's name (depth 3: the
# document, "tests", the test) from its properties' (depth 5).
test_limits() {
  ctest --preset "$1" --show-only=json-v1 | awk '
    { bare = $0; gsub(/"([^"\\]|\\.)*"/, "\"\"", bare) }
    depth == 1 && /^[ \t]*"/ { inTests = ($0 ~ /^[ \t]*"tests" *:/) }
    inTests && depth == 3 && $0 ~ /^[ \t]*"name" *: *"/ {
      name = $0; sub(/^[ \t]*"name" *: *"/, "", name); sub(/",?[ \t]*$/, "", name)
      gsub(/\\"/, "\"", name) }
    inTests && depth == 5 && $0 ~ /"name" *: *"TIMEOUT"/ { timeout = 1 }
    inTests && depth == 5 && timeout && $0 ~ /"value" *:/ {
      value = $0; sub(/^.*"value" *: */, "", value); sub(/,?[ \t]*$/, "", value)
      print name "\t" value + 0; timeout = 0 }
    { depth += gsub(/[{[]/, "", bare) - gsub(/[]}]/, "", bare) }'
}

# The tests of ctest log $1 that took more than the share $3 of their time limit (the
# limits in file $2, from test_limits), a line each: "near its limit: TEST took T s of
# its L s". The share leaves a two-processor machine room. There, with two tests at
# once, a test has the company it has here with one test a processor; what it may lose
# is what it took while others waited: a test that spread its work over all P
# processors here takes at most P/2 times as long there. So 2/P of its limit here
# still fits there. On four processors or fewer the share is a half: room for a
# machine twice as slow.
near_limit() {
  awk -v share="$3" '
    NR == FNR { limit[$1] = $2; next }
    /^[0-9]+\/[0-9]+ Test: / { name = substr($0, index($0, " Test: ") + 7); done = 0 }
    /^<end of output>$/ { done = 1 }
    done && /^Test time = / && (name in limit) && limit[name] > 0 && $4 > share * limit[name] {
      printf "near its limit: %s took %s s of its %s s\n", name, $4, limit[name]; done = 0 }
    ' FS='\t' "$2" FS=' ' "$1"
}
share=$(awk -v p="$processors" 'BEGIN { print (p > 4 ? 2 / p : 0.5) }')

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
  echo "=== $p: test ($tests_at_once at once)"
  # The limits are read before the run: ctest starts its log afresh whenever it runs.
  if ! test_limits "$p" > "$limits"; then
    status=1
    summary+=("$p: the tests' time limits could not be read (ctest --show-only=json-v1)")
  fi
  ctest --preset "$p" -j"$tests_at_once" --no-tests=ignore 2>&1 | tee "$output" || status=1
  result=$(grep -E "tests passed|No tests were found" "$output" | tail -n 1 || true)
  summary+=("$p: ${result:-ctest ended without a summary} (build $((built - start)) s, tests $(($(date +%s) - built)) s)")
  log="build/$p/Testing/Temporary/LastTest.log"
  if [ -f "$log" ]; then
    near=$(near_limit "$log" "$limits" "$share")
    if [ -n "$near" ]; then
      status=1
      summary+=("  tests that took more than $share of their time limit (on two processors they may not keep to it):")
      while IFS= read -r line; do summary+=("  $line"); done <<<"$near"
    fi
  fi
  # Cases a test could not try here (no mount namespace in a chroot, no kernel modules
  # without nvcc, say) say so in ctest's log only, where a passing test's output goes:
  # a script in a "not tried: " line, a GoogleTest case in its skip message.
  while IFS= read -r line; do
    summary+=("  $line")
  done < <(not_tried "$log" | sort -u)
done

echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $status
