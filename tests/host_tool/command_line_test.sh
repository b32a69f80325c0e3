#!/bin/bash
# fmr-host as a newcomer types it: every usage error exits 2 with a line saying what
# was wrong (a bad answers file as a bad answer given on the command line, a folder as
# one that is not there, a pipe or FIFO that gives nothing or never ends, a render
# option without its value), while answers from a pipe or a here-document are read; a command's options may
# come before it; render and simulate of a project file that is not there say so, exit
# 1 and make nothing (open still starts a new project); a folder given as the project
# is named with the reason, and so is a project that keys a parameter which cannot vary
# over time; panel and click say the project folder they make; standard output closed
# by the caller or full (/dev/full) is told as it is (a full one with exit status 1);
# standard error closed by the caller and a reader that goes away (| head -n 1) cost
# the command nothing (exit 0) and are not spoken of falsely.
set -uo pipefail
# Output is searched through here-strings, not `echo | grep -q` (see simulate_test).
host="$1"
source "$(dirname "$0")/small_project.sh" 3

fail() { echo "command_line_test: $*" >&2; exit 1; }

# Runs fmr-host with the arguments after the first two (under the command in $bound,
# when set); expects exit status $1 and a line of standard error matching $2.
expect() {
  local status="$1" line="$2"
  shift 2
  local err got
  err=$(${bound:-} "$host" "$@" 2>&1 >/dev/null)
  got=$?
  echo "fmr-host $*: $got: $err"
  [ "$got" -eq "$status" ] || fail "fmr-host $*: exit status $got, not $status"
  grep -Eq "$line" <<<"$err" || fail "fmr-host $*: no line \"$line\""
}

expect 2 "^fmr-host: unknown command nope$" nope
expect 2 "^fmr-host: unknown option --bogus$" --bogus info
expect 2 "^fmr-host: info does not take --cache$" info --cache "$dir"
expect 2 "^fmr-host: open does not take --frames$" open "$project" --frames 0:1
expect 2 "^fmr-host: --plugin needs a value$" info --plugin
expect 2 "^fmr-host: not a frame count: \"2x\"$" --escape-after 2x info
expect 2 "^fmr-host: bad dialog answer line: \"confirm maybe\"$" --confirm maybe info
expect 2 "^fmr-host: --frames takes A:B" render "$project" --frames 3:1 --out "$dir/r"
expect 2 "^fmr-host: --depth must be a whole number" render "$project" --depth x --out "$dir/r"
expect 2 "^fmr-host: --depth must be 8, 16 or 32$" render "$project" --depth 12 --out "$dir/r"
expect 2 "^fmr-host: PARAM must be a whole number" click "$project" x 1 1
expect 2 "^fmr-host: open needs one project file$" open
expect 2 "^fmr-host: info takes no arguments, not \"extra\"$" info extra
expect 2 "^fmr-host: info does not take --out$" --out "$dir/r" info
expect 2 "^fmr-host: --out needs a value$" --out
# Answers files: one with a bad line, one that is not there and a folder are usage
# errors. Answers given inline as a shell gives them, a pipe (`<(...)`) and a
# here-document (`/dev/stdin`, a pipe or a file as the shell makes it), are read to
# their end: good ones are taken, a bad line after a good one is found.
printf 'confirm ok\nconfirm maybe\n' > "$dir/answers"
expect 2 "^fmr-host: bad dialog answer line: \"confirm maybe\"$" --answers "$dir/answers" info
expect 2 "^fmr-host: cannot open dialog answers $dir/none$" --answers "$dir/none" info
expect 2 "^fmr-host: cannot read dialog answers $dir: it is a folder, not an answers file$" \
  --answers "$dir" info
expect 0 "" --answers <(printf 'confirm ok\nfolder cancel\n') info
expect 2 "^fmr-host: bad dialog answer line: \"confirm maybe\"$" \
  --answers <(printf 'confirm ok\nconfirm maybe\n') info
