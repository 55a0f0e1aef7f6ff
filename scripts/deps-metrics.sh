#!/bin/sh
# What the metrics tests use: Debian's prometheus package, for promtool's
# check of the relay's metrics text and for a real Prometheus that the
# server-mode test starts itself (its system service is never started).
exec "$(dirname "$0")/deps.sh" packages prometheus
