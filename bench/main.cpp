// relaybench: a load generator that speaks the relay's wire protocol (or
// plain TCP, for a forwarder or a direct connection) and prints one JSON
// result line on stdout.
#include "bench.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace {
const char usage[] =
    "usage: relaybench bulk|pingpong|games|pairing|list|upgrade --target IP:PORT [options]\n"
    "  --mode relay|tcp     relay: HOST/JOIN/ACCEPT handshake (default); tcp: plain connections\n"
    "  --peer-port P        tcp mode: relaybench's own peer listener on 127.0.0.1:P\n"
    "  --join-target IP:PORT    relay mode: where players join (default: the target)\n"
    "  --accept-target IP:PORT  relay mode: where hosts open their data connections (default: the target)\n"
    "  --spread IP:PORT,...     pairing: every connection goes to the next of these relays in turn\n"
    "  --panel-port P       list: the relay's panel on 127.0.0.1:P (default: the target's port + 1)\n"
    "  --server-pid PID     server process to read CPU and peak RSS from (repeat or comma list)\n"
    "  --server-cpus LIST   comma list of the server's CPUs, whose total busy time is read from /proc/stat\n"
    "  --label TEXT         copied into the result line\n"
    "  --threads N          games: worker threads (default 8)\n"
    "  --seconds S          bulk, games: measured time (default 5)\n"
    "  --warmup S           bulk, games: unmeasured time first (default 1)\n"
    "  --drain S            games: longest wait for outstanding echoes (default 5)\n"
    "  --rounds N           pingpong: measured round trips (default 20000); list: requests of each kind\n"
    "  --warmup-rounds N    pingpong: unmeasured round trips first (default 1000)\n"
    "  --size B             pingpong: message bytes (default 64)\n"
    "  --games N            games, pairing, list: games (default 2000)\n"
    "  --players N          games: pairs per game (default 4); pairing: joins in flight per game\n"
    "  --pipes N            list: idle players paired in each game (default 0)\n"
    "  --rate R             games: messages a second per pair, each way (default 20)\n"
    "  --upgrades N         upgrade: the games workload while the relay (the first --server-pid) upgrades in\n"
    "                       place N times (default 5), the round trips inside the handovers against the others\n";

// Ends the process with status 2, so callers need no error path of their own after it.
[[noreturn]] void bad(const std::string& why) {
    std::fprintf(stderr, "relaybench: %s\n%s", why.c_str(), usage);
    std::exit(2);
}

// Text left over after the number is refused, so 5s is an error and not 5. Both bounds are
// themselves allowed, and what names the option in the message.
double number(const char* s, double lo, double hi, const char* what) {
    char* end = nullptr;
    double v = std::strtod(s, &end);
    if (!end || *end || v < lo || v > hi) bad(std::string("bad value for ") + what + ": " + s);
    return v;
}

