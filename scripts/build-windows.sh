#!/bin/sh
# Cross-builds the Windows program, build/windows/VantorelRelay.exe, with
# mingw-w64 on Debian: one statically linked file that imports only system
# DLLs. Installs the packages it needs and builds OpenSSL and RE2 for the
# target once (scripts/windows-deps.sh keeps them for later runs).
#   scripts/build-windows.sh            the program
#   scripts/build-windows.sh tests      the program and unit_tests.exe
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" packages cmake ninja-build make perl python3 python3-six unicode-data dpkg-dev xz-utils \
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libboost1.81-dev libgtest-dev
deps=$("$root/scripts/windows-deps.sh")

dir="$root/build/windows"
# -O2 rather than CMake's -O3 for Release: GCC 12 at -O3 warns falsely
# (-Wrestrict) on "text" + std::string.
tests=OFF
[ "${1:-}" = tests ] && tests=ON
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DVANTOREL_WINDOWS_DEPS="$deps" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DVANTOREL_TESTS=$tests -DVANTOREL_BENCH=OFF >/dev/null
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
cmake --build "$dir" -j "$jobs"

exe="$dir/VantorelRelay.exe"
# Asio's threads are POSIX threads in every file (cmake/windows.cmake): a
# Windows thread of Asio's in a program means files that disagree on its
# types.
built="$exe"
[ "$tests" = ON ] && built="$built $dir/tests/unit_tests.exe"
for f in $built; do
  if x86_64-w64-mingw32-nm -C "$f" | grep -q 'boost::asio::detail::win_thread'; then
    echo "$f holds Asio's Windows thread type beside its POSIX one" >&2
    exit 1
  fi
done
x86_64-w64-mingw32-strip "$exe"
# Only DLLs that every Windows has: nothing of the compiler's or of the
# libraries' own may be left to load at run time.
system="advapi32.dll bcrypt.dll crypt32.dll gdi32.dll kernel32.dll msvcrt.dll mswsock.dll ole32.dll shell32.dll user32.dll ws2_32.dll"
bad=""
for dll in $(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z'); do
  case " $system " in
    *" $dll "*) ;;
    *) bad="$bad $dll" ;;
  esac
done
if [ -n "$bad" ]; then
  echo "$exe imports DLLs that are not part of Windows:$bad" >&2
  exit 1
fi
echo "$exe"
