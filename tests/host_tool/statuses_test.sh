#!/bin/bash
# The exit statuses a render node reads, and what fmr-host says with them, on mounts of
# the test's own (tmpfs, in a mount namespace):
#   ro-unchanged  render, open and panel of a project with its finished folder on a
#                 read-only share, the file untouched: render takes every frame from
#                 the cache, its summary, exit 0 (nothing new to record, nothing
#                 written); open and panel, which save the project whatever it holds,
#                 do their work, then say that the save failed and that nothing is
#                 lost (the file holds what it would have written), exit 0;
#   not-saved     render, simulate (into a temporary folder, or --cache into a folder of
#                 the user's), the panel's "update" (click), open, panel, and a click
#                 that adds a key to a colour gradient, of a project with no record of
#                 a folder on a read-only share: what the command does and its summary
#                 (the frames, "project not saved to P", the cache line), then why the
#                 project was not saved and what that costs, the file untouched: where
#                 all the save would have recorded is a temporary folder, which goes
#                 with the command, nothing is lost and the status is 0; else what the
#                 next command lacks, exit 1;
#   not-made      open and panel of a project that is not there yet, on a read-only
#                 share: the file the save was to make is said not to be there for the
#                 next command, exit 1 (never "nothing is lost");
#   elsewhere     simulate --cache into a folder of the user's, of a project on a
#                 read-only share that records another: the next command looks for the
#                 frames in the recorded folder, not in the new one, exit 1;
#   unmarked      a run that cannot mark its folder (an old mark that cannot be removed,
#                 a file mounted over it): render, simulate and the panel's "update"
#                 each show the alert and exit 1, their frames written;
#   save-as-full  the panel's "Save As..." and simulate --cache onto a disk too small:
#                 the alert, exit 1 both, every frame still in the old folder;
#   no-inodes     a cache folder whose file system has no free inodes, or no room for
#   no-space      a byte more (inodes left), is said to be that, not read-only, by the
#                 panel line and the notice, before any run;
#   ro-full       one on a full file system mounted read-only is read-only, not full.
set -uo pipefail
host="$1"
source "$(dirname "$0")/small_project.sh" 4
source "$(dirname "$0")/private_mounts.sh"

fail() { echo "statuses_test: $*" >&2; exit 1; }

# Every row needs mounts of its own: without them the line names each row this
# script's opening lines list.
needPrivateMounts "the rows $(sed -n 's/^#   \([a-z][a-z-]*\)  .*/\1/p' "$0" | paste -sd , | sed 's/,/, /g')"
mkdir -p "$dir/m"
cp "$project" "$dir/pristine.json"
# Runs the commands of a row (a bash script; $1 the mount point, $2 fmr-host, $3 the
# pristine project, $4 the scratch folder) in a mount namespace of its own; its
# standard output in $dir/row.out, standard error in $dir/row.err.
row() {
  privateMounts bash -c "set -u; $1" _ "$dir/m" "$host" "$dir/pristine.json" "$dir" \
    > "$dir/row.out" 2> "$dir/row.err"
  rowStatus=$?
  cat "$dir/row.out" "$dir/row.err"
}
frames() { ls "$1" 2> /dev/null | grep -c '^fmr_sim_cache_.*\.bcf$'; }

