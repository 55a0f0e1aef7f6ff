#!/bin/sh
# The Debian packages of the reachability tests: router daemon, firewall,
# STUN server. Their services are never started by the install; the tests
# start them inside network namespaces.
set -eu
installed=$(dpkg-query -W -f='${db:Status-Status}' miniupnpd 2>/dev/null || true)
if [ "$installed" != installed ] && [ "$(id -u)" -eq 0 ] && command -v debconf-set-selections >/dev/null; then
  # The router daemon must not start on the host: say no to its question
  # before it is installed (only then: the answer takes debconf's lock,
  # which another install running at the same time may hold).
  echo "miniupnpd miniupnpd/start_daemon boolean false" | debconf-set-selections
fi
exec "$(dirname "$0")/deps.sh" packages iproute2 nftables miniupnpd stun-server python3 procps
