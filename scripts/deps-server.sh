#!/bin/sh
# What the server-mode tests use beyond scripts/deps.sh test: openssl's
# s_client and x509 for the HTTPS checks, setpriv (util-linux) for the
# installer's refusal without superuser rights, and systemd for
# systemd-analyze verify on the unit file.
exec "$(dirname "$0")/deps.sh" packages openssl util-linux systemd