# ro-unchanged
for command in render open panel; do
  row '
    mount -t tmpfs tmpfs "$1" || exit 9
    cp "$3" "$1/p.json"
    "$2" simulate "$1/p.json" --cache "$1/c" > /dev/null 2>&1 || exit 8
    cp "$1/p.json" "$4/saved.json"
    mount -o remount,ro "$1" || exit 7
    case '"$command"' in
      render) "$2" render "$1/p.json" --out "$4/r1" ;;
      open) "$2" open "$1/p.json" ;;
      panel) "$2" panel "$1/p.json" --out "$4/ro-unchanged.png" ;;
    esac
    status=$?
    cmp -s "$1/p.json" "$4/saved.json" || echo "the project changed"
    exit $status'
  ! grep -q "the project changed" "$dir/row.out" || fail "ro-unchanged, $command: the project changed"
  case $command in
    render)
      [ "$rowStatus" -eq 0 ] || fail "ro-unchanged, render: exit status $rowStatus"
      grep -q "^4 frames written to $dir/r1, 0 failed, 0 simulation runs, " "$dir/row.out" ||
        fail "ro-unchanged, render: summary"
      ! grep -q "cannot write project" "$dir/row.err" || fail "ro-unchanged, render: a save was tried" ;;
    *)
      [ "$rowStatus" -eq 0 ] || fail "ro-unchanged, $command: exit status $rowStatus"
      grep -q "^fmr-host: cannot write project $dir/m/p.json: .*Read-only file system; nothing is lost: the file holds what the save would have written$" \
        "$dir/row.err" || fail "ro-unchanged, $command: the failed save is not told, or told as costing something"
      [ "$command" = panel ] || grep -q "^cache: $dir/m/c (read-only)$" "$dir/row.out" ||
        fail "ro-unchanged, open: the cache line" ;;
  esac
done
[ -s "$dir/ro-unchanged.png" ] || fail "ro-unchanged, panel: the panel was not drawn"

# not-saved: standard error joins standard output, so that the order shows.
for command in render simulate simulate-cache update open panel gradient; do
  row '
    mount -t tmpfs tmpfs "$1" || exit 9
    cp "$3" "$1/p.json"
    mount -o remount,ro "$1" || exit 7
    case '"$command"' in
      render) "$2" render "$1/p.json" --out "$4/r2" ;;
      simulate) "$2" simulate "$1/p.json" ;;
      simulate-cache) "$2" simulate "$1/p.json" --cache "$4/ro-c" ;;
      update) "$2" click "$1/p.json" 1 33 36 ;;
      open) "$2" open "$1/p.json" ;;
      panel) "$2" panel "$1/p.json" --out "$4/ro-panel.png" ;;
      gradient) "$2" click "$1/p.json" 62 100 25 ;;
    esac 2>&1
    status=$?
    cmp -s "$1/p.json" "$3" || echo "the project changed"
    exit $status'
  # What the command did, which comes first, and why the project was not saved: what
  # the next command lacks, or that all it would have recorded goes with the command.
  lost="the next command reads the project as it was: it has no record of the cache folder /.*"
  gone="nothing is lost: all it would have recorded is the temporary folder /.*/fmr_[0-9]+, which goes with this command"
  case $command in
    render) done="^4 frames written to $dir/r2, 0 failed, 1 simulation runs, " why=$gone ;;
    simulate)
      done="^finished 4 frames in .* s; 4 frames in .*; project not saved to $dir/m/p.json$"
      why=$gone ;;
    simulate-cache)
      done="^finished 4 frames in .* s; 4 frames in $dir/ro-c; project not saved to $dir/m/p.json$"
      why="the next command reads the project as it was: it has no record of the cache folder $dir/ro-c" ;;
    update) done="^4/4 - " why=$gone ;;
    open) done="^cache: " why=$gone ;;
    panel) done="" why=$gone ;;
    gradient) done="" why=$lost ;;
  esac
  status=$([ "$why" = "$gone" ] && echo 0 || echo 1)
  [ "$rowStatus" -eq "$status" ] || fail "not-saved, $command: exit status $rowStatus, not $status"
  said=$(grep -En "^fmr-host: cannot write project $dir/m/p.json: .*Read-only file system; $why$" \
    "$dir/row.out" | cut -d: -f1)
  [ -n "$said" ] || fail "not-saved, $command: not told why the project was not saved and what that costs"
  [ "$said" -eq "$(wc -l < "$dir/row.out")" ] || fail "not-saved, $command: more follows the save's failure"
  ! grep -q "the project changed" "$dir/row.out" || fail "not-saved, $command: the project changed"
  if [ -n "$done" ]; then
    shown=$(grep -En "$done" "$dir/row.out" | head -1 | cut -d: -f1)
    [ -n "$shown" ] && [ "$shown" -lt "$said" ] || fail "not-saved, $command: no summary before the failure"
  fi
