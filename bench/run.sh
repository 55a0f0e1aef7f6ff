#!/bin/bash
# Builds relaybench and the relay (Release), then runs every workload
# against the relay, a direct connection, HAProxy in TCP mode and nginx's
# stream proxy, with the server under test on two CPUs and relaybench on
# the others. Runs are interleaved and repeated; the medians go to stdout
# as markdown and, with the raw result lines, to bench/results/.
#
# Everything runs inside a network namespace of its own (unshare -n) with
# only the loopback interface up, so the relay and the proxies are
# reachable on loopback only and nothing leaves the machine. HAProxy and
# nginx run from configurations written to a temporary folder; their
# system services are never started.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: bench/run.sh [options]
  --repeat N          runs of each workload and target (default 3)
  --quick             one short run of each, smaller sets (smoke test)
  --long              longer runs: bulk 20 s, 200000 round trips, games 60 s
  --workloads LIST    any of "bulk pingpong games pairing growth list fleet upgrade" (default all)
  --targets LIST      any of "relay direct haproxy nginx" (default all four);
                      pairing and list run against the relay only
  --bulk-seconds S    measured seconds of bulk (default 5)
  --rounds N          measured round trips of pingpong (default 20000)
  --game-sets LIST    games runs as GAMES:RATE, 4 pairs a game, RATE messages a
                      second per pair each way (default "500:20 2000:5 2000:20";
                      the relay takes at most 2000 games)
  --games N --rate R  one games run of N games at R/s instead of --game-sets
  --game-seconds S    measured seconds of games (default 10)
  --growth-games LIST games of the growth runs (default "25 250 1000 2000", that is
                      100 to 8000 pairs)
  --growth-msgs M     offered messages a second in all in each growth run, the same
                      at every size (default 40000)
  --growth-targets L  targets of growth (default "relay haproxy nginx")
  --growth-seconds S  measured seconds of each growth run (default 5)
  --pairing-games N   games of pairing, each from its own address (default 500)
  --pairing-flight N  joins in flight per game (default 2)
  --pairing-seconds S measured seconds of pairing (default 5)
  --list-games N      listed games of list (default 2000)
  --list-rounds N     LIST, status and metrics requests of list, each (default 300)
  --list-pipes N      idle players paired in each game of list (default 4)
  --upgrade-games N   upgrade: games (4 pairs each) at 5 messages a second (default 2000)
  --upgrades N        upgrade: upgrades in place of the relay while they run (default 5)
  --upgrade-seconds S upgrade: measured seconds (default 30)
  --server-cpus LIST  CPUs of the server under test (default: the first two allowed)
  --fleet-cpus LIST   fleet: the three relays' CPUs, as A:B:C (default: the first six
                      allowed in pairs, relay A on the server's CPUs)
  --front-cpus LIST   fleet: HAProxy's and Redis's CPUs (default: the next two allowed)
  --fleet-cases LIST  fleet: any of "pairing spread light pingpong bulk" (default all)
  --gen-cpus LIST     CPUs of relaybench (default: the other allowed ones)
  --build-dir DIR     build folder (default build-rel)
EOF
}

