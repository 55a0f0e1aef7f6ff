#!/bin/sh
# Makes, once, a minimal Debian 12 root for the tests that meet the relay as
# an operator does: debootstrap minbase with OpenSSL, the CA certificates and
# systemd, and nothing the program is built with (no Boost, no RE2, no
# compiler). Fetched from the machine's configured Debian mirror and kept
# under a key made of everything that shapes it, so a rerun only prints the
# path. Tests never change the kept root: they lay a writable layer over it.
# Usage: scripts/debroot.sh          prints the root's path on success
# VANTOREL_DEBROOT_CACHE sets where roots are kept (default /var/tmp/vantorel-debroot).
set -eu
suite=bookworm
include=libssl3,ca-certificates,systemd,dbus

# The first Debian archive that apt is configured with (deb822 or one-line form).
mirror=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  mirror=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' "$f")
  [ -n "$mirror" ] && break
done
if [ -z "$mirror" ]; then
  mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { if ($i !~ /security/) { print $i; exit } ; break } }')
fi
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian

cache=${VANTOREL_DEBROOT_CACHE:-/var/tmp/vantorel-debroot}
key=$(printf '%s|%s|%s|minbase|1' "$suite" "$include" "$mirror" | sha256sum | cut -c1-16)
dir=$cache/$suite-$key
if [ -f "$dir/.made" ]; then
  echo "$dir"
  exit 0
fi
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ ! -f "$dir/.made" ]; then
  command -v debootstrap >/dev/null || "$(dirname "$0")/deps.sh" packages debootstrap >&2
  rm -rf "$dir.part"
  log=$cache/$suite-$key.log
  echo "Making a Debian 12 root from $mirror (once; kept in $dir)" >&2
  if ! debootstrap --variant=minbase --include="$include" "$suite" "$dir.part" "$mirror" >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    rm -rf "$dir.part"
    exit 1
  fi
  # No daemon of the root reaches out when it boots.
  rm -f "$dir.part/etc/systemd/system/timers.target.wants/"* 2>/dev/null || true
  apt_clean=$dir.part/var/cache/apt/archives
  rm -f "$apt_clean"/*.deb
  touch "$dir.part/.made"
  mv "$dir.part" "$dir"
fi
echo "$dir"
