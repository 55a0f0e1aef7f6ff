#!/bin/sh
# Installs the Debian packages that building, testing and benchmarking need.
# Does nothing when they are all present. Usage: scripts/deps.sh [build|test|bench]
set -eu
what=${1:-build}
pkgs="cmake ninja-build g++ pkg-config openssl libssl-dev libgtest-dev libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libre2-dev"
case "$what" in
  build) ;;
  test) pkgs="$pkgs iproute2 util-linux python3 ca-certificates" ;;
  bench) pkgs="$pkgs iproute2 util-linux haproxy" ;;
  *) echo "usage: $0 [build|test|bench]" >&2; exit 2 ;;
esac
missing=""
for p in $pkgs; do
  st=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$st" = "installed" ] || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