root=$(cd "$(dirname "$0")/.." && pwd)
repeat=3
workloads="bulk pingpong games pairing growth list fleet upgrade"
targets="relay direct haproxy nginx"
bulk_seconds=5
bulk_warmup=1
rounds=20000
game_sets="500:20 2000:5 2000:20"
games=""
rate=20
game_seconds=10
game_warmup=2
growth_games="25 250 1000 2000"
growth_msgs=40000
growth_targets="relay haproxy nginx"
growth_seconds=5
pairing_games=500
pairing_flight=2
pairing_seconds=5
list_games=2000
list_rounds=300
list_pipes=4
upgrade_games=2000
upgrades=5
upgrade_seconds=30
server_cpus=""
gen_cpus=""
fleet_cpus=""
front_cpus=""
fleet_cases="pairing spread light pingpong bulk"
build_dir="$root/build-rel"
args=("$@")
while [ $# -gt 0 ]; do
    case "$1" in
        --repeat) repeat=$2; shift ;;
        --quick) repeat=1; bulk_seconds=2; rounds=5000; game_seconds=3; game_warmup=1; game_sets="500:20 2000:5"
                 upgrades=3; upgrade_seconds=9
                 growth_games="25 250 2000"; growth_seconds=2; pairing_seconds=2; list_rounds=100 ;;
        --long) bulk_seconds=20; rounds=200000; game_seconds=60; game_warmup=5 ;;
        --workloads) workloads=$2; shift ;;
        --targets) targets=$2; shift ;;
        --bulk-seconds) bulk_seconds=$2; shift ;;
        --rounds) rounds=$2; shift ;;
        --games) games=$2; shift ;;
        --rate) rate=$2; shift ;;
        --game-sets) game_sets=$2; shift ;;
        --game-seconds) game_seconds=$2; shift ;;
        --growth-games) growth_games=$2; shift ;;
        --growth-msgs) growth_msgs=$2; shift ;;
        --growth-targets) growth_targets=$2; shift ;;
        --growth-seconds) growth_seconds=$2; shift ;;
        --pairing-games) pairing_games=$2; shift ;;
        --pairing-flight) pairing_flight=$2; shift ;;
        --pairing-seconds) pairing_seconds=$2; shift ;;
        --list-games) list_games=$2; shift ;;
        --list-rounds) list_rounds=$2; shift ;;
        --list-pipes) list_pipes=$2; shift ;;
        --upgrade-games) upgrade_games=$2; shift ;;
        --upgrades) upgrades=$2; shift ;;
        --upgrade-seconds) upgrade_seconds=$2; shift ;;
        --server-cpus) server_cpus=$2; shift ;;
        --gen-cpus) gen_cpus=$2; shift ;;
        --fleet-cpus) fleet_cpus=$2; shift ;;
        --front-cpus) front_cpus=$2; shift ;;
        --fleet-cases) fleet_cases=$2; shift ;;
        --build-dir) build_dir=$(realpath -m "$2"); shift ;;
        -h|--help) usage; exit 0 ;;
        *) echo "unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
    shift
done

[ -z "$games" ] || game_sets="$games:$rate"
relay_bin="$build_dir/VantorelRelay"
bench_bin="$build_dir/relaybench"

if [ -z "${RELAYBENCH_NETNS:-}" ]; then
    # Install and build while the machine's network is still in reach:
    # the build tools, HAProxy, nginx with its stream module and jq (their
    # services stay stopped).
    "$root/scripts/deps.sh" bench >&2
    [[ " $workloads " != *" fleet "* ]] || "$root/scripts/deps.sh" packages redis-server redis-tools >&2
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOREL_TESTS=OFF >/dev/null
    ninja -C "$build_dir" VantorelRelay relaybench >&2
    exec unshare -n env RELAYBENCH_NETNS=1 "$0" "${args[@]}"
fi

