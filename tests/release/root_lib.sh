# Shared by the tests that run the relay on a bare Debian 12 root: the root
# made once by scripts/debroot.sh, a writable layer over it on a tmpfs, and
# the unpacked release tarball. Sourced by bash scripts that set $src (the
# source tree) and run as root.

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() {  # check NAME WANT GOT
  [ "$2" = "$3" ] || fail "$1: want [$2] got [$3]"
}
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
  exit 0
}

# enterPrivate VAR ARGS...: re-runs the calling script inside private mount and
# network namespaces with ARGS (VAR marks the second run), after making
# the root.
# Skips (status 77) without root or namespaces.
enterPrivate() {
  local mark=$1
  shift
  [ -n "${!mark:-}" ] && return 0
  if [ "$(id -u)" -ne 0 ] || ! unshare -m -n true 2>/dev/null; then
    echo "skipped: needs root and mount/network namespaces"
    exit 77
  fi
  DEBROOT=$("$src/scripts/debroot.sh") || { echo "FAIL: could not make the Debian 12 root"; exit 1; }
  export DEBROOT
  exec env "$mark=1" unshare -m -n --propagation private "$0" "$@"
}

# layRoot: $scratch (a tmpfs, removed at exit) and $r, the root with a
# writable layer over it; the kept root is never written.
layRoot() {
  scratch=$(mktemp -d)
  mount -t tmpfs tmpfs "$scratch" || exit 1
  mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
  mount -t overlay overlay -o "lowerdir=$DEBROOT,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root" ||
    { echo "FAIL: overlay over $DEBROOT"; exit 1; }
  r=$scratch/root
}

# builtWith: packages of the root that the program is built with (none).
builtWith() {
  chroot "$r" dpkg-query -W -f '${Package}\n' | grep -E '^(libboost.*|libre2.*|(gcc|g\+\+|cpp|clang|llvm)(-[0-9.]+)?|binutils.*|libgtest.*)$' || true
}

# packInto DIR: the release tarball of the program under test and its
# SHA256SUMS, made by the release script itself.
packInto() {
  "$src/scripts/release.sh" --pack "$program" "$1" || { echo "FAIL: release.sh --pack"; exit 1; }
}

# waitFor FILE TEXT SECONDS: until FILE holds TEXT.
waitFor() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
