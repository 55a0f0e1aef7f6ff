// Latency histogram, CPU and memory readings of the server under test from
// /proc, and the one-line JSON result.
#include "bench.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace bench {
namespace {
// Values under this get a bucket each. From here up, every power of two is split into 1024 equal
// buckets, so a bucket's width grows with the value and the relative error stays under 1/1024.
constexpr std::size_t exactBelow = 2048;
constexpr std::size_t subBuckets = 1024;
constexpr int maxShift = 40;
}  // namespace

// That makes 2048 + 40 * 1024 = 43008 counters, the same for each histogram, which is why index()
// needs no bounds check in add() and merge() can walk two histograms in step.
histogram::histogram() : counts_(exactBelow + maxShift * subBuckets, 0) {}

// Example: 5000 has its top bit at 12, so shift is 2, mant is 1250 and the bucket is 2048 + 1024 +
// 226 = 3298. The values 5000 to 5003 share it.
std::size_t histogram::index(std::uint64_t v) {
    if (v < exactBelow) return static_cast<std::size_t>(v);
    // __builtin_clzll is undefined for zero; the exact range above has already returned for it.
    int msb = 63 - __builtin_clzll(v);
    int shift = msb - 10;
    // Values of 2^51 and more all go to the last bucket, so no input can index past the end.
    if (shift > maxShift) return exactBelow + maxShift * subBuckets - 1;
    std::uint64_t mant = v >> shift;  // 1024..2047
    return exactBelow + static_cast<std::size_t>(shift - 1) * subBuckets + static_cast<std::size_t>(mant - subBuckets);
}

// Inverse of index(): the smallest value that falls in bucket i. For 3298, k is 1250, shift is 2
// and (226 + 1024) << 2 gives 5000 again.
std::uint64_t histogram::lower(std::size_t i) {
    if (i < exactBelow) return i;
    std::size_t k = i - exactBelow;
    int shift = static_cast<int>(k / subBuckets) + 1;
    return (static_cast<std::uint64_t>(k % subBuckets) + subBuckets) << shift;
}

void histogram::add(std::uint64_t ns) {
    ++counts_[index(ns)];
    ++n_;
    sum_ += static_cast<double>(ns);
    if (ns > max_) max_ = ns;
}

// Gives the same counts as adding both sets of samples to one histogram, so separately filled
// histograms can be joined before quantiles are read.
void histogram::merge(const histogram& h) {
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += h.counts_[i];
    n_ += h.n_;
    sum_ += h.sum_;
    if (h.max_ > max_) max_ = h.max_;
}

std::uint64_t histogram::quantile(double q) const {
    if (n_ == 0) return 0;
    auto want = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(n_)));
    // A rank of zero would be met by the first bucket even when it is empty.
    if (want == 0) want = 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        seen += counts_[i];
        if (seen >= want) return std::min(lower(i), max_);
    }
    // Reached when the rank exceeds the number of samples, as with q above 1.
    return max_;
}

// One unreadable process makes the whole result -1, so a partial sum is not mistaken for the
// total.
double serverCpu(const std::vector<int>& pids) {
    if (pids.empty()) return -1;
    double sum = 0;
    for (int pid : pids) {
        double c = processCpu(pid);
        if (c < 0) return -1;
        sum += c;
    }
    return sum;
}

// User plus system time in seconds since the process began, or -1 when its stat file can't be read
// or parsed.
double processCpu(int pid) {
    static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The command name may hold spaces; the fields after it do not.
        auto close = s.rfind(')');
        // A file that did not open reads as an empty string and ends here.
        if (close == std::string::npos) return -1;
        // Skips the parenthesis and the space after it, so the stream starts at field 3.
        std::istringstream rest(s.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        // Fields 3..13 come before utime (14) and stime (15).
        for (int i = 3; i <= 13 && rest >> field; ++i) {
        }
        if (!(rest >> utime >> stime)) return -1;
        return static_cast<double>(utime + stime) / tick;
    }
}

// Proportional set size divides shared pages among the processes that map them, so the sum does
// not count them twice. A process whose file can't be read adds 0.
long serverPssKB(const std::vector<int>& pids) {
    long sum = 0;
    for (int pid : pids) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("Pss:", 0) == 0) sum += std::atol(line.c_str() + 4);
    }
    return sum;
}

// Adds up each process's own peak. The peaks may lie at different moments, and shared pages count
// in every process that holds them.
long serverPeakKB(const std::vector<int>& pids) {
    long sum = 0;
    for (int pid : pids) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("VmHWM:", 0) == 0) sum += std::atol(line.c_str() + 6);
    }
    return sum;
}

double selfCpu() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

