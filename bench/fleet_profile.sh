#!/bin/bash
# What one relay of a fleet does per pairing, counted rather than timed, so
# that two builds compare on a busy machine: its instructions (callgrind)
# and its system calls by kind (perf's syscall tracepoints). Three relays on
# one Redis, every connection sent straight to the next relay in turn (the
# fleet workload's "spread"), at a light, steady load; relay B is the one
# counted, as carrier and as holder. Runs inside a network namespace of its
# own on loopback.
#
#   bench/fleet_profile.sh [BUILD_DIR] [SECONDS] [RELAY]   (default build-rel, 6)
#
# Relay B runs on the first CPU allowed, the others and relaybench anywhere.
# RELAY is the relay binary to count (default BUILD_DIR's; relaybench is
# always BUILD_DIR's), so that a build of another commit compares with the
# same load.
# Prints instructions per pairing (all pairings of the fleet, of which B
# takes its share as every relay does), then system calls per pairing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-rel}")
seconds=${2:-6}
relay=$(realpath -m "${3:-$build/VantorelRelay}")
if [ -z "${FLEET_PROFILE_NETNS:-}" ]; then
    command -v valgrind >/dev/null && command -v perf >/dev/null || { echo "needs valgrind and perf" >&2; exit 1; }
    exec unshare -n env FLEET_PROFILE_NETNS=1 "$0" "$@"
fi
ip link set lo up
one_cpu=$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//')
work=$(mktemp -d)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
head -c 48 /dev/urandom | base64 >"$work/key"
chmod 600 "$work/key"
redis-server --bind 127.0.1.10 --port 47750 --save "" --appendonly no --protected-mode no --dir "$work" \
    >"$work/redis.log" 2>&1 &
pids+=($!)
sleep 0.5

# Starts relay i (0..2), relay 1 under the given wrapper; waits for its line.
start_relays() {
    local i port wrap
    for i in 0 1 2; do
        port=$((47740 + 2 * i))
        wrap=()
        # B on one CPU: one thread for its connections and one for its pipes,
        # so that its work comes in the same order each time.
        [ "$i" != 1 ] || wrap=(taskset -c "$one_cpu" "$@")
        "${wrap[@]}" "$relay" --server "$port" --password-file="$work/password-$i" \
            --fleet=redis://127.0.1.10:47750 --node-address="127.0.1.$((i + 1)):$port" \
            --fleet-key-file="$work/key" >"$work/relay-$i.log" 2>&1 &
        pids+=($!)
        echo $! >"$work/pid-$i"
    done
    for _ in $(seq 300); do
        [ "$(grep -l "Relay listening" "$work"/relay-*.log 2>/dev/null | wc -l)" = 3 ] && break
        sleep 0.1
    done
    sleep 3  # each has fetched the others
}
stop_relays() {
    local i p
    for i in 0 1 2; do
        p=$(cat "$work/pid-$i")
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    redis-cli -h 127.0.1.10 -p 47750 flushall >/dev/null
}
joined() { cat "$work"/relay-*.log | grep -c "a player joined" || true; }
# Three games (one at each relay, as the first connections go round), one join
# in flight each: few pairings at once, so that a pairing costs the same system
# calls each time, however busy the machine is.
load() {
    "$build/relaybench" pairing --games 3 --players 1 --seconds $((seconds + 4)) --warmup 0 --threads 1 --mode relay \
        --target 127.0.0.1:47740 --spread 127.0.0.1:47740,127.0.0.1:47742,127.0.0.1:47744 >/dev/null 2>&1 &
    bench=$!
}

# Instructions: those of the loaded seconds less those of as many idle
# seconds afterwards (the once-a-second directory work, which is no
# pairing's), over the pairings made meanwhile.
start_relays valgrind --tool=callgrind --fair-sched=yes --callgrind-out-file="$work/cg.out"
b=$(cat "$work/pid-1")
load
sleep 2
callgrind_control -z "$b" >/dev/null 2>&1
n0=$(joined)
sleep "$seconds"
callgrind_control -d "$b" >/dev/null 2>&1
n1=$(joined)
wait "$bench" || true
sleep 1
callgrind_control -z "$b" >/dev/null 2>&1
sleep "$seconds"
callgrind_control -d "$b" >/dev/null 2>&1
stop_relays
total() { callgrind_annotate "$1" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }'; }
busy=$(total "$work/cg.out.1") idle=$(total "$work/cg.out.2")
# FLEET_PROFILE_KEEP=DIR keeps the loaded seconds' profile for callgrind_annotate.
[ -z "${FLEET_PROFILE_KEEP:-}" ] || cp "$work/cg.out.1" "$FLEET_PROFILE_KEEP/callgrind.out"
echo "pairings counted: $((n1 - n0)); relay B instructions per pairing: $(((busy - idle) / (n1 - n0))) (idle seconds: $((idle / seconds)) a second)"

# System calls.
start_relays
b=$(cat "$work/pid-1")
load
sleep 2
n0=$(joined)
perf stat -x, -e 'syscalls:sys_enter_*' -p "$b" -o "$work/calls" -- sleep "$seconds" 2>/dev/null
n1=$(joined)
wait "$bench" || true
stop_relays
n=$((n1 - n0))
awk -F, -v n=$n '$1 + 0 > 0 { t += $1 } END { printf "pairings counted: %d; relay B system calls per pairing: %.2f\n", n, t / n }' "$work/calls"
awk -F, -v n=$n '$1 / n >= 0.01 { sub("syscalls:sys_enter_", "", $3); printf "  %-16s %6.2f\n", $3, $1 / n }' "$work/calls" | sort -k2 -nr
