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
# checksums, made by the release script itself; sets $version, $tarball
# (its file name), $sums (the checksums' file name) and $folder (what the
# tarball unpacks to).
packInto() {
  "$src/scripts/release.sh" --pack "$program" "$1" || { echo "FAIL: release.sh --pack"; exit 1; }
  version=$("$program" --version | sed -n 's/^VantorelRelay //p')
  folder=VantorelRelay-$version
  tarball=$folder-linux-x86_64.tar.gz
  sums=$folder-SHA256SUMS
  [ -f "$1/$tarball" ] && [ -f "$1/$sums" ] || { echo "FAIL: release.sh --pack made no $tarball and $sums"; exit 1; }
}

# readmeLines FILE HEADING: the indented (four-space) lines of the section
# whose heading begins with HEADING, up to the next heading of any level:
# the commands a reader copies.
readmeLines() {
  awk -v want="$2" '/^#/ { t = $0; sub(/^#+ +/, "", t); on = index(t, want) == 1; next }
    on && /^    [^ ]/ { sub(/^    /, ""); print }' "$1"
}

# sudoStandIn FILE: a stand-in for sudo run by root: it runs the command
# with sudo's own search path (Debian's secure_path), as sudo does.
sudoStandIn() {
  printf '#!/bin/sh\nPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin exec "$@"\n' > "$1"
  chmod 755 "$1"
}

# operatorReadme: the operator's README as the tarball carries it.
operatorReadme() { sed "s/@VERSION@/$version/g" "$src/release/README.md"; }

# waitFor FILE TEXT SECONDS: until FILE holds TEXT.
waitFor() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
