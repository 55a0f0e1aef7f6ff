#!/bin/sh
# What the release tests use beyond scripts/deps.sh test: debootstrap for the
# bare Debian 12 root, systemd-nspawn (systemd-container) to boot it, curl for
# the README's download lines, readelf and objdump (binutils), ps (procps).
exec "$(dirname "$0")/deps.sh" packages debootstrap systemd-container curl binutils procps python3
