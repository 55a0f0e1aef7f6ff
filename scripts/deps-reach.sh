#!/bin/sh
# The Debian packages of the reachability tests: router daemon, firewall,
# STUN server. Their services are never started by the install; the tests
# start them inside network namespaces.
set -eu
if [ "$(id -u)" -eq 0 ] && command -v debconf-set-selections >/dev/null; then
  # The router daemon must not start on the host: say no to its question.
  echo "miniupnpd miniupnpd/start_daemon boolean false" | debconf-set-selections
fi
exec "$(dirname "$0")/deps.sh" packages iproute2 nftables miniupnpd stun-server python3 procps
