// The list workload: with N listed games open (HOST PUBLIC and an INFO
// line each), and --pipes idle players paired in each, the round trip of
// the public list (a LIST connection from connect to its "END"), of the
// panel's status JSON (a GET of /api/status on the panel's loopback port,
// one connection a request) and of a scrape of its /metrics.
// Requests go one at a time, each LIST from a source address of its own so
// that no address meets the per-minute LIST limit.
#include "bench.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace bench {
namespace {
// Longest reply read; 2000 games make a status reply of about 400 kB.
constexpr std::size_t replyMax = 16 << 20;

// Source address of the i-th LIST request: 127.1.0.0/16, 250 a /24.
sockaddr_in listSource(int i) {
    auto block = static_cast<unsigned>(i) / 250;
    auto host = static_cast<unsigned>(i) % 250 + 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | ((block % 256) << 8) | host);
    return a;
}

// Sends the request and reads until the server closes the connection.
bool exchange(const sockaddr_in& to, const sockaddr_in* from, const std::string& request, std::string& reply,
              std::string& err) {
    reply.clear();
    int fd = connectFrom(to, from, err);
    if (fd < 0) return false;
    bool ok = writeAll(fd, request.data(), request.size());
    char buf[64 * 1024];
    while (ok) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            err = "read failed";
            ok = false;
        }
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
        if (reply.size() > replyMax) {
            err = "reply too long";
            ok = false;
        }
    }
    ::close(fd);
    return ok;
}

std::size_t countOf(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
    return n;
}

std::uint64_t elapsedNs(clock::time_point t) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - t).count());
}

// Runs `rounds` requests, gap apart; `check` says whether a reply is right.
// With a gap, the server's CPU while idle (its sweeps and pings) is
// measured first over as long and taken off.
template <class Check>
void measureRequests(const options& o, report& r, const char* name, Check check, const sockaddr_in& to,
                     const std::string& request, bool ownSource,
                     std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
    histogram h;
    int bad = 0;
    std::size_t bytes = 0;
    std::string reply, err, firstBad;
    double idle = 0;
    if (gap.count() > 0) {
        auto i0 = sampleServer(o);
        std::this_thread::sleep_for(gap * o.rounds);
        auto i1 = sampleServer(o);
        if (i0.proc >= 0 && i1.proc >= 0) idle = i1.proc - i0.proc;
    }
    auto c0 = sampleServer(o);
    auto t0 = clock::now();
    for (int i = 0; i < o.rounds; ++i) {
        sockaddr_in src = listSource(i);
        auto s = clock::now();
        bool ok = exchange(to, ownSource ? &src : nullptr, request, reply, err);
        auto ns = elapsedNs(s);
        if (!ok || !check(reply)) {
            ++bad;
            if (firstBad.empty()) firstBad = ok ? reply.substr(0, 80) : err;
            continue;
        }
        h.add(ns);
        bytes = reply.size();
        std::this_thread::sleep_for(gap);
    }
    double dt = since(t0);
    auto c1 = sampleServer(o);
    std::string n = name;
    r.put(n + "_p50_us", static_cast<double>(h.quantile(0.50)) / 1e3, 1);
    r.put(n + "_p99_us", static_cast<double>(h.quantile(0.99)) / 1e3, 1);
    r.put(n + "_max_us", static_cast<double>(h.max()) / 1e3, 1);
    r.putInt(n + "_ok", static_cast<long long>(h.count()));
    r.putInt(n + "_bad", bad);
    r.putInt(n + "_bytes", static_cast<long long>(bytes));
    if (!firstBad.empty()) r.put(n + "_first_bad", firstBad);
    if (c0.proc >= 0 && c1.proc >= 0 && h.count() > 0)
        r.put("server_cpu_us_per_" + n, (c1.proc - c0.proc - idle) * 1e6 / static_cast<double>(o.rounds), 1);
    if (gap.count() > 0) r.put("server_idle_cpu_us_per_" + n, idle * 1e6 / static_cast<double>(o.rounds), 1);
    std::fprintf(stderr, "list %s: %s p50 %.1f us, p99 %.1f us, %d bad, %.1f s\n", o.label.c_str(), name,
                 static_cast<double>(h.quantile(0.5)) / 1e3, static_cast<double>(h.quantile(0.99)) / 1e3, bad, dt);
}
}  // namespace

