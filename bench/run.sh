#!/bin/bash
# Builds relaybench and the relay (Release), then runs every workload
# against the relay, a direct connection and HAProxy in TCP mode, with the
# server under test on two CPUs and relaybench on the others. Runs are
# interleaved and repeated; the medians go to stdout as markdown and, with
# the raw result lines, to bench/results/.
#
# Everything runs inside a network namespace of its own (unshare -n) with
# only the loopback interface up, so the relay and HAProxy are reachable on
# loopback only and nothing leaves the machine.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: bench/run.sh [options]
  --repeat N          runs of each workload and target (default 3)
  --quick             one short run of each (smoke test)
  --long              longer runs: bulk 20 s, 200000 round trips, games 60 s
  --workloads LIST    any of "bulk pingpong games" (default all three)
  --targets LIST      any of "relay direct haproxy" (default all three)
  --bulk-seconds S    measured seconds of bulk (default 5)
  --rounds N          measured round trips of pingpong (default 20000)
  --games N           games of 4 players (default 2000; the relay takes at most 2000)
  --rate R            messages a second per pair, each way (default 20)
  --game-seconds S    measured seconds of games (default 10)
  --server-cpus LIST  CPUs of the server under test (default: the first two allowed)
  --gen-cpus LIST     CPUs of relaybench (default: the other allowed ones)
  --build-dir DIR     build folder (default build-rel)
EOF
}

root=$(cd "$(dirname "$0")/.." && pwd)
repeat=3
workloads="bulk pingpong games"
targets="relay direct haproxy"
bulk_seconds=5
bulk_warmup=1
rounds=20000
games=2000
rate=20
game_seconds=10
game_warmup=2
server_cpus=""
gen_cpus=""
build_dir="$root/build-rel"
args=("$@")
while [ $# -gt 0 ]; do
    case "$1" in
        --repeat) repeat=$2; shift ;;
        --quick) repeat=1; bulk_seconds=2; rounds=5000; game_seconds=3; game_warmup=1; games=500 ;;
        --long) bulk_seconds=20; rounds=200000; game_seconds=60; game_warmup=5 ;;
        --workloads) workloads=$2; shift ;;
        --targets) targets=$2; shift ;;
        --bulk-seconds) bulk_seconds=$2; shift ;;
        --rounds) rounds=$2; shift ;;
        --games) games=$2; shift ;;
        --rate) rate=$2; shift ;;
        --game-seconds) game_seconds=$2; shift ;;
        --server-cpus) server_cpus=$2; shift ;;
        --gen-cpus) gen_cpus=$2; shift ;;
        --build-dir) build_dir=$(realpath -m "$2"); shift ;;
        -h|--help) usage; exit 0 ;;
        *) echo "unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
    shift
done

relay_bin="$build_dir/VantorelRelay"
bench_bin="$build_dir/relaybench"

if [ -z "${RELAYBENCH_NETNS:-}" ]; then
    # Build and install while the machine's network is still in reach.
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOREL_TESTS=OFF >/dev/null
    ninja -C "$build_dir" VantorelRelay relaybench >&2
    if [[ " $targets " == *" haproxy "* ]] && ! command -v haproxy >/dev/null; then
        apt-get install -y haproxy >&2
    fi
    exec unshare -n env RELAYBENCH_NETNS=1 "$0" "${args[@]}"
fi

ip link set lo up
sysctl -qw net.core.somaxconn=65535 net.ipv4.tcp_max_syn_backlog=65535 net.ipv4.ip_local_port_range="1024 65000"
# Each side holds up to about 18000 sockets with 2000 games.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((games * 9 + 1000)) ]; then
    echo "warning: ulimit -n is $(ulimit -n); $games games need about $((games * 9 + 1000))" >&2
fi

