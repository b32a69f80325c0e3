# Sourced by the fmr-host script tests that need a mount of their own (a read-only
# share, a full disk): `privateMounts CMD...` runs CMD in a mount namespace whose mounts
# no other process sees and which go with it. A user namespace of our own where the
# kernel allows one (mounts there hold for root too); else, for root, a plain mount
# namespace; `privateMountsHere` says whether either works (not in a chroot, say), and
# `notTried CASE` says that a case was not tried for want of one, in a line that the
# test command's summary shows (tools/run-tests.sh gathers the "not tried:" lines of
# ctest's log); `needPrivateMounts CASE` ends the test there, passed, with that line
# when there is none (the cases before it were tried).
privateMounts() {
  if unshare --user --map-root-user --mount true 2>/dev/null; then
    unshare --user --map-root-user --mount "$@"
  else
    unshare --mount "$@"
  fi
}
privateMountsHere() {
  unshare --user --map-root-user --mount true 2>/dev/null || unshare --mount true 2>/dev/null
}
notTried() {
  echo "not tried: $(basename "$0" .sh): $1 (no mount namespace of our own here)" >&2
}
needPrivateMounts() {
  privateMountsHere && return 0
  notTried "$1"
  exit 0
}
