#!/usr/bin/env bash
# The main job on a fresh machine: installs what the plug-in needs (apt, through sudo
# when not root), builds the plug-in and fmr-host alone (no tests, no benchmarks) and
# renders the built-in fire into ./fumora-render/ (extra arguments go to
# `fmr-host render`, e.g. --frames 0:24 or --depth 32).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$PWD/fumora-render"
start=$(date +%s)
bash "$root/tools/install-deps.sh" --plugin
installed=$(date +%s)
(cd "$root" && cmake --preset plugin > /dev/null && cmake --build --preset plugin --target fmr-host)
built=$(date +%s)
"$root/build/plugin/bin/fmr-host" render --out "$out" "$@"
echo "frames in $out (install $((installed - start)) s, build $((built - installed)) s," \
  "render $(($(date +%s) - built)) s)"