ip link set lo up
sysctl -qw net.core.somaxconn=65535 net.ipv4.tcp_max_syn_backlog=65535 net.ipv4.ip_local_port_range="1024 65000"
# No outgoing connection takes a listening port of the servers, which must
# be free at each start (the proxies' connections to the peer listener).
sysctl -qw net.ipv4.ip_local_reserved_ports="47700-47759"
# Each side holds up to about 18000 sockets with 2000 games.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
max_games=2000
for set in $game_sets $growth_games; do [ "${set%%:*}" -le "$max_games" ] || max_games=${set%%:*}; done
if [ "$(ulimit -n)" -lt $((max_games * 9 + 1000)) ]; then
    echo "warning: ulimit -n is $(ulimit -n); $max_games games need about $((max_games * 9 + 1000))" >&2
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
# The fleet: three relays of two CPUs each (A on the server's), HAProxy and
# Redis on two more; relaybench then keeps off all of them, for every
# workload alike.
servers_all=$server_cpus
if [[ " $workloads " == *" fleet "* ]]; then
    if [ ${#allowed[@]} -lt 9 ]; then echo "the fleet workload needs at least 9 CPUs, have ${#allowed[@]}" >&2; exit 1; fi
    [ -n "$fleet_cpus" ] || fleet_cpus="$server_cpus:${allowed[2]},${allowed[3]}:${allowed[4]},${allowed[5]}"
    [ -n "$front_cpus" ] || front_cpus="${allowed[6]},${allowed[7]}"
    servers_all="${fleet_cpus//:/,},$front_cpus"
fi
if [ -z "$gen_cpus" ]; then
    gen_cpus=$(printf '%s\n' "${allowed[@]}" | grep -vxF -f <(expand "$servers_all" | tr ' ' '\n') | paste -sd,)
fi
gen_threads=$(expand "$gen_cpus" | wc -w)
pairing_threads=$((gen_threads < 8 ? gen_threads : 8))
server_list=$(expand "$server_cpus" | tr ' ' ',')

relay_port=47700      # the relay's panel takes the next port
haproxy_port=47710
peer_port=47720
nginx_port=47730
fleet_port=47740      # relay N of the fleet: 47740 + 2N (its panel the next)
front_port=47748      # HAProxy in front of the fleet
redis_port=47750

stamp=$(date +%Y%m%d-%H%M%S)
out_dir="$root/bench/results"
mkdir -p "$out_dir"
raw="$out_dir/$stamp.jsonl"
table="$out_dir/$stamp.md"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: >"$raw"

server_pid=""
server_pids=""  # the server's processes whose CPU and memory count
stop_server() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=""
        server_pids=""
    fi
}
trap 'stop_server; stop_fleet; rm -rf "$work"' EXIT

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
    server_pids=$server_pid
    for _ in $(seq 100); do
        if grep -q "Relay listening on port" "$work/relay.log" && ss -Hltn "sport = :$((relay_port + 1))" | grep -q .; then
            return 0
        fi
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
    # Splice both ways always: HAProxy at its fastest (splice-auto
    # rarely engages).
    option splice-request
    option splice-response
    maxconn $conns
frontend relaybench
    bind 127.0.0.1:$haproxy_port
    default_backend peer
backend peer
    server peer 127.0.0.1:$peer_port
EOF
    taskset -c "$server_cpus" haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
    server_pid=$!
    server_pids=$server_pid
    if ! wait_listen "$haproxy_port"; then
        cat "$work/haproxy.log" >&2
        return 1
    fi
}

# nginx's stream proxy: a master and two workers, each worker taking its
# own share of the connections (reuseport); the module is loaded from the
# Debian package's path. The master's CPU and memory count with the
# workers'.
start_nginx() {
    local files
    files=$(ulimit -n)
    mkdir -p "$work/nginx"
    cat >"$work/nginx/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
daemon off;
master_process on;
worker_processes 2;
worker_rlimit_nofile $files;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events {
    worker_connections $((files - 100));
}
stream {
    server {
        listen 127.0.0.1:$nginx_port reuseport backlog=65535;
        proxy_pass 127.0.0.1:$peer_port;
        proxy_connect_timeout 5s;
        proxy_timeout 300s;
    }
}
EOF
    taskset -c "$server_cpus" nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" \
        >"$work/nginx/stdout.log" 2>&1 &
    server_pid=$!
    if ! wait_listen "$nginx_port"; then
        cat "$work/nginx/stdout.log" "$work/nginx/error.log" >&2
        return 1
    fi
    local workers=""
    for _ in $(seq 50); do
        workers=$(ps -o pid= --ppid "$server_pid" | tr -d ' ' | paste -sd,)
        [ "$(tr ',' '\n' <<<"$workers" | grep -c .)" -lt 2 ] || break
        sleep 0.1
    done
    server_pids="$server_pid,$workers"
}