# CPU lists: the server under test gets two, relaybench the rest.
expand() {
    local out="" part
    for part in ${1//,/ }; do
        if [[ $part == *-* ]]; then out+=" $(seq -s ' ' "${part%-*}" "${part#*-}")"; else out+=" $part"; fi
    done
    echo $out
}
allowed=($(expand "$(taskset -pc $$ | sed 's/.*: //')"))
if [ ${#allowed[@]} -lt 3 ]; then echo "need at least 3 CPUs, have ${#allowed[@]}" >&2; exit 1; fi
[ -n "$server_cpus" ] || server_cpus="${allowed[0]},${allowed[1]}"
if [ -z "$gen_cpus" ]; then
    gen_cpus=$(printf '%s\n' "${allowed[@]}" | grep -vxF -f <(expand "$server_cpus" | tr ' ' '\n') | paste -sd,)
fi
gen_threads=$(expand "$gen_cpus" | wc -w)
server_list=$(expand "$server_cpus" | tr ' ' ',')

relay_port=47700      # the relay's panel takes the next port
haproxy_port=47710
peer_port=47720

stamp=$(date +%Y%m%d-%H%M%S)
out_dir="$root/bench/results"
mkdir -p "$out_dir"
raw="$out_dir/$stamp.jsonl"
table="$out_dir/$stamp.md"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: >"$raw"

server_pid=""
stop_server() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=""
    fi
}
trap 'stop_server; rm -rf "$work"' EXIT

# Waits up to 10 s for a TCP listener on 127.0.0.1:port.
wait_listen() {
    for _ in $(seq 100); do
        if ss -Hltn "sport = :$1" | grep -q .; then return 0; fi
        sleep 0.1
    done
    echo "nothing listens on port $1" >&2
    return 1
}

start_relay() {
    taskset -c "$server_cpus" "$relay_bin" --no-upnp --no-browser "$relay_port" >"$work/relay.log" 2>&1 &
    server_pid=$!
    for _ in $(seq 100); do
        if grep -q "Relay listening on port" "$work/relay.log"; then return 0; fi
        sleep 0.1
    done
    echo "the relay did not start:" >&2
    cat "$work/relay.log" >&2
    return 1
}

start_haproxy() {
    # As many connections as the descriptor limit allows: two descriptors
    # per connection (client and server side) and two per splice pipe.
    local pipes=1000
    local conns=$((($(ulimit -n) - 2 * pipes - 200) / 2))
    cat >"$work/haproxy.cfg" <<EOF
global
    nbthread 2
    maxconn $conns
    maxpipes $pipes
defaults
    mode tcp
    timeout connect 5s
    timeout client 300s
    timeout server 300s
    option splice-auto
    maxconn $conns
frontend relaybench
    bind 127.0.0.1:$haproxy_port
    default_backend peer
backend peer
    server peer 127.0.0.1:$peer_port
EOF
    taskset -c "$server_cpus" haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
    server_pid=$!
    if ! wait_listen "$haproxy_port"; then
        cat "$work/haproxy.log" >&2
        return 1
    fi
}

workload_args() {
    case "$1" in
        bulk) echo "--seconds $bulk_seconds --warmup $bulk_warmup" ;;
        pingpong) echo "--rounds $rounds --warmup-rounds $((rounds / 20 + 100))" ;;
        games) echo "--games $games --rate $rate --seconds $game_seconds --warmup $game_warmup --threads $gen_threads" ;;
    esac
}

# One run of a workload against a target; appends its result line.
run_one() {
    local workload=$1 target=$2 rc=0 line
    local -a how
    case "$target" in
        relay) start_relay; how=(--mode relay --target "127.0.0.1:$relay_port" --server-pid "$server_pid" --server-cpus "$server_list") ;;
        haproxy) start_haproxy; how=(--mode tcp --target "127.0.0.1:$haproxy_port" --peer-port "$peer_port" --server-pid "$server_pid" --server-cpus "$server_list") ;;
        direct) how=(--mode tcp --target "127.0.0.1:$peer_port" --peer-port "$peer_port") ;;
    esac
    # shellcheck disable=SC2046
    line=$(taskset -c "$gen_cpus" "$bench_bin" "$workload" "${how[@]}" --label "$target" $(workload_args "$workload") \
        2>>"$work/bench.err") || rc=$?
    if [ "$target" = relay ] && [ -n "$line" ]; then
        # Relay log lines that mean a player did not get through.
        local refused
        refused=$(grep -c -E "couldn't reach|no such game" "$work/relay.log" || true)
        line=$(jq -c --argjson n "$refused" '. + {relay_join_failures: $n}' <<<"$line")
    fi
    stop_server
    if [ -z "$line" ]; then line="{\"workload\":\"$workload\",\"label\":\"$target\",\"rc\":$rc}"; fi
    echo "$line" >>"$raw"
    echo "  $workload/$target: $line" >&2
    sleep 1  # let the closed sockets settle before the next server starts
}

echo "server CPUs $server_cpus, relaybench CPUs $gen_cpus; $repeat run(s) of: $workloads; against: $targets" >&2
tlist=($targets)
for r in $(seq "$repeat"); do
    echo "run $r of $repeat" >&2
    for w in $workloads; do
        # Rotate the order of the targets from one run to the next.
        n=${#tlist[@]}
        for i in $(seq 0 $((n - 1))); do
            run_one "$w" "${tlist[$(((i + r - 1) % n))]}"
        done
    done
done

{
    echo "# relaybench $stamp"
    echo
    echo "Commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown); $(nproc --all) CPUs ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')); server on CPUs $server_cpus, relaybench on $gen_cpus; medians of $repeat run(s)."
    echo "bulk: ${bulk_seconds} s one way through one pair; pingpong: $rounds round trips of 64 bytes; games: $games games x 4 pairs, 100-byte messages $rate/s per pair each way, echoed, ${game_seconds} s measured."
    echo
    python3 "$root/bench/table.py" "$raw"
} | tee "$table"
echo "results: $table and $raw" >&2
said=$(grep -v -E "^(bulk|pingpong|games) " "$work/bench.err" || true)
if [ -n "$said" ]; then printf 'relaybench said:\n%s\n' "$said" >&2; fi
