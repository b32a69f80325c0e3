#!/usr/bin/env bash
# `clean` removes only what the build made. A tree configured without kernel modules
# (as where nvcc is absent) and one with them (where nvcc is found) are each asked
# what `ninja -t clean` would remove (a dry run): no file of the source tree, such as
# the tracked src/gpu/kernels/KernelModulesAbsent.cpp, may be among them.
# Usage: clean_keeps_sources_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work_dir=$2
status=0
for modules in OFF ON; do
  tree=$work_dir/clean_modules_$modules
  rm -rf "$tree"
  cmake -S "$source_dir" -B "$tree" -G Ninja -DFMR_BUILD_TESTS=OFF -DFMR_BUILD_BENCH=OFF \
    -DFMR_PTX_MODULES=$modules >/dev/null
  tree=$(cd "$tree" && pwd)
  removed=$(ninja -C "$tree" -n -t clean | sed -n 's/^Remove //p')
  while IFS= read -r path; do
    case "$path" in
      "$tree"/*) ;;
      "$source_dir"/*)
        echo "clean (FMR_PTX_MODULES=$modules) would remove the source file $path"
        status=1
        ;;
    esac
  done <<<"$removed"
  rm -rf "$tree"
done
exit $status
