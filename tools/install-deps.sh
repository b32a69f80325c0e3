#!/usr/bin/env bash
# Installs, with apt, the packages the build needs that are missing (through sudo
# when not run as root). Used by the README's two commands (tools/render-demo.sh,
# tools/run-tests.sh, which CI runs). Without apt it only names the packages: CMake
# then says what it cannot find.
#   bash tools/install-deps.sh           everything: build, tests, benchmarks
#   bash tools/install-deps.sh --plugin  only what the plug-in and fmr-host need
set -euo pipefail

plugin=(cmake ninja-build g++ nlohmann-json3-dev libpng-dev libopenexr-dev
        libegl-dev libgl-dev libopengl-dev libegl-mesa0 libgl1-mesa-dri)
tests=(libgtest-dev libgmock-dev libbenchmark-dev)

wanted=("${plugin[@]}")
[ "${1:-}" = --plugin ] || wanted+=("${tests[@]}")

if ! command -v dpkg >/dev/null || ! command -v apt-get >/dev/null; then
  echo "install-deps: no apt here; the build needs (Debian names): ${wanted[*]}" >&2
  exit 0
fi

need=()
for pkg in "${wanted[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
[ ${#need[@]} -gt 0 ] || exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: not root and no sudo; install by hand: ${need[*]}" >&2; exit 1; }
  sudo=(sudo)
  sudo -v  # a password prompt, if any, comes before apt's output is hidden
fi
# apt and dpkg print hundreds of lines; they are kept back and shown only on failure.
echo "installing with apt: ${need[*]}"
start=$(date +%s)
output=$(mktemp)
trap 'rm -f "$output"' EXIT
if ! { "${sudo[@]}" apt-get update -qq &&
       "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
         apt-get install -y -qq --no-install-recommends "${need[@]}"; } >"$output" 2>&1; then
  cat "$output" >&2
  echo "install-deps: apt failed (its output is above)" >&2
  exit 1
fi
echo "installed ${#need[@]} packages in $(($(date +%s) - start)) s"
