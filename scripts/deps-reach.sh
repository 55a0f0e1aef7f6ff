#!/bin/sh
# Installs the Debian packages of the reachability tests (router daemon,
# firewall, STUN server) when they are missing. Their services are never
# started by the install: the tests start them inside network namespaces.
set -eu
pkgs="iproute2 nftables miniupnpd stun-server python3"
missing=""
for p in $pkgs; do
  st=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$st" = "installed" ] || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
[ "$(id -u)" -eq 0 ] || { echo "deps-reach: need root to install:$missing" >&2; exit 1; }
echo "Installing:$missing"
# The router daemon must not start on the host: say no to its question and
# keep services from starting during the install.
echo "miniupnpd miniupnpd/start_daemon boolean false" | debconf-set-selections
made_policy=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  made_policy=1
fi
rc=0
apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing || rc=$?
[ -n "$made_policy" ] && rm -f /usr/sbin/policy-rc.d
exit $rc
