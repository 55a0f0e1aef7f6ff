#!/bin/sh
# The Debian packages of the fleet tests: the directory (Redis), the load
# balancer in front of the fleet (HAProxy), and what builds the namespaces.
# Their services are never started by the install; the tests start them
# inside network namespaces.
exec "$(dirname "$0")/deps.sh" packages iproute2 redis-server redis-tools haproxy python3 openssl