expect 0 "" --answers /dev/stdin info <<EOF
confirm ok
color 65535 0 0
EOF
expect 2 "^fmr-host: bad dialog answer line: \"folder\"$" --answers /dev/stdin info <<EOF
confirm ok
folder
EOF
# Answers that would hold the command end it by themselves, a usage error: a FIFO whose
# writer never writes, one that nobody writes to (both waited for at once, for the few
# seconds the command gives them), and /dev/zero, which never ends. `timeout` makes a
# command that would be held a failure of this test, not a hung test.
mkfifo "$dir/silent.fifo" "$dir/unwritten.fifo"
sleep 60 > "$dir/silent.fifo" 2> /dev/null &
writer=$!
trap 'kill "$writer" 2> /dev/null; rm -rf "$dir"' EXIT
waited=()
for answers in "$dir/silent.fifo" "$dir/unwritten.fifo"; do
  bound="timeout 30" expect 2 "^fmr-host: cannot read dialog answers $answers: it did not end within [0-9]+ s \(a pipe or FIFO with no writer, or one that neither writes nor closes it\)$" \
    --answers "$answers" info &
  waited+=($!)
done
bound="timeout 30" expect 2 "^fmr-host: cannot read dialog answers /dev/zero: it gives more than [0-9]+ MiB, more than an answers file holds$" \
  --answers /dev/zero info
for job in "${waited[@]}"; do wait "$job" || fail "answers from a FIFO that gives nothing"; done
kill "$writer" 2> /dev/null
# A render option last, without its value.
for option in --frames --out --depth; do
  expect 2 "^fmr-host: $option needs a value$" render "$project" "$option"
done

missing="$dir/nope.json"
notThere="^fmr-host: no project $missing \(No such file or directory\); fmr-host open $missing makes a new one$"
expect 1 "$notThere" render "$missing" --out "$dir/r"
expect 1 "$notThere" simulate "$missing" --cache "$dir/frames"
[ ! -e "$missing" ] || fail "a project made for a name that is not there"
[ ! -e "$dir/frames" ] || fail "a cache folder made for a project that is not there"
[ ! -e "$dir/r" ] || fail "a frame folder for a project that is not there"
expect 1 "^fmr-host: cannot read project $dir: it is a folder, not a project file$" render "$dir" --out "$dir/r"

"$host" open "$dir/new.json" > /dev/null || fail "open of a new project: exit status $?"
[ -f "$dir/new.json" ] || fail "open made no new project"