# The fleet: Redis, three relays in server mode on it (relay N listens on
# fleet_port + 2N, reached by the others at 127.0.1.N+1) and HAProxy in
# front of them in TCP mode, round robin, telling each relay its client's
# address (PROXY v2).
start_fleet() {
    local cpus=(${fleet_cpus//:/ }) i port pids=""
    head -c 48 /dev/urandom | base64 >"$work/fleet.key"
    chmod 600 "$work/fleet.key"
    taskset -c "$front_cpus" redis-server --bind 127.0.1.10 --port "$redis_port" --save "" --appendonly no \
        --protected-mode no --daemonize no --dir "$work" >"$work/redis.log" 2>&1 &
    pids=$!
    wait_listen "$redis_port" || { cat "$work/redis.log" >&2; return 1; }
    local servers=""
    for i in 0 1 2; do
        port=$((fleet_port + 2 * i))
        taskset -c "${cpus[$i]}" "$relay_bin" --server "$port" --password-file="$work/password-$i" \
            --fleet="redis://127.0.1.10:$redis_port" --node-address="127.0.1.$((i + 1)):$port" \
            --fleet-key-file="$work/fleet.key" --proxy-from=127.0.0.1 >"$work/fleet-$i.log" 2>&1 &
        pids="$pids,$!"
        servers+="    server r$i 127.0.1.$((i + 1)):$port send-proxy-v2"$'\n'
    done
    local conns=$((($(ulimit -n) - 200) / 2))
    cat >"$work/front.cfg" <<EOF
global
    nbthread 2
    maxconn $conns
defaults
    mode tcp
    timeout connect 5s
    timeout client 300s
    timeout server 300s
    maxconn $conns
frontend fleet
    bind 127.0.0.1:$front_port
    default_backend relays
backend relays
    balance roundrobin
$servers
EOF
    taskset -c "$front_cpus" haproxy -db -f "$work/front.cfg" >"$work/front.log" 2>&1 &
    pids="$pids,$!"
    server_pid=$pids
    server_pids=$pids
    wait_listen "$front_port" || { cat "$work/front.log" >&2; return 1; }
    # Every relay registered, and each has fetched the others.
    for _ in $(seq 100); do
        [ "$(redis-cli -h 127.0.1.10 -p "$redis_port" scard vantorel:nodes 2>/dev/null)" = 3 ] && break
        sleep 0.1
    done
    sleep 2
}

stop_fleet() {
    local p
    for p in ${server_pid//,/ }; do kill "$p" 2>/dev/null || true; done
    for p in ${server_pid//,/ }; do wait "$p" 2>/dev/null || true; done
    server_pid=""
    server_pids=""
}

# The cases of a workload: its game sets, its growth sizes, or one case.
cases_of() {
    case "$1" in
        games) echo "$game_sets" ;;
        growth) echo "$growth_games" ;;
        fleet) echo "$fleet_cases" ;;
        *) echo "-" ;;
    esac
}

# The targets of a workload, in the order of --targets.
targets_of() {
    local t out=""
    case "$1" in
        pairing|list|upgrade) [[ " $targets " != *" relay "* ]] || out=relay ;;
        fleet) [[ " $targets " != *" relay "* ]] || out="relay fleet" ;;
        growth) for t in $targets; do [[ " $growth_targets " != *" $t "* ]] || out+=" $t"; done ;;
        *) out=$targets ;;
    esac
    echo $out
}