done
[ -f "$dir/r2/frame_00003.png" ] || fail "not-saved, render: frames not written"
[ "$(frames "$dir/ro-c")" -eq 4 ] || fail "not-saved, simulate-cache: the frames are not in the folder"
[ -s "$dir/ro-panel.png" ] || fail "not-saved, panel: the panel was not drawn"

# not-made: the commands that start a new project, where none can be written.
for command in open panel; do
  row '
    mount -t tmpfs tmpfs "$1" || exit 9
    mount -o remount,ro "$1" || exit 7
    case '"$command"' in
      open) "$2" open "$1/new.json" ;;
      panel) "$2" panel "$1/new.json" --out "$4/new-panel.png" ;;
    esac
    status=$?
    [ -e "$1/new.json" ] && echo "a project was made"
    exit $status'
  [ "$rowStatus" -eq 1 ] || fail "not-made, $command: exit status $rowStatus"
  grep -q "^fmr-host: cannot write project $dir/m/new.json: .*Read-only file system; no project file $dir/m/new.json was made, so the next command finds none there$" \
    "$dir/row.err" || fail "not-made, $command: not told that no project was made"
  ! grep -q "nothing is lost" "$dir/row.err" || fail "not-made, $command: told that nothing is lost"
  ! grep -q "a project was made" "$dir/row.out" || fail "not-made, $command: a project was made"
done

# elsewhere: the project records its folder on the share; simulate --cache moves its
# frames to a folder of the user's, and the project cannot say so.
row '
  mount -t tmpfs tmpfs "$1" || exit 9
  cp "$3" "$1/p.json"
  "$2" simulate "$1/p.json" --cache "$1/c" > /dev/null 2>&1 || exit 8
  mount -o remount,ro "$1" || exit 7
  "$2" simulate "$1/p.json" --cache "$4/elsewhere"'
[ "$rowStatus" -eq 1 ] || fail "elsewhere: exit status $rowStatus"
grep -q "^finished 4 frames in .* s; 4 frames in $dir/elsewhere; project not saved to $dir/m/p.json$" \
  "$dir/row.out" || fail "elsewhere: no summary"
grep -q "^fmr-host: cannot write project $dir/m/p.json: .*Read-only file system; the next command reads the project as it was: it looks for the frames in $dir/m/c, not in $dir/elsewhere$" \
  "$dir/row.err" || fail "elsewhere: not told where the next command looks for the frames"

# unmarked: the project's folder holds its own mark; a file mounted over the mark keeps
# the next run from removing it. The render finds the folder's frames gone, so that
# its first frame runs the simulation again in the folder (the mark is its own).
for command in render simulate update; do
  row '
    mount -t tmpfs tmpfs "$1" || exit 9
    cp "$3" "$1/p.json"
    "$2" simulate "$1/p.json" --cache "$1/c" > /dev/null 2>&1 || exit 8
    mark=$(ls -A "$1/c" | grep "^\.fmr_made_") || exit 7
    touch "$1/held" && mount --bind "$1/held" "$1/c/$mark" || exit 6
    case '"$command"' in
      render)
        rm "$1"/c/fmr_sim_cache_* || exit 5
        "$2" render "$1/p.json" --out "$4/r3" ;;
      simulate) "$2" simulate "$1/p.json" ;;
      update) "$2" click "$1/p.json" 1 33 36 ;;
    esac
    status=$?
    echo "frames: $(ls "$1/c" | grep -c "^fmr_sim_cache_")"
    exit $status'
  [ "$rowStatus" -eq 1 ] || fail "unmarked, $command: exit status $rowStatus"
  grep -qE "^\[alert\] FUMORA.2D Exception: The simulated frames are stored, but the run cannot (mark|remove the old mark [^ ]+ from) the cache directory $dir/m/c" \
    "$dir/row.err" || fail "unmarked, $command: no alert"
  grep -q "^frames: 4$" "$dir/row.out" || fail "unmarked, $command: the frames are not stored"
  [ "$command" != render ] ||
    grep -q "^fmr-host: the effect reported a failure during the render (The simulated frames are stored, but the run cannot" \
      "$dir/row.err" || fail "unmarked, render: the failure is not named after the summary"