# A parameter the effect holds still over time (Resolution Scale, GPU support, Use
# Texture), keyed in the project: every command refuses the project, naming it, and
# leaves the file as it was.
for param in "3 Resolution Scale" "54 GPU support" "25 Use Texture"; do
  id=${param%% *}
  name=${param#* }
  sed "s/\"12\": { \"layer\": 2 }/&, \"$id\": { \"keys\": [[0, 1], [0.08, 2]] }/" "$project" > "$dir/keyed.json"
  grep -q "\"$id\": { \"keys\"" "$dir/keyed.json" || fail "keyed $name: the project was not made"
  cp "$dir/keyed.json" "$dir/keyed.before"
  keyed="^fmr-host: cannot read project $dir/keyed.json: parameter $id \($name\) cannot vary over time, but the project gives it keys; give it one value$"
  expect 1 "$keyed" render "$dir/keyed.json" --out "$dir/r"
  expect 1 "$keyed" simulate "$dir/keyed.json"
  expect 1 "$keyed" open "$dir/keyed.json"
  cmp -s "$dir/keyed.json" "$dir/keyed.before" || fail "keyed $name: the project was changed"
done
[ ! -e "$dir/r" ] || fail "frames rendered of a project with a keyed constant"

# panel and click make a new project's folder as open does, and say so.
for command in "panel --out $dir/panel.png" "click 1 1 1"; do
  name=${command%% *}
  out=$("$host" $name "$dir/$name/made/p.json" ${command#* }) || fail "$name into a new folder: exit status $?"
  echo "$out"
  grep -q "^created folder $dir/$name/made$" <<<"$out" || fail "$name: no line for the folder it made"
  [ -f "$dir/$name/made/p.json" ] || fail "$name: no project in the folder it made"
done

# A command's options may come before the command word too.
out=$("$host" --frames 0:0 --out "$dir/early" render "$project") ||
  fail "render with its options first: exit status $?"
echo "$out"
[ -f "$dir/early/frame_00000.png" ] || fail "render with its options first: no frame"
grep -q "^1 frame written to $dir/early, 0 failed, " <<<"$out" || fail "render with its options first: summary"

# Standard output closed by the caller: the command's lines go nowhere, not into a file
# the command opens under its number (the log here), and standard error says nothing of
# an output that was never there.
HOME="$dir" "$host" render "$project" --frames 0:0 --out "$dir/closed" >&- 2> "$dir/closed.err" ||
  fail "render with standard output closed: exit status $?"
[ -f "$dir/closed/frame_00000.png" ] || fail "render with standard output closed: no frame"
! grep -q "frame written" "$dir/.fumora2d.log" || fail "the render's lines went into the log"
cat "$dir/closed.err"
! grep -q "standard output" "$dir/closed.err" || fail "a word on the standard output the caller closed"

# Standard output that takes no line: the write's own reason, not a reader that went
# away, and exit status 1 (the command's lines are lost); the frames are written all
# the same.
if [ -w /dev/full ]; then
  "$host" render "$project" --frames 0:0 --out "$dir/full" > /dev/full 2> "$dir/full.err"
  status=$?
  [ "$status" -eq 1 ] || fail "render > /dev/full: exit status $status"
  "$host" info > /dev/full 2> /dev/null
  status=$?
  [ "$status" -eq 1 ] || fail "info > /dev/full: exit status $status"
  cat "$dir/full.err"
  grep -q "^fmr-host: cannot write to standard output: No space left on device; the command went on to its end$" \
    "$dir/full.err" || fail "render > /dev/full: not told why standard output took nothing"
  ! grep -q "went away" "$dir/full.err" || fail "render > /dev/full: told that a reader went away"
  [ -f "$dir/full/frame_00000.png" ] || fail "render > /dev/full: no frame"
else
  echo "not tried: command_line_test: render > /dev/full (no /dev/full here)" >&2
fi

# Standard error closed by the caller (2>&-): the command does its work, exit 0, and
# standard output says nothing of an error output that was never there.
for command in simulate render; do
  case $command in
    simulate) out=$("$host" simulate "$project" --cache "$dir/noerr" 2>&-) ;;
    render) out=$("$host" render "$project" --out "$dir/noerr-r" 2>&-) ;;
  esac
  status=$?
  echo "$out"
  [ "$status" -eq 0 ] || fail "$command 2>&-: exit status $status"
  grep -Eq "^(finished 3 frames|3 frames written)" <<<"$out" || fail "$command 2>&-: no summary"
  ! grep -qi "standard error" <<<"$out" || fail "$command 2>&-: a word on the standard error the caller closed"
done

# A reader that goes away after the first line (| head -n 1), while the command still
# has a run's lines to write: the command goes on to its end, its frames written, says
# so on standard error, and exits 0. The render finds its folder emptied, so that it
# runs the simulation again.
for command in simulate render; do
  case $command in
    simulate) "$host" simulate "$project" --cache "$dir/head" 2> "$dir/head.err" | head -n 1 ;;
    render)
      rm -r "$dir/head"
      "$host" render "$project" --out "$dir/head-r" 2> "$dir/head.err" | head -n 1 ;;
  esac
  status=${PIPESTATUS[0]}
  cat "$dir/head.err"
  [ "$status" -eq 0 ] || fail "$command | head -n 1: exit status $status"
  grep -q "^fmr-host: standard output went away while the command wrote to it; the command went on to its end$" \
    "$dir/head.err" || fail "$command | head -n 1: not told that standard output went away"
  [ "$(ls "$dir/head" | grep -c '^fmr_sim_cache_.*\.bcf$')" -eq 3 ] || fail "$command | head -n 1: frames missing"
done
[ -f "$dir/head-r/frame_00002.png" ] || fail "render | head -n 1: frames missing"
