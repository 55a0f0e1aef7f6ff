#!/bin/sh
# The program needs at run time exactly OpenSSL (libssl.so.3, libcrypto.so.3)
# and the C library (libc.so.6, and the dynamic loader that the static C++
# runtime's unwinder asks for): Boost, RE2, libstdc++ and libgcc are inside.
# Usage: needs_test.sh PROGRAM
set -eu
got=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
echo "NEEDED: $got"
case "$got" in
  "ld-linux-x86-64.so.2 libc.so.6 libcrypto.so.3 libssl.so.3 " | "libc.so.6 libcrypto.so.3 libssl.so.3 ") ;;
  *) echo "FAIL: want only libssl.so.3, libcrypto.so.3 and the C library"; exit 1 ;;
esac
# No run path that could pull in a library from beside the program.
if readelf -d "$1" | grep -Eq '\((RPATH|RUNPATH)\)'; then
  echo "FAIL: the program carries a run path"
  exit 1
fi
# The newest C library symbol version it asks for is the one the README names.
newest=$(objdump -T "$1" | grep -o 'GLIBC_2\.[0-9]*' | sort -t. -k2 -n | tail -n 1)
echo "newest C library symbol: $newest"
[ "$newest" = "GLIBC_2.36" ] || { echo "FAIL: needs $newest; README.md says glibc 2.36"; exit 1; }
echo "ok"
