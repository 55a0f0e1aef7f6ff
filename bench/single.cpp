// The single-pair workloads: one-way bulk throughput and 64-byte
// ping-pong round trips. Both ends use blocking sockets on threads of
// their own, the cheapest way to drive a single connection.
#include "bench.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace bench {
namespace {
// Measures one connection from makePair in two ways: runBulk counts the bytes that reach the peer
// in a timed window, and runPingPong times round trips echoed by the peer. Both warm up first and
// take CPU samples around the measured part. To finish, the client's sending side is shut down,
// the peer's thread runs out and is joined, and only then does closePair release the sockets.
constexpr std::size_t bulkWrite = 64 * 1024;
constexpr std::size_t bulkRead = 256 * 1024;

void sleepFor(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }
}  // namespace

int runBulk(const options& o, report& r) {
    pair p;
    std::string err;
    if (!makePair(o, p, err)) {
        std::fprintf(stderr, "bulk: %s\n", err.c_str());
        return 1;
    }
    std::atomic<bool> stop{false};
    // Counted at the receiving end, so data still held in buffers along the way does not raise the
    // throughput.
    std::atomic<std::uint64_t> received{0};
    std::thread sender([&] {
        std::vector<char> buf(bulkWrite, 'x');
        while (!stop.load(std::memory_order_relaxed))
            if (!writeAll(p.client, buf.data(), buf.size())) break;
        ::shutdown(p.client, SHUT_WR);
    });
    std::thread sink([&] {
        std::vector<char> buf(bulkRead);
        for (;;) {
            ssize_t n = ::recv(p.peer, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            received.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        }
    });

    sleepFor(o.warmup);
    // Bytes, server and own CPU are read in the same order at both ends of the window, with the
    // clock last, so the time the sampling takes shifts both ends alike.
    auto b0 = received.load();
    auto c0 = sampleServer(o);
    double g0 = selfCpu();
    auto t0 = clock::now();
    sleepFor(o.seconds);
    auto b1 = received.load();
    auto c1 = sampleServer(o);
    double g1 = selfCpu();
    double dt = since(t0);
    // Set after the last sample, so that winding down stays out of the figures. The sender looks
    // at it between writes, and a blocked write ends at its send deadline.
    stop = true;
    sender.join();
    // The sink ends at the end of the stream, or at its read deadline.
    sink.join();

    // 500,000,000 bytes in 2 s make 500 here and 250.0 for mb_per_s.
    double mb = static_cast<double>(b1 - b0) / 1e6;
    r.put("mb_per_s", mb / dt, 1);
    r.put("seconds", dt, 2);
    r.putInt("bytes", static_cast<long long>(b1 - b0));
    putServer(r, o, c0, c1, dt, mb, "mb");
    // 100 means one CPU fully busy, so several threads together can go above it.
    r.put("gen_cpu_pct", 100 * (g1 - g0) / dt, 1);
    std::fprintf(stderr, "bulk %s: %.1f MB/s\n", o.label.c_str(), mb / dt);
    closePair(p);
    return 0;
}

int runPingPong(const options& o, report& r) {
    pair p;
    std::string err;
    if (!makePair(o, p, err)) {
        std::fprintf(stderr, "pingpong: %s\n", err.c_str());
        return 1;
    }
    auto size = static_cast<std::size_t>(o.size);
    std::thread echo([&] {
        std::vector<char> buf(size);
        // Sends a message back only when all of its bytes are in, so a round trip covers the full
        // size both ways.
        while (readAll(p.peer, buf.data(), size) && writeAll(p.peer, buf.data(), size)) {
        }
    });

    histogram h;
    std::vector<char> msg(size, 'p'), back(size);
    int failed = 0;
    serverSample c0;
    double g0 = 0;
    clock::time_point t0;
    for (int i = 0; i < o.warmupRounds + o.rounds; ++i) {
        // With 100 warm-up rounds and 1000 measured ones, the samples are taken just before round
        // 100, and rounds 100 to 1099 enter the histogram.
        if (i == o.warmupRounds) {
            c0 = sampleServer(o);
            g0 = selfCpu();
            t0 = clock::now();
        }
        auto s = clock::now();
        if (!writeAll(p.client, msg.data(), size) || !readAll(p.client, back.data(), size)) {
            failed = 1;
            break;
        }
        if (i >= o.warmupRounds)
            h.add(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - s).count()));
    }
    auto c1 = sampleServer(o);
    double g1 = selfCpu();
    double dt = since(t0);
    ::shutdown(p.client, SHUT_WR);
    // The shutdown makes the echo's readAll see the end of the stream; p must stay open until this
    // join, as the thread still uses it.
    echo.join();

    r.putInt("rounds", static_cast<long long>(h.count()));
    r.put("p50_us", static_cast<double>(h.quantile(0.50)) / 1e3, 1);
    r.put("p99_us", static_cast<double>(h.quantile(0.99)) / 1e3, 1);
    r.put("mean_us", h.mean() / 1e3, 1);
    r.put("max_us", static_cast<double>(h.max()) / 1e3, 1);
    r.putInt("failed", failed);
    putServer(r, o, c0, c1, dt, static_cast<double>(h.count()), "rt");
    r.put("gen_cpu_pct", 100 * (g1 - g0) / dt, 1);
    std::fprintf(stderr, "pingpong %s: p50 %.1f us, p99 %.1f us over %llu round trips\n", o.label.c_str(),
                 static_cast<double>(h.quantile(0.5)) / 1e3, static_cast<double>(h.quantile(0.99)) / 1e3,
                 static_cast<unsigned long long>(h.count()));
    closePair(p);
    return failed;
}
}  // namespace bench
