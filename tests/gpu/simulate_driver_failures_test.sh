#!/bin/bash
# fmr-host simulate on the stand-in device while driver entry points fail
# (FMR_CUDA_STANDIN_FAIL): each entry the stand-in exports failing on every call, then
# each entry the run calls failing once, at its first, middle and last call of a clean
# run, and losing the context at its middle call. Every run ends with exit status 0
# and no crash, all its frames stored and each within 1e-5 of the same project's run
# on the CPU; from the frame in which the log says it fell back to the CPU on, every
# frame line says "(CPU)". The project is small and its parameters keep the device's
# results within the tolerance of the CPU's (no cooling, no heat diffusion, the heat
# creation at the device's temperature clamp). A second scene, with a moving obstacle
# and vorticity confinement, follows at the end.
# Usage: simulate_driver_failures_test.sh FMR_HOST STANDIN_DRIVER CACHE_DIFFERENCE built|none
# The last argument says whether the build carries kernel modules: where it carries
# none (no nvcc), nothing runs on the device and nothing is tried.
set -uo pipefail
host=$1 standin=$2 difference=$3 kernel_modules=$4
if [ "$kernel_modules" != built ]; then
  echo "not tried: gpu_simulate_under_driver_failures: every failure (this build carries no kernel modules: no nvcc)"
  exit 0
fi
frames=4
dir=$(mktemp -d /tmp/fmr_gpu_failures_XXXXXX)
trap 'rm -rf "$dir"' EXIT

# The project of the scene in $scene: "fire", or "obstacle", the fire with a disc
# above it that moves across the layer as an obstacle layer with velocity, and
# vorticity confinement on.
scene=fire
project() {
  local obstacleLayer="" obstacleParams=""
  if [ "$scene" = obstacle ]; then
    obstacleLayer=',
              { "id": 3, "name": "Obstacle", "source": { "type": "disc", "radius": 0.12,
                "softness": 0, "center": [0.3, 0.4], "drift": [0.08, 0] } }'
    obstacleParams=', "20": { "layer": 3 }, "48": true, "53": 100'
  fi
  cat > "$1" <<JSON
{ "fmrHostProject": 1, "width": 40, "height": 28,
  "frameRate": { "scale": 25, "step": 1 }, "durationFrames": $frames, "bitDepth": 8,
  "layers": [ { "id": 1, "name": "Input", "source": { "type": "solid", "color": [0, 0, 0, 0] } },
              { "id": 2, "name": "Emitter", "source": { "type": "disc", "radius": 0.25 } }$obstacleLayer ],
  "effects": [ { "layer": 1, "params": { "54": true, "6": { "layer": 2 }, "9": { "layer": 2 },
                 "12": { "layer": 2 }, "30": 3000, "32": 0, "35": 0$obstacleParams } } ] }
JSON
}

# One run named $1 in a folder of its own (home with the log, project, frames), on
# the stand-in with the further settings given; its output in $dir/$1/out.
run() {
  local name=$1
  shift
  mkdir -p "$dir/$name/home"
  project "$dir/$name/project.json"
  env HOME="$dir/$name/home" FMR_CUDA_DRIVER="$standin" "$@" \
    "$host" --strict simulate "$dir/$name/project.json" --cache "$dir/$name/frames" \
    >"$dir/$name/out" 2>&1
}

run cpu FMR_CUDA_STANDIN_DEVICES=0 && grep -q "^finished $frames frames" "$dir/cpu/out" ||
  { cat "$dir/cpu/out"; echo "the CPU run did not finish"; exit 1; }
run clean FMR_CUDA_STANDIN_COUNTS="$dir/counts" && grep -q "(GPU)" "$dir/clean/out" &&
  grep -q "^cuLaunchGrid [1-9]" "$dir/counts" ||
  { cat "$dir/clean/out"; echo "the clean run did not run on the device"; exit 1; }