# relaybench's workload and options for one case.
bench_args() {
    local workload=$1 case=$2 g r
    case "$workload" in
        bulk) echo "bulk --seconds $bulk_seconds --warmup $bulk_warmup" ;;
        pingpong) echo "pingpong --rounds $rounds --warmup-rounds $((rounds / 20 + 100))" ;;
        games)
            g=${case%%:*} r=${case#*:}
            echo "games --games $g --rate $r --seconds $game_seconds --warmup $game_warmup --threads $gen_threads" ;;
        growth)
            # The same offered load at every size: each of the 4 g pairs
            # sends r messages a second each way and echoes as many.
            r=$(awk -v m="$growth_msgs" -v p="$((case * 4))" 'BEGIN { printf "%.4g", m / (p * 4) }')
            echo "games --games $case --rate $r --seconds $growth_seconds --warmup 1 --threads $gen_threads" ;;
        pairing)
            echo "pairing --games $pairing_games --players $pairing_flight --seconds $pairing_seconds --warmup 1 --threads $pairing_threads" ;;
        list) echo "list --games $list_games --pipes $list_pipes --rounds $list_rounds" ;;
        upgrade)
            echo "upgrade --games $upgrade_games --rate 5 --upgrades $upgrades --seconds $upgrade_seconds --warmup 2 --threads $gen_threads" ;;
        fleet)
            case "$case" in
                pairing|spread) bench_args pairing - ;;
                # One pairing at a time: what a pairing takes, not how many fit.
                light) echo "pairing --games 1 --players 1 --seconds $pairing_seconds --warmup 1 --threads 1" ;;
                pingpong) bench_args pingpong - ;;
                bulk) bench_args bulk - ;;
            esac ;;
    esac
}

# The name of a case in the result lines and the table ("set").
set_name() {
    case "$1" in
        games) echo "games $((${2%%:*} * 4)) pairs ${2#*:}/s" ;;
        growth) echo "growth $(($2 * 4)) pairs" ;;
        fleet) echo "fleet $2" ;;
        *) echo "$1" ;;
    esac
}

# One run of a workload case against a target; appends its result line.
run_one() {
    local workload=$1 case=$2 target=$3 rc=0 line
    local -a how
    case "$target" in
        relay) start_relay; how=(--mode relay --target "127.0.0.1:$relay_port") ;;
        # Through the fleet: many pairings through HAProxy, the others over
        # one hop: the host at relay A, the player at relay B.
        fleet) start_fleet
               # spread: the same pairings as a balancer without a cost of its
               # own would spread them, each connection to the next relay.
               case "$case" in
                   pairing) how=(--mode relay --target "127.0.0.1:$front_port") ;;
                   spread) how=(--mode relay --target "127.0.0.1:$fleet_port"
                                --spread "127.0.0.1:$fleet_port,127.0.0.1:$((fleet_port + 2)),127.0.0.1:$((fleet_port + 4))") ;;
                   *) how=(--mode relay --target "127.0.0.1:$fleet_port" --join-target "127.0.0.1:$((fleet_port + 2))") ;;
               esac ;;
        haproxy) start_haproxy; how=(--mode tcp --target "127.0.0.1:$haproxy_port" --peer-port "$peer_port") ;;
        nginx) start_nginx; how=(--mode tcp --target "127.0.0.1:$nginx_port" --peer-port "$peer_port") ;;
        direct) how=(--mode tcp --target "127.0.0.1:$peer_port" --peer-port "$peer_port") ;;
    esac
    if [ "$target" = fleet ]; then how+=(--server-pid "$server_pids" --server-cpus "$(expand "$servers_all" | tr ' ' ',')")
    elif [ -n "$server_pids" ]; then how+=(--server-pid "$server_pids" --server-cpus "$server_list"); fi
    # shellcheck disable=SC2046
    line=$(taskset -c "$gen_cpus" "$bench_bin" $(bench_args "$workload" "$case") "${how[@]}" --label "$target" \
        2>>"$work/bench.err") || rc=$?
    if [ -n "$line" ] && ! jq -e . >/dev/null 2>&1 <<<"$line"; then line=""; fi
    if [ "$target" = relay ] && [ -n "$line" ] && { [ "$workload" = games ] || [ "$workload" = growth ]; }; then
        # Relay log lines that mean a player did not get through.
        local refused
        refused=$(grep -c -E "couldn't reach|no such game" "$work/relay.log" || true)
        line=$(jq -c --argjson n "$refused" '. + {relay_join_failures: $n}' <<<"$line")
    fi
    if [ "$workload" = upgrade ]; then
        # The relay in charge at the end is the last successor, and the
        # successors' own lines say when each served again and how long it
        # paused.
        local now
        now=$(jq -r '.server_pid_now // empty' <<<"$line" 2>/dev/null || true)
        [ -z "$now" ] || [ "$now" = "$server_pid" ] || kill "$now" 2>/dev/null || true
        [ -n "$line" ] && line=$(jq -c --arg after "$(sed -n 's/.*(\([0-9]*\) ms after the request.*/\1/p' "$work/relay.log" | paste -sd' ')" \
            --arg paused "$(sed -n 's/.*connections paused \([0-9]*\) ms.*/\1/p' "$work/relay.log" | paste -sd' ')" \
            '. + {relay_served_after_ms: $after, relay_paused_ms: $paused}' <<<"$line")
    fi
    if [ "$target" = fleet ]; then stop_fleet; else stop_server; fi
    if [ -z "$line" ]; then line="{\"workload\":\"$workload\",\"label\":\"$target\",\"rc\":$rc}"; fi
    line=$(jq -c --arg set "$(set_name "$workload" "$case")" --arg w "$workload" '. + {set: $set, workload: $w}' <<<"$line")
    echo "$line" >>"$raw"
    echo "  $(set_name "$workload" "$case")/$target: $line" >&2
    sleep 1  # let the closed sockets settle before the next server starts
}