done

# save-as-full: "Save As..." from the panel (the Disk Cache control's button), and
# simulate --cache, onto a disk too small for the frames.
for command in click simulate; do
  row '
    mount -t tmpfs tmpfs "$1" || exit 9
    cp "$3" "$1/p.json"
    "$2" simulate "$1/p.json" --cache "$1/c" > /dev/null 2>&1 || exit 8
    mkdir "$1/small" && mount -t tmpfs -o size=12k tmpfs "$1/small" || exit 7
    case '"$command"' in
      click) "$2" --folder "$1/small/c" click "$1/p.json" 5 159 13 ;;
      simulate) "$2" simulate "$1/p.json" --cache "$1/small/c" ;;
    esac
    status=$?
    echo "frames: $(ls "$1/c" | grep -c "^fmr_sim_cache_")"
    exit $status'
  [ "$rowStatus" -eq 1 ] || fail "save-as-full, $command: exit status $rowStatus"
  grep -q "No space left on device; every frame is still in $dir/m/c$" "$dir/row.err" ||
    fail "save-as-full, $command: no alert"
  grep -q "^frames: 4$" "$dir/row.out" || fail "save-as-full, $command: frames lost"
done

# no-inodes, no-space, ro-full: a cache folder whose file system has no free inode,
# or no room for a byte more (a tmpfs filled by one file, inodes left), is told before
# any run, by open's line (the panel's word for it: "disk full" is "not writable: ..."),
# and the notice, and never called read-only; one on a full file system mounted
# read-only is read-only, never "disk full". The project is kept elsewhere.
for full in no-inodes no-space ro-full; do
  row '
    mount -t tmpfs -o size=4m,nr_inodes=64 tmpfs "$1" || exit 9
    cp "$3" "$4/full.json"
    "$2" simulate "$4/full.json" --cache "$1/c" > /dev/null 2>&1 || exit 8
    case '"$full"' in
      no-inodes) i=0; while touch "$1/f$i" 2> /dev/null; do i=$((i + 1)); done ;;
      *) cat /dev/zero > "$1/fill" 2> /dev/null ;;
    esac
    [ '"$full"' != ro-full ] || mount -o remount,ro "$1" || exit 7
    "$2" open "$4/full.json"'
  [ "$rowStatus" -eq 0 ] || fail "$full: exit status $rowStatus"
  case $full in
    no-inodes) line="not writable: its file system has no free inodes" ;;
    no-space) line="not writable: its file system is full" ;;
    ro-full) line="read-only" ;;
  esac
  grep -q "^cache: $dir/m/c ($line)$" "$dir/row.out" || fail "$full: the panel line"
  if [ "$full" = ro-full ]; then
    grep -q "^\[alert\] Fumora.2D Notice: The simulation cache below is read-only: Read-only file system$" \
      "$dir/row.err" || fail "$full: the notice"
    ! grep -Eq "not writable|cannot be written|disk full" "$dir/row.out" "$dir/row.err" ||
      fail "$full: called full"
  else
    grep -q "^\[alert\] Fumora.2D Notice: The simulation cache below cannot be written: No space left on device$" \
      "$dir/row.err" || fail "$full: the notice"
    ! grep -q "read-only" "$dir/row.out" "$dir/row.err" || fail "$full: called read-only"
  fi
done
exit 0
