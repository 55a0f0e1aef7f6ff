#!/bin/sh
# Builds the release files into dist/ from a clean clone of the current
# commit (what is not committed does not ship):
#   VantorelRelay-linux-x86_64.tar.gz  the program (stripped) and README.md
#   VantorelRelay.exe                  the Windows program, when scripts/build-windows.sh exists
#   SHA256SUMS                         sha256sum lines of the files above
# The Linux program needs at run time only libssl.so.3, libcrypto.so.3 and
# the C library; the build stops when it would need more.
# Usage: scripts/release.sh                  build everything into dist/
#        scripts/release.sh --pack PROGRAM DIR
#                                            pack an already built program into DIR/ with
#                                            its SHA256SUMS (the tests use it)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
tarball=VantorelRelay-linux-x86_64.tar.gz

# needsOf PROGRAM: its NEEDED entries, sorted, one a line.
needsOf() {
  readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort
}

# checkNeeds PROGRAM: fails unless it needs exactly OpenSSL and the C library
# (libc.so.6 and its dynamic loader).
checkNeeds() {
  got=$(needsOf "$1" | tr '\n' ' ')
  case "$got" in
    "ld-linux-x86-64.so.2 libc.so.6 libcrypto.so.3 libssl.so.3 " | "libc.so.6 libcrypto.so.3 libssl.so.3 ") ;;
    *) echo "release: $1 needs [$got], want only libssl.so.3, libcrypto.so.3 and the C library" >&2; return 1 ;;
  esac
}

# pack PROGRAM README DIR [MTIME]: the stripped program and the README in
# DIR/$tarball, owned by root, in a fixed order and with one time stamp.
pack() {
  stage=$(mktemp -d)
  strip -o "$stage/VantorelRelay" "$1"
  chmod 755 "$stage/VantorelRelay"
  checkNeeds "$stage/VantorelRelay"
  cp "$2" "$stage/README.md"
  chmod 644 "$stage/README.md"
  mkdir -p "$3"
  tar -C "$stage" --owner=0 --group=0 --numeric-owner --mtime="@${4:-0}" --sort=name -cf - VantorelRelay README.md |
    gzip -n -9 > "$3/$tarball"
  rm -rf "$stage"
}

if [ "${1:-}" = "--pack" ]; then
  [ $# -eq 3 ] || { echo "usage: $0 --pack PROGRAM DIR" >&2; exit 2; }
  pack "$2" "$root/README.md" "$3"
  (cd "$3" && sha256sum $tarball > SHA256SUMS)
  exit 0
fi
[ $# -eq 0 ] || { echo "usage: $0 | $0 --pack PROGRAM DIR" >&2; exit 2; }

"$root/scripts/deps.sh" build
command -v git >/dev/null || "$root/scripts/deps.sh" packages git
work=$root/build/release
rm -rf "$work"
mkdir -p "$work"
git clone --quiet --no-local --no-hardlinks "$root" "$work/src"
src=$work/src
stamp=$(git -C "$src" log -1 --format=%ct)
echo "== release of $(git -C "$src" rev-parse --short HEAD)"

cpus=$(nproc)
jobs=${BUILD_JOBS:-$cpus}
# -O2, as in the tested build (RelWithDebInfo), rather than CMake's -O3 for
# Release, where GCC 12 warns falsely (-Wrestrict) on "text" + std::string.
cmake -S "$src" -B "$work/linux" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DVANTOREL_STATIC=ON -DVANTOREL_TESTS=OFF -DVANTOREL_BENCH=OFF >/dev/null
cmake --build "$work/linux" -j "$jobs" --target VantorelRelay

dist=$root/dist
rm -rf "$dist"
pack "$work/linux/VantorelRelay" "$src/README.md" "$dist" "$stamp"
files=$tarball
echo "== $tarball: program $(tar -xzOf "$dist/$tarball" VantorelRelay | wc -c) bytes"

if [ -x "$src/scripts/build-windows.sh" ]; then
  echo "== Windows program"
  # The script prints the built program's path last; failing that, the
  # newest VantorelRelay.exe under the clone's build/ is the one it made.
  if ! "$src/scripts/build-windows.sh" >"$work/windows.log" 2>&1; then
    tail -n 30 "$work/windows.log" >&2
    echo "release: the Windows build failed (whole log: $work/windows.log)" >&2
    exit 1
  fi
  out=$(tail -n 1 "$work/windows.log")
  case "$out" in
    *.exe) exe=$out ;;
    *) exe=$(find "$src/build" -name VantorelRelay.exe -type f -printf '%T@ %p\n' | sort -n | tail -n 1 | cut -d' ' -f2-) ;;
  esac
  [ -n "$exe" ] && [ -f "$exe" ] || { echo "release: the Windows build made no VantorelRelay.exe" >&2; exit 1; }
  cp "$exe" "$dist/VantorelRelay.exe"
  files="$files VantorelRelay.exe"
else
  echo "== Windows program skipped: this commit has no scripts/build-windows.sh"
fi

(cd "$dist" && sha256sum $files > SHA256SUMS)
echo "== dist/"
(cd "$dist" && ls -l && cat SHA256SUMS)
