#!/bin/sh
# Installs what the server-mode tests use beyond scripts/deps.sh: openssl's
# s_client and x509 for the HTTPS checks, setpriv (util-linux) for the
# installer's refusal without superuser rights, and systemd for
# systemd-analyze verify on the unit file. Does nothing when all are there.
set -eu
missing=""
for p in openssl util-linux systemd; do
  st=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$st" = "installed" ] || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