double since(clock::time_point t) { return std::chrono::duration<double>(clock::now() - t).count(); }

// Stores the value as finished JSON text: quotes and backslashes are escaped, control bytes
// dropped. The cast keeps UTF-8 bytes, which are negative where char is signed, from being dropped
// too.
void report::put(const std::string& k, const std::string& v) {
    std::string q = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') q += '\\';
        if (static_cast<unsigned char>(c) >= 0x20) q += c;
    }
    kv_.emplace_back(k, q + "\"");
}

void report::put(const std::string& k, double v, int decimals) {
    char buf[64];
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(v)) {
        kv_.emplace_back(k, "null");
        return;
    }
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    kv_.emplace_back(k, buf);
}

void report::putInt(const std::string& k, long long v) { kv_.emplace_back(k, std::to_string(v)); }

// Values are already JSON text and go out in the order they were put. Keys are written as given,
// so they must need no escaping.
std::string report::json() const {
    std::string s = "{";
    for (std::size_t i = 0; i < kv_.size(); ++i) s += (i ? ",\"" : "\"") + kv_[i].first + "\":" + kv_[i].second;
    return s + "}";
}

double cpusBusy(const std::vector<int>& cpus) {
    if (cpus.empty()) return -1;
    static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::ifstream f("/proc/stat");
    std::string line;
    double sum = 0;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string name;
        in >> name;
        // The size test skips the total line "cpu", whose empty number atoi would read as CPU 0.
        if (name.size() < 4 || name.rfind("cpu", 0) != 0) continue;
        int n = std::atoi(name.c_str() + 3);
        if (std::find(cpus.begin(), cpus.end(), n) == cpus.end()) continue;
        unsigned long long v[8] = {};
        for (auto& x : v) in >> x;  // user nice system idle iowait irq softirq steal
        // Idle and iowait, v[3] and v[4], are left out. Guest time needs no reading, since the
        // kernel already counts it in user.
        sum += static_cast<double>(v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) / tick;
    }
    return sum;
}

// The counters only mean something as the difference of two samples; -1 marks a reading that is
// not available.
serverSample sampleServer(const options& o) {
    serverSample s;
    s.proc = serverCpu(o.serverPids);
    s.cpus = cpusBusy(o.serverCpus);
    s.pss = o.serverPids.empty() ? -1 : serverPssKB(o.serverPids);
    for (int pid : o.serverPids) s.each.push_back(processCpu(pid));
    s.self = selfCpu();
    return s;
}

// Example: 0.5 s of CPU over dt = 2 s is 25 percent, and with 100000 units it is 5 us per unit. A
// group of fields is left out when either sample lacks its reading.
void putServer(report& r, const options& o, serverSample a, serverSample b, double dt, double units, const char* unit) {
    if (!o.serverPids.empty() && a.proc >= 0 && b.proc >= 0) {
        double c = b.proc - a.proc;
        r.put("server_cpu_s", c, 3);
        r.put("server_cpu_pct", 100 * c / dt, 1);
        r.put(std::string("server_cpu_us_per_") + unit, units > 0 ? c * 1e6 / units : 0.0, 3);
        r.putInt("server_peak_rss_kb", serverPeakKB(o.serverPids));
        if (o.serverPids.size() > 1 && a.each.size() == b.each.size()) {
            // Each process's share, in the order of --server-pid: which of
            // them (relays, balancer, directory) the work falls on.
            std::string each;
            for (std::size_t i = 0; i < a.each.size(); ++i) {
                char buf[32];
                // An unreadable process gets 0 rather than being skipped, so positions still match
                // the order of the pids.
                double us = units > 0 && a.each[i] >= 0 && b.each[i] >= 0 ? (b.each[i] - a.each[i]) * 1e6 / units : 0;
                std::snprintf(buf, sizeof buf, "%s%.1f", i ? "," : "", us);
                each += buf;
            }
            r.put(std::string("server_cpu_us_per_") + unit + "_each", each);
        }
        if (b.pss >= 0) r.putInt("server_pss_kb", b.pss);
    }
    if (a.cpus >= 0 && b.cpus >= 0) {
        // What the server's CPUs did in all, kernel work outside the
        // process (loopback softirq) included.
        double c = b.cpus - a.cpus;
        // A sum over CPUs: two fully busy ones give 200.
        r.put("server_cpus_busy_pct", 100 * c / dt, 1);
        r.put(std::string("server_cpus_us_per_") + unit, units > 0 ? c * 1e6 / units : 0.0, 3);
    }
    if (a.self >= 0 && b.self >= 0 && units > 0)
        r.put(std::string("gen_cpu_us_per_") + unit, (b.self - a.self) * 1e6 / units, 1);
}
}  // namespace bench