bench::options parse(int argc, char** argv) {
    bench::options o;
    if (argc < 2) bad("no workload");
    o.workload = argv[1];
    if (o.workload != "bulk" && o.workload != "pingpong" && o.workload != "games" && o.workload != "pairing" &&
        o.workload != "list" && o.workload != "upgrade")
        bad("unknown workload " + o.workload);
    bool haveTarget = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) bad("missing value after " + a);
        const char* v = argv[++i];
        if (a == "--target") {
            if (!bench::parseAddr(v, o.target)) bad(std::string("bad address ") + v);
            haveTarget = true;
        } else if (a == "--join-target" || a == "--accept-target") {
            if (!bench::parseAddr(v, a == "--join-target" ? o.joinTarget : o.acceptTarget)) bad(std::string("bad address ") + v);
        } else if (a == "--spread") {
            std::stringstream ss(v);
            std::string one;
            while (std::getline(ss, one, ',')) {
                sockaddr_in at{};
                if (!bench::parseAddr(one, at)) bad("bad address " + one);
                o.spread.push_back(at);
            }
        } else if (a == "--mode") {
            std::string m = v;
            if (m != "relay" && m != "tcp") bad("unknown mode " + m);
            o.how = m == "relay" ? bench::mode::relay : bench::mode::tcp;
        } else if (a == "--peer-port") {
            o.peerPort = static_cast<int>(number(v, 1, 65535, "--peer-port"));
        } else if (a == "--panel-port") {
            o.panelPort = static_cast<int>(number(v, 1, 65535, "--panel-port"));
        } else if (a == "--server-pid") {
            std::stringstream ss(v);
            std::string pid;
            while (std::getline(ss, pid, ','))
                if (!pid.empty()) o.serverPids.push_back(static_cast<int>(number(pid.c_str(), 1, 1e9, "--server-pid")));
        } else if (a == "--server-cpus") {
            std::stringstream ss(v);
            std::string cpu;
            while (std::getline(ss, cpu, ','))
                if (!cpu.empty()) o.serverCpus.push_back(static_cast<int>(number(cpu.c_str(), 0, 4095, "--server-cpus")));
        } else if (a == "--label") {
            o.label = v;
        } else if (a == "--threads") {
            o.threads = static_cast<int>(number(v, 1, 256, "--threads"));
        } else if (a == "--seconds") {
            o.seconds = number(v, 0.1, 3600, "--seconds");
        } else if (a == "--warmup") {
            o.warmup = number(v, 0, 600, "--warmup");
        } else if (a == "--drain") {
            o.drain = number(v, 0, 600, "--drain");
        } else if (a == "--rounds") {
            o.rounds = static_cast<int>(number(v, 1, 1e8, "--rounds"));
        } else if (a == "--warmup-rounds") {
            o.warmupRounds = static_cast<int>(number(v, 0, 1e8, "--warmup-rounds"));
        } else if (a == "--size") {
            o.size = static_cast<int>(number(v, 1, 1 << 20, "--size"));
        } else if (a == "--games") {
            o.games = static_cast<int>(number(v, 1, 100000, "--games"));
        } else if (a == "--players") {
            o.players = static_cast<int>(number(v, 1, 64, "--players"));
        } else if (a == "--pipes") {
            o.pipes = static_cast<int>(number(v, 0, 64, "--pipes"));
        } else if (a == "--rate") {
            o.rate = number(v, 0.01, 1000, "--rate");
        } else if (a == "--upgrades") {
            o.upgrades = static_cast<int>(number(v, 1, 100, "--upgrades"));
        } else {
            bad("unknown option " + a);
        }
    }
    if (!haveTarget) bad("--target is required");
    if (o.how == bench::mode::tcp && o.peerPort == 0) bad("tcp mode needs --peer-port");
    if (o.panelPort == 0) o.panelPort = ntohs(o.target.sin_port) + 1;
    if (o.joinTarget.sin_family == 0) o.joinTarget = o.target;
    if (o.acceptTarget.sin_family == 0) o.acceptTarget = o.target;
    return o;
}

// Every run is bounded: setup, measuring and draining, plus a margin; a
// stuck run ends by SIGALRM instead of hanging the script.
unsigned timeLimit(const bench::options& o) {
    double t = 300 + o.warmup + o.seconds + o.drain;
    if (o.workload == "pingpong") t += (o.rounds + o.warmupRounds) * 0.01;
    if (o.workload == "list") t += o.rounds * (3 * 0.1 + 2 * 0.11) + o.games * o.pipes * 0.01;
    return static_cast<unsigned>(t);
}

// Raises the soft limit to the hard one, which needs no privilege. In relay mode a game holds two
// sockets per pair and one control connection, so the default 2000 games of 4 pairs need 18000
// descriptors. If a call fails, the old limit simply stays.
void raiseFileLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}
}  // namespace

int main(int argc, char** argv) {
    bench::options o = parse(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    ::alarm(timeLimit(o));
    raiseFileLimit();

    bench::report r;
    r.put("workload", o.workload);
    r.put("label", o.label);
    r.put("mode", o.how == bench::mode::relay ? "relay" : "tcp");
    int rc = 0;
    if (o.workload == "bulk") rc = bench::runBulk(o, r);
    else if (o.workload == "pingpong") rc = bench::runPingPong(o, r);
    else if (o.workload == "games") rc = bench::runGames(o, r);
    else if (o.workload == "upgrade") {
        if (o.upgrades == 0) o.upgrades = 5;
        if (o.serverPids.empty()) bad("upgrade needs --server-pid, the relay to upgrade");
        rc = bench::runGames(o, r);
    }
    else if (o.workload == "pairing") rc = bench::runPairing(o, r);
    else rc = bench::runList(o, r);
    r.putInt("rc", rc);
    std::printf("%s\n", r.json().c_str());
    return rc;
}
