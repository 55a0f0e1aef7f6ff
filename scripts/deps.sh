#!/bin/sh
# Installs the Debian packages that building, testing and benchmarking need.
# Does nothing when they are all present.
#   scripts/deps.sh [build|test|bench]      a group of packages
#   scripts/deps.sh packages NAME...        the named packages
# No service of an installed package is started on this machine: the tests
# start the daemons they need themselves, inside network namespaces.
set -eu
what=${1:-build}
pkgs="cmake ninja-build g++ pkg-config openssl libssl-dev libgtest-dev libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libre2-dev libhiredis-dev"
case "$what" in
  build) ;;
  test) pkgs="$pkgs iproute2 util-linux python3 ca-certificates" ;;
  bench) pkgs="$pkgs iproute2 util-linux jq haproxy nginx libnginx-mod-stream" ;;
  packages) shift; pkgs="$*" ;;
  *) echo "usage: $0 [build|test|bench] | packages NAME..." >&2; exit 2 ;;
esac
missing=""
for p in $pkgs; do
  st=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$st" = "installed" ] || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  exec sudo "$0" packages $missing
fi
echo "Installing:$missing"
made_policy=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  made_policy=1
fi
rc=0
{ apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing; } || rc=$?
[ -n "$made_policy" ] && rm -f /usr/sbin/policy-rc.d
exit $rc
