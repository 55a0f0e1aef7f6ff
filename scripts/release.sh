#!/bin/sh
# Builds the release files into dist/ from a clean clone of the current
# commit (what is not committed does not ship), each named with the version
# that the program's --version prints (git describe of the commit):
#   VantorelRelay-VERSION-linux-x86_64.tar.gz  one folder, VantorelRelay-VERSION/, with the
#                                              program (stripped) and the operator's README
#                                              (release/README.md with VERSION filled in)
#   VantorelRelay-VERSION.exe                  the Windows program, when scripts/build-windows.sh exists
#   VantorelRelay-VERSION-SHA256SUMS           sha256sum lines of the files above
# The Linux program needs at run time only libssl.so.3, libcrypto.so.3 and
# the C library; the build stops when it would need more.
# Usage: scripts/release.sh                  build everything into dist/
#        scripts/release.sh --pack PROGRAM DIR
#                                            pack an already built program into DIR/ with
#                                            its checksums (the tests use it)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

# versionOf PROGRAM: what its --version says after the program's name; a
# version that could not name a file stops the release.
versionOf() {
  v=$("$1" --version | sed -n 's/^VantorelRelay //p')
  case "$v" in
    "" | *[!A-Za-z0-9._+~-]*) echo "release: $1 --version gave no version fit for a file name: [$v]" >&2; return 1 ;;
  esac
  echo "$v"
}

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

# pack PROGRAM README VERSION DIR [MTIME]: the stripped program and the
# README, VERSION filled in, in the folder VantorelRelay-VERSION/ of
# DIR/VantorelRelay-VERSION-linux-x86_64.tar.gz, owned by root, in a fixed
# order and with one time stamp.
pack() {
  stage=$(mktemp -d)
  folder=VantorelRelay-$3
  mkdir -m 755 "$stage/$folder"
  strip -o "$stage/$folder/VantorelRelay" "$1"
  chmod 755 "$stage/$folder/VantorelRelay"
  checkNeeds "$stage/$folder/VantorelRelay"
  sed "s/@VERSION@/$3/g" "$2" > "$stage/$folder/README.md"
  chmod 644 "$stage/$folder/README.md"
  mkdir -p "$4"
  tar -C "$stage" --owner=0 --group=0 --numeric-owner --mtime="@${5:-0}" --sort=name -cf - "$folder" |
    gzip -n -9 > "$4/$folder-linux-x86_64.tar.gz"
  rm -rf "$stage"
}

if [ "${1:-}" = "--pack" ]; then
  [ $# -eq 3 ] || { echo "usage: $0 --pack PROGRAM DIR" >&2; exit 2; }
  version=$(versionOf "$2")
  pack "$2" "$root/release/README.md" "$version" "$3"
  (cd "$3" && sha256sum "VantorelRelay-$version-linux-x86_64.tar.gz" > "VantorelRelay-$version-SHA256SUMS")
  exit 0
fi
[ $# -eq 0 ] || { echo "usage: $0 | $0 --pack PROGRAM DIR" >&2; exit 2; }
[ -f "$root/release/README.md" ] || { echo "release: no release/README.md" >&2; exit 1; }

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
version=$(versionOf "$work/linux/VantorelRelay")
tarball=VantorelRelay-$version-linux-x86_64.tar.gz
pack "$work/linux/VantorelRelay" "$src/release/README.md" "$version" "$dist" "$stamp"
files=$tarball
echo "== $tarball: program $(tar -xzOf "$dist/$tarball" "VantorelRelay-$version/VantorelRelay" | wc -c) bytes"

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
  cp "$exe" "$dist/VantorelRelay-$version.exe"
  files="$files VantorelRelay-$version.exe"
else
  echo "== Windows program skipped: this commit has no scripts/build-windows.sh"
fi

sums=VantorelRelay-$version-SHA256SUMS
(cd "$dist" && sha256sum $files > "$sums")
echo "== dist/"
(cd "$dist" && ls -l && cat "$sums")
