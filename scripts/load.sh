#!/bin/sh
# Builds the relay and runs the long forms of the load tests in tests/load/:
# floods of slow connections (about 2 minutes), churn (10 minutes), pipe
# integrity (about 3 minutes), the room limit (seconds) and the memory after a
# flood (about 2 minutes), each against the real binary inside a network
# namespace of its own. Prints their figures; exits non-zero when one fails.
# Usage: scripts/load.sh [flood|churn|integrity|capacity|memory|stall|splice|upgrade ...]   (default: the
# first five; stall checks the write limit of a pipe to a player that stopped
# reading, splice bulk and small messages in turn and resets mid-burst, upgrade
# ten upgrades in place under load on the desktop and in server mode)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" test
dir="$root/build/load"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOREL_TESTS=OFF -DVANTOREL_BENCH=OFF >/dev/null
cmake --build "$dir" --target VantorelRelay
failed=""
for t in ${*:-flood churn integrity capacity memory}; do
  case "$t" in
    flood|churn|integrity|capacity|memory|stall|splice|upgrade) ;;
    *) echo "unknown load test $t" >&2; exit 2 ;;
  esac
  echo "== $t (long form)"
  python3 "$root/tests/load/${t}_test.py" --long --relay "$dir/VantorelRelay" || failed="$failed $t"
  if [ "$t" = upgrade ]; then
    echo "== upgrade in server mode (long form)"
    python3 "$root/tests/load/upgrade_test.py" --long --server --relay "$dir/VantorelRelay" || failed="$failed upgrade-server"
  fi
done
if [ -n "$failed" ]; then
  echo "failed:$failed"
  exit 1
fi