int runList(const options& o, report& r) {
    if (o.how != mode::relay) {
        std::fprintf(stderr, "list: needs --mode relay\n");
        return 2;
    }
    auto t0 = clock::now();
    std::vector<hostedGame> games;
    std::string err, firstError;
    int setupErrors = 0;
    for (int g = 0; g < o.games; ++g) {
        hostedGame game;
        if (!openGame(o.target, gameSource(g), game, err, true)) {
            ++setupErrors;
            if (firstError.empty()) firstError = "game " + std::to_string(g) + ": " + err;
            if (game.control >= 0) ::close(game.control);
            continue;
        }
        games.push_back(std::move(game));
    }
    // Idle players: pipes that the status and the metrics count.
    std::vector<int> pipeEnds;
    for (auto& game : games) {
        for (int p = 0; p < o.pipes; ++p) {
            int player = -1, peer = -1;
            if (!joinGame(o.target, o.target, game, player, peer, err)) {
                ++setupErrors;
                if (firstError.empty()) firstError = "join of " + game.code + ": " + err;
            }
            for (int fd : {player, peer})
                if (fd >= 0) pipeEnds.push_back(fd);
        }
    }
    double setupS = since(t0);
    std::fprintf(stderr, "list %s: %zu listed games and %zu pipes up in %.1f s\n", o.label.c_str(), games.size(),
                 pipeEnds.size() / 2, setupS);
    r.putInt("pipes", static_cast<long long>(pipeEnds.size() / 2));
    r.putInt("games", static_cast<long long>(games.size()));
    r.putInt("rounds", o.rounds);
    r.put("setup_s", setupS, 2);
    r.putInt("setup_errors", setupErrors);
    if (!firstError.empty()) r.put("first_setup_error", firstError);
    // The INFO lines are read by the relay after their games opened; give
    // the last of them a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // The list shows at most 200 games, then "END".
    auto listed = std::min<std::size_t>(games.size(), 200);
    auto listOk = [&](const std::string& s) {
        return countOf(s, "GAME ") == listed && s.size() >= 4 && s.compare(s.size() - 4, 4, "END\n") == 0;
    };
    measureRequests(o, r, "list", listOk, o.target, "VNTREL1 LIST\n", true);

    sockaddr_in panel{};
    panel.sin_family = AF_INET;
    panel.sin_port = htons(static_cast<std::uint16_t>(o.panelPort));
    panel.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string get =
        "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nUser-Agent: relaybench\r\n\r\n";
    // Every open game is one row with its "code".
    auto statusOk = [&](const std::string& s) {
        return s.rfind("HTTP/1.1 200", 0) == 0 && countOf(s, "\"code\":") == games.size();
    };
    measureRequests(o, r, "status", statusOk, panel, get, false);

    // At most 10 scrapes a second are served: they go 110 ms apart.
    const std::string scrape =
        "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nUser-Agent: relaybench\r\n\r\n";
    const std::string rooms = "vantorel_relay_rooms_open{listed=\"true\",region=\"none\"} " + std::to_string(games.size());
    auto metricsOk = [&](const std::string& s) {
        return s.rfind("HTTP/1.1 200", 0) == 0 && s.find(rooms + "\n") != std::string::npos;
    };
    measureRequests(o, r, "metrics", metricsOk, panel, scrape, false, std::chrono::milliseconds(110));

    for (int fd : pipeEnds) ::close(fd);
    for (auto& g : games) ::close(g.control);
    return setupErrors == 0 ? 0 : 1;
}
}  // namespace bench
