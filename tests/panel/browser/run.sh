#!/bin/sh
# Runs the panel's browser tests: inside a new network namespace with only
# lo when this user may make one, on the host's loopback otherwise.
# Usage: run.sh NODE TEST_FILE...   Exits 77 (skipped) when Chromium or
# playwright-core is missing: scripts/deps-browser.sh installs both.
set -eu
node=$1
shift
dir=$(cd "$(dirname "$0")" && pwd)
if ! command -v chromium >/dev/null 2>&1 && ! command -v chromium-browser >/dev/null 2>&1; then
  echo "skipped: chromium is not installed (run scripts/deps-browser.sh)"
  exit 77
fi
if [ ! -d "$dir/node_modules/playwright-core" ]; then
  echo "skipped: playwright-core is not installed (run scripts/deps-browser.sh)"
  exit 77
fi
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && export PANEL_NETNS=1 && exec "$0" --test "$@"' "$node" "$@"
fi
exec "$node" --test "$@"
