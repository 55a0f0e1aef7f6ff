#!/bin/sh
# Builds the libraries the Windows program links against, for the mingw-w64
# target, from Debian's own source packages: OpenSSL 3.0 and RE2. Their
# versions are pinned below; the result is kept in a folder named after them,
# so a second run (or CI on the same machine) reuses it. Prints that folder.
#   scripts/windows-deps.sh             build or reuse; prints the folder
# VANTOREL_WINDOWS_DEPS_CACHE names the parent folder (default
# /var/cache/vantorel-windows-deps, or ~/.cache/vantorel-windows-deps for a
# user who may not write there).
set -eu

# The security suite's newest OpenSSL sometimes has only its orig tarball on
# the mirror; this is the newest version whose source package is complete.
openssl_version=3.0.20-1~deb12u2
re2_version=20220601+dfsg-1
# Bump when the way they are built changes.
recipe=1

triplet=x86_64-w64-mingw32
key="openssl-$openssl_version-re2-$re2_version-r$recipe"
cache=${VANTOREL_WINDOWS_DEPS_CACHE:-/var/cache/vantorel-windows-deps}
# A user who may not write there keeps the libraries in their own cache.
if [ -z "${VANTOREL_WINDOWS_DEPS_CACHE:-}" ] && [ ! -f "$cache/$key/.done" ] && [ "$(id -u)" -ne 0 ] &&
   ! { mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ]; }; then
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/vantorel-windows-deps
fi
out="$cache/$key"
if [ -f "$out/.done" ]; then
  echo "$out"
  exit 0
fi

say() { echo "$@" >&2; }
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4

work=$(mktemp -d)
# The libraries' own build output (and their own compilers' warnings) goes
# to a log, shown only when a step fails.
log=$work/build.log
trap 'rc=$?; [ $rc -eq 0 ] || { tail -n 40 "$log" >&2; echo "windows-deps: failed, see above" >&2; }; rm -rf "$work"' EXIT
cd "$work"

# apt-get source needs deb-src entries, which the machine's own lists may
# lack. A private copy of its sources, with deb-src instead of deb, and
# private package lists and cache leave the system's apt set-up as it is.
mkdir -p apt/parts apt/lists/partial apt/cache/archives/partial src
found=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed 's/^Types:.*/Types: deb-src/' "$f" > "apt/parts/$(basename "$f")"
  found=1
done
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list > apt/parts/sources.list
  [ -s apt/parts/sources.list ] && found=1
fi
[ -n "$found" ] || { say "no apt sources found"; exit 1; }
# One-line lists go to SourceList, deb822 files to SourceParts.
[ -f apt/parts/sources.list ] && mv apt/parts/sources.list apt/sources.list || : > apt/sources.list
aptopts="-o Dir::Etc::SourceList=$work/apt/sources.list -o Dir::Etc::SourceParts=$work/apt/parts
 -o Dir::State::Lists=$work/apt/lists -o Dir::Cache=$work/apt/cache -o APT::Sandbox::User=root"
say "== fetching the sources of openssl $openssl_version and re2 $re2_version"
# shellcheck disable=SC2086
apt-get $aptopts -qq update >>"$log" 2>&1
# shellcheck disable=SC2086
(cd src && apt-get $aptopts -qq source "openssl=$openssl_version" "re2=$re2_version") >>"$log" 2>&1

stage="$work/prefix"
mkdir -p "$stage"

say "== building OpenSSL for $triplet"
# no-autoload-config and no-module: on Windows the built-in OPENSSLDIR is a
# Unix path, which lands on a folder any user could create, so nothing may
# ever be loaded from it. no-engine for the same reason.
(
  cd src/openssl-*/
  ./Configure mingw64 --cross-compile-prefix=$triplet- --prefix="$stage" --libdir=lib \
    no-shared no-module no-engine no-autoload-config no-tests
  make -j"$jobs" build_libs
  make install_dev
) >>"$log" 2>&1

say "== building RE2 for $triplet"
# Debian's source leaves out the generated Unicode tables; they are made
# again from the system's Unicode data.
(
  cd src/re2-*/
  make -j"$jobs" REBUILD_TABLES=1 CXX=$triplet-g++-posix AR=$triplet-ar \
    CXXFLAGS="-O2 -std=c++17" obj/libre2.a
  mkdir -p "$stage/include/re2" "$stage/lib"
  cp re2/filtered_re2.h re2/re2.h re2/set.h re2/stringpiece.h "$stage/include/re2/"
  cp obj/libre2.a "$stage/lib/"
) >>"$log" 2>&1

mkdir -p "$cache"
rm -rf "$out.tmp"
cp -a "$stage" "$out.tmp"
touch "$out.tmp/.done"
rm -rf "$out"
mv "$out.tmp" "$out"
echo "$out"
