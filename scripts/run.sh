#!/bin/sh
# Builds the relay and starts it; arguments go to the relay (default:
# desktop mode on port 47620).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" build
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOREL_TESTS=OFF -DVANTOREL_BENCH=OFF >/dev/null
cmake --build "$root/build/release" --target VantorelRelay
exec "$root/build/release/VantorelRelay" "$@"
