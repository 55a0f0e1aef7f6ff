#!/bin/sh
# Installs what the panel's browser tests need: Debian's Chromium and a font
# for it, Node.js with npm, and playwright-core from the npm registry into
# tests/panel/browser/node_modules. Does nothing that is already there.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
missing=""
command -v chromium >/dev/null 2>&1 || missing="$missing chromium"
[ -e /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf ] || missing="$missing fonts-dejavu-core"
command -v node >/dev/null 2>&1 || missing="$missing nodejs"
command -v npm >/dev/null 2>&1 || missing="$missing npm"
if [ -n "$missing" ]; then
  echo "Installing:$missing"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
cd "$root/tests/panel/browser"
# The pinned version runs on Debian 12's Node.js 18; one left from another
# version is replaced.
want=$(sed -n 's/.*"playwright-core": "\(.*\)".*/\1/p' package.json)
have=$(sed -n 's/^  "version": "\(.*\)",$/\1/p' node_modules/playwright-core/package.json 2>/dev/null || true)
if [ "$have" != "$want" ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