failed=0
# The run with FMR_CUDA_STANDIN_FAIL=$1 (and any further settings after $2) and what
# became of it; its frames held against the CPU run's $reference within $2 (default
# 1e-5).
reference=cpu
check() {
  local setting=$1 tolerance=${2:-1e-5} name=$scene-${1//[^A-Za-z0-9]/_}
  shift $(($# < 2 ? $# : 2))
  run "$name" FMR_CUDA_STANDIN_FAIL="$setting" "$@"
  local status=$? out=$dir/$name/out log=$dir/$name/home/.fumora2d.log problems=()
  [ $status -eq 0 ] || problems+=("exit status $status")
  grep -q "^finished $frames frames" "$out" || problems+=("not every frame finished")
  local compared
  compared=$("$difference" "$dir/$name/frames" "$dir/$reference/frames" "$tolerance") ||
    problems+=("frames off the CPU run's: $(tr '\n' ' ' <<<"$compared")")
  mapfile -t lines < <(grep " left$" "$out")
  [ ${#lines[@]} -eq $frames ] || problems+=("${#lines[@]} frame lines")
  # The frame in which the fallback came: the frames logged before it ("<i>F #...").
  local fallback
  fallback=$(awk '/ [0-9]+F #/ { done++ } /falling back to CPU simulation/ { print done + 0; exit }' "$log")
  if [ -n "$fallback" ]; then
    for ((i = fallback; i < ${#lines[@]}; ++i)); do
      [[ ${lines[i]} == *"(CPU)"* ]] || problems+=("after the fallback: ${lines[i]}")
    done
  fi
  if [ ${#problems[@]} -gt 0 ]; then
    failed=1
    echo "FAIL $scene $setting:"
    printf '    %s\n' "${problems[@]}"
    sed 's/^/    | /' "$out"
  else
    echo "ok $scene $setting${fallback:+ (CPU from frame $((fallback + 1)))}"
  fi
}

entries=$(nm -D --defined-only "$standin" | awk '$3 ~ /^cu/ { sub(/_v2$/, "", $3); print $3 }' | sort -u)
[ "$(wc -w <<<"$entries")" -ge 30 ] || { echo "too few entry points in $standin: $entries"; exit 1; }
for entry in $entries; do check "$entry"; done

while read -r entry calls; do
  middle=$(((calls + 1) / 2))
  for k in $(printf '%s\n' 1 "$middle" "$calls" | sort -un); do check "$entry@$k"; done
  check "$entry@$middle!"
done <"$dir/counts"

# The moving obstacle with vorticity: next to solids a step reads what the last step
# left in the momentum rates, so a frame the CPU takes over from the device is the
# CPU's own only when it was handed those too, and a device frame after a CPU frame
# the device's only when the device was. The device's run, the runs with every step on
# the CPU (no context; the first launch fails) to the bit, fallbacks part-way through
# a frame (launches a frame, a frame and a half and two frames' worth into the run,
# and losing the context at the second), and each push of the clean run refused once
# (a frame on the CPU between device frames).
scene=obstacle
reference=obstacle-cpu
run obstacle-cpu FMR_CUDA_STANDIN_DEVICES=0 && grep -q "^finished $frames frames" "$dir/obstacle-cpu/out" ||
  { cat "$dir/obstacle-cpu/out"; echo "the CPU run of the obstacle scene did not finish"; exit 1; }
check "" 1e-5 FMR_CUDA_STANDIN_COUNTS="$dir/obstacle-counts"
grep -q "^cuLaunchGrid [1-9]" "$dir/obstacle-counts" ||
  { echo "the obstacle scene did not run on the device"; exit 1; }
check cuCtxCreate 0
check cuLaunchGrid@1 0
launches=$(awk '$1 == "cuLaunchGrid" { print $2 }' "$dir/obstacle-counts")
perFrame=$((launches / frames))
for k in $((perFrame + 1)) $((perFrame * 3 / 2)) $((perFrame * 2)); do check "cuLaunchGrid@$k"; done
check "cuLaunchGrid@$((perFrame * 3 / 2))!"
check cuTexRefSetAddress@32
pushes=$(awk '$1 == "cuCtxPushCurrent" { print $2 }' "$dir/obstacle-counts")
for ((k = 1; k <= pushes; ++k)); do check "cuCtxPushCurrent@$k"; done
exit $failed
