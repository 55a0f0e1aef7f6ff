// Shared pieces of relaybench: options, loopback sockets, the relay's
// hosting and joining handshake, latency histograms and /proc readings.
// relaybench is a client of the relay's wire protocol only; it links
// nothing of the relay itself.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench {
using clock = std::chrono::steady_clock;

// How the pairs are made: through the relay's handshake, or as plain TCP
// connections that reach relaybench's own peer listener (straight or
// through a forwarder).
enum class mode { relay, tcp };

struct options {
    std::string workload;     // bulk, pingpong, games, pairing or list
    mode how = mode::relay;
    sockaddr_in target{};     // the relay, the forwarder, or the peer listener itself
    // Relay mode: where players join and hosts send ACCEPT (default: the
    // target), so that a pair can be made across two relays of a fleet.
    sockaddr_in joinTarget{}, acceptTarget{};
    // Pairing: the relays of a fleet that every connection goes to in turn,
    // as a load balancer would spread them (none: the targets above).
    std::vector<sockaddr_in> spread;
    int peerPort = 0;         // tcp mode: where relaybench's peer side listens
    int panelPort = 0;        // list: the relay's panel on 127.0.0.1 (default: target port + 1)
    std::string label;        // free text copied into the result line
    std::vector<int> serverPids;
    std::vector<int> serverCpus;  // CPUs the server is pinned to
    int threads = 8;
    double seconds = 5;       // measured time of bulk and games
    double warmup = 1;        // unmeasured time before it
    double drain = 5;         // games: longest wait for outstanding echoes
    int rounds = 20000;       // pingpong: measured round trips; list: requests of each kind
    int warmupRounds = 1000;
    int size = 64;            // pingpong message bytes
    int games = 2000;
    int players = 4;          // pairs per game; pairing: joins in flight per game
    int pipes = 0;            // list: idle players paired in each game
    double rate = 20;         // games: messages a second per pair, each way
    int upgrades = 0;         // upgrade: handovers of the relay (the first server pid) while the games run
};

// Per-syscall deadline of every blocking socket (setup and single pairs).
constexpr int ioTimeoutSeconds = 10;

bool parseAddr(std::string_view hostPort, sockaddr_in& out);
std::string showAddr(const sockaddr_in& a);
// A source address of its own for game g, inside 127.0.0.0/8, so that the
// relay's per-address connection limit never mixes games.
sockaddr_in gameSource(int g);

// Blocking TCP connection with no-delay and ioTimeoutSeconds deadlines,
// bound to from when given. Returns -1 and fills err on failure.
int connectFrom(const sockaddr_in& to, const sockaddr_in* from, std::string& err);
int listenOn(const sockaddr_in& at, std::string& err);
// Waits at most timeoutMs for a connection on a listener.
int acceptWithin(int listener, int timeoutMs);
void setNonblocking(int fd);
void setNoDelay(int fd);
bool writeAll(int fd, const void* p, std::size_t n);
bool readAll(int fd, void* p, std::size_t n);
// Reads one LF-terminated line a byte at a time, so nothing after it is
// taken from the socket; the LF and trailing CRs are dropped.
bool readLine(int fd, std::string& line, std::size_t limit = 512);

// One hosted game on the relay: its control connection and code.
struct hostedGame {
    int control = -1;
    std::string code;
    std::string pending;  // control bytes read past the last line
    sockaddr_in src{};
};
// listed asks for the public list (HOST PUBLIC).
bool openGame(const sockaddr_in& relay, const sockaddr_in& src, hostedGame& g, std::string& err, bool listed = false);
// Joins one player: gives the player's connection and the host's data
// connection, both past their "OK" line.
bool joinGame(const sockaddr_in& joinAt, const sockaddr_in& acceptAt, hostedGame& g, int& player, int& peer,
              std::string& err);

// One pair for the single-pair workloads, made the way opts says.
struct pair {
    int client = -1;
    int peer = -1;
    hostedGame game;  // relay mode only
    int listener = -1;  // tcp mode only
};
bool makePair(const options& o, pair& p, std::string& err);
void closePair(pair& p);

// Latency histogram in nanoseconds: exact below 2048 ns, then 1024
// buckets per power of two (under 0.1 % error).
class histogram {
public:
    histogram();
    void add(std::uint64_t ns);
    void merge(const histogram& h);
    std::uint64_t count() const { return n_; }
    std::uint64_t max() const { return max_; }
    double mean() const { return n_ ? sum_ / static_cast<double>(n_) : 0; }
    // Value at quantile q (0..1), in nanoseconds.
    std::uint64_t quantile(double q) const;

private:
    static std::size_t index(std::uint64_t v);
    static std::uint64_t lower(std::size_t i);
    std::vector<std::uint64_t> counts_;
    std::uint64_t n_ = 0, max_ = 0;
    double sum_ = 0;
};

// CPU seconds (user + system) of the given processes, from /proc/PID/stat;
// negative when none could be read.
double serverCpu(const std::vector<int>& pids);
// The same of one process; negative when it cannot be read.
double processCpu(int pid);
// Busy seconds (all but idle and iowait, so softirq work included) of the
// given CPUs, from /proc/stat; negative when none are given.
double cpusBusy(const std::vector<int>& cpus);
// Summed peak resident set (VmHWM) of the processes, in kB.
long serverPeakKB(const std::vector<int>& pids);
// Summed proportional set (Pss) of the processes now, in kB: pages shared
// among them (a master and its workers) are counted once in all.
long serverPssKB(const std::vector<int>& pids);
double selfCpu();
double since(clock::time_point t);

// A result line: key=value pairs written as one JSON object on stdout.
class report {
public:
    void put(const std::string& k, const std::string& v);
    void put(const std::string& k, double v, int decimals = 1);
    void putInt(const std::string& k, long long v);
    std::string json() const;

private:
    std::vector<std::pair<std::string, std::string>> kv_;
};
// Server readings over a measured interval of dt seconds that carried
// units (messages, MB, round trips) named by unit.
struct serverSample {
    double proc = -1, cpus = -1;
    long pss = -1;  // kB, at the time of the sample
    std::vector<double> each;  // CPU seconds of each server process
    double self = -1;          // relaybench's own CPU seconds
};
serverSample sampleServer(const options& o);
void putServer(report& r, const options& o, serverSample a, serverSample b, double dt, double units, const char* unit);

int runBulk(const options& o, report& r);
int runPingPong(const options& o, report& r);
int runGames(const options& o, report& r);
int runPairing(const options& o, report& r);
int runList(const options& o, report& r);
}  // namespace bench
