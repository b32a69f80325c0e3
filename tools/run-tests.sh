#!/usr/bin/env bash
# Configure, build and test the given presets (default: release asan tsan).
# The tsan tree builds and runs only the tests labelled "tsan".
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(release asan tsan)
status=0
for p in "${presets[@]}"; do
  echo "=== $p: configure and build"
  cmake --preset "$p" >/dev/null
  if [ "$p" = tsan ]; then
    cmake --build --preset "$p" --target tsan_tests
  else
    cmake --build --preset "$p"
  fi
  echo "=== $p: test"
  ctest --preset "$p" -j8 --no-tests=ignore || status=1
done
exit $status