echo "server CPUs $server_cpus, relaybench CPUs $gen_cpus; $repeat run(s) of: $workloads; against: $targets" >&2
[ -z "$fleet_cpus" ] || echo "fleet: relays on CPUs ${fleet_cpus//:/ and }, HAProxy and Redis on $front_cpus" >&2
start_s=$SECONDS
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
for r in $(seq "$repeat"); do
    echo "run $r of $repeat" >&2
    for w in $workloads; do
        tlist=($(targets_of "$w"))
        n=${#tlist[@]}
        [ "$n" -gt 0 ] || continue
        for c in $(cases_of "$w"); do
            # Rotate the order of the targets from one run to the next.
            for i in $(seq 0 $((n - 1))); do
                run_one "$w" "$c" "${tlist[$(((i + r - 1) % n))]}"
            done
        done
    done
done
echo "measured in $(((SECONDS - start_s) / 60)) min $(((SECONDS - start_s) % 60)) s" >&2

{
    echo "# relaybench $stamp"
    echo
    echo "Commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown); $(nproc --all) CPUs ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')); server on CPUs $server_cpus, relaybench on $gen_cpus; medians of $repeat run(s)."
    echo "bulk: ${bulk_seconds} s one way through one pair; pingpong: $rounds round trips of 64 bytes; games: 4 pairs a game, 100-byte messages at the given rate per pair each way, echoed, ${game_seconds} s measured;"
    echo "growth: $growth_msgs offered messages a second in all at every size, ${growth_seconds} s; pairing: $pairing_games games x $pairing_flight joins in flight, ${pairing_seconds} s; list: $list_games listed games with $list_pipes idle players each, $list_rounds requests of each kind, one at a time (scrapes 110 ms apart, the relay's idle CPU taken off)."
    [ -z "$fleet_cpus" ] || echo "fleet: three relays on CPUs ${fleet_cpus//:/, } and HAProxy (round robin, PROXY v2) with Redis on $front_cpus; pairing: through HAProxy; spread: each connection straight to the next relay; light: one pairing at a time, the player at relay B for a game at A; pingpong and bulk: one pair, the player at B, the host at A (one hop). The relay rows are one relay alone on $server_cpus."
    echo "Load average $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end: anything else on the server's CPUs skews its figures."
    echo
    python3 "$root/bench/table.py" "$raw"
} | tee "$table"
echo "results: $table and $raw" >&2
said=$(grep -v -E "^(bulk|pingpong|games|pairing|list|upgrade) " "$work/bench.err" || true)
if [ -n "$said" ]; then printf 'relaybench said:\n%s\n' "$said" >&2; fi
