// Loopback sockets and the relay handshake as the game app speaks it:
// "VNTREL1 HOST" / "ROOM", "VNTREL1 JOIN" / "CONN", "VNTREL1 ACCEPT" / "OK".
#include "bench.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bench {
namespace {
// Opens IPv4 TCP sockets for the workloads and walks the relay's text handshake on them. makePair
// is the way in for a single connection: it either runs openGame and then joinGame, or listens on
// loopback and connects to the target. The handshake keeps its state in hostedGame, which holds
// the source address, the control socket, the room code and control bytes not yet used. On
// failure, sockets already stored in the caller's structures stay open, so closing them is up to
// the caller.
std::string sysErr(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// With these deadlines a silent peer makes a blocking recv or send fail, so readAll, writeAll and
// controlLine return false instead of hanging. On Linux the send timeout also bounds a connect
// made after it is set.
void setTimeouts(int fd) {
    timeval tv{ioTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The newline is joined on first so that both go to send together; with TCP_NODELAY, two writes
// could leave as two segments.
bool sendLine(int fd, const std::string& line) {
    std::string s = line + "\n";
    return writeAll(fd, s.data(), s.size());
}

// Next line on a control connection, which carries nothing but lines, so
// it may be read in chunks; "PING" lines are skipped.
bool controlLine(hostedGame& g, std::string& line) {
    for (;;) {
        auto lf = g.pending.find('\n');
        if (lf != std::string::npos) {
            line = g.pending.substr(0, lf);
            // Bytes after this line stay in pending for the next call, so two lines that arrive in
            // one recv are both delivered.
            g.pending.erase(0, lf + 1);
            while (!line.empty() && line.back() == '\r') line.pop_back();
            if (line == "PING") continue;
            return true;
        }
        // Reached only when pending holds no newline, so this bounds an unfinished line, not the
        // number of lines.
        if (g.pending.size() > 4096) return false;
        char buf[512];
        ssize_t n = ::recv(g.control, buf, sizeof buf, 0);
        if (n <= 0) return false;
        g.pending.append(buf, static_cast<std::size_t>(n));
    }
}
}  // namespace

// Splits at the last colon and takes dotted IPv4 only, since inet_pton resolves no names:
// "localhost:80" is refused. When the address part is bad, out has already been overwritten.
bool parseAddr(std::string_view hostPort, sockaddr_in& out) {
    auto colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string host(hostPort.substr(0, colon));
    // atoi gives 0 for an empty or non-numeric port, which the range check then rejects.
    int port = std::atoi(std::string(hostPort.substr(colon + 1)).c_str());
    if (port <= 0 || port > 65535) return false;
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<std::uint16_t>(port));
    return ::inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

std::string showAddr(const sockaddr_in& a) {
    char buf[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

sockaddr_in gameSource(int g) {
    // 250 games per /24 with the last byte 1..250, from 127.2.0.0 on.
    unsigned block = static_cast<unsigned>(g) / 250;
    unsigned host = static_cast<unsigned>(g) % 250 + 1;
    std::uint32_t ip = (127u << 24) | ((2u + block / 256) << 16) | ((block % 256) << 8) | host;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    return a;
}

// Turns off Nagle's algorithm, so a short message does not wait for the acknowledgement of an
// earlier one.
void setNoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Returns a connected blocking socket, or -1 with err filled and nothing left open. A null from
// leaves the source address to the kernel.
int connectFrom(const sockaddr_in& to, const sockaddr_in* from, std::string& err) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = sysErr("socket");
        return -1;
    }
    setTimeouts(fd);
    setNoDelay(fd);
    if (from) {
        // The port is picked at connect, so one source address can reach
        // several destinations without running out of ports.
        int one = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(from), sizeof *from) != 0) {
            // The message is built before close, which may overwrite errno.
            err = sysErr("bind");
            ::close(fd);
            return -1;
        }
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        err = sysErr("connect");
        ::close(fd);
        return -1;
    }
    return fd;
}

int listenOn(const sockaddr_in& at, std::string& err) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = sysErr("socket");
        return -1;
    }
    // Lets a new run bind the port while connections of an earlier one are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 65535) != 0) {
        err = sysErr("listen");
        ::close(fd);
        return -1;
    }
    return fd;
}

int acceptWithin(int listener, int timeoutMs) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return -1;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        setTimeouts(fd);
        setNoDelay(fd);
    }
    return fd;
}

void setNonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a write to a closed
// connection into an error instead of a SIGPIPE. On a non-blocking socket a full send buffer
// counts as failure, as EAGAIN is not retried.
bool writeAll(int fd, const void* p, std::size_t n) {
    auto* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool readAll(int fd, void* p, std::size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
        ssize_t r = ::recv(fd, c, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        c += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Reads a byte at a time so that nothing past the newline is taken: after "OK" the same socket
// carries the workload's raw bytes, which a larger read could swallow.
bool readLine(int fd, std::string& line, std::size_t limit) {
    line.clear();
    for (;;) {
        char c;
        ssize_t r = ::recv(fd, &c, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        if (c == '\n') break;
        // A line of exactly limit bytes still passes, because the newline is tested first.
        if (line.size() >= limit) return false;
        line.push_back(c);
    }
    while (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

bool openGame(const sockaddr_in& relay, const sockaddr_in& src, hostedGame& g, std::string& err, bool listed) {
    g.src = src;
    g.control = connectFrom(relay, &src, err);
    if (g.control < 0) return false;
    std::string line;
    if (!sendLine(g.control, listed ? "VNTREL1 HOST PUBLIC" : "VNTREL1 HOST") || !controlLine(g, line)) {
        err = "HOST: no reply";
        return false;
    }
    if (line.rfind("ROOM ", 0) != 0) {
        err = "HOST: got \"" + line + "\"";
        return false;
    }
    g.code = line.substr(5);
    return sendLine(g.control, "INFO name=relaybench\tplayers=1\tmax=5");
}

bool joinGame(const sockaddr_in& joinAt, const sockaddr_in& acceptAt, hostedGame& g, int& player, int& peer,
              std::string& err) {
    player = connectFrom(joinAt, &g.src, err);
    if (player < 0) return false;
    std::string line;
    if (!sendLine(player, "VNTREL1 JOIN " + g.code)) {
        err = "JOIN: write failed";
        return false;
    }
    if (!controlLine(g, line) || line.rfind("CONN ", 0) != 0) {
        err = "JOIN: host got \"" + line + "\" instead of CONN";
        if (readLine(player, line)) err += ", player got \"" + line + "\"";
        return false;
    }
    peer = connectFrom(acceptAt, &g.src, err);
    if (peer < 0) return false;
    if (!sendLine(peer, "VNTREL1 ACCEPT " + line.substr(5)) || !readLine(peer, line) || line != "OK") {
        err = "ACCEPT: got \"" + line + "\"";
        return false;
    }
    if (!readLine(player, line) || line != "OK") {
        err = "JOIN: player got \"" + line + "\"";
        return false;
    }
    return true;
}

bool makePair(const options& o, pair& p, std::string& err) {
    sockaddr_in src = gameSource(0);
    if (o.how == mode::relay) {
        if (!openGame(o.target, src, p.game, err)) return false;
        return joinGame(o.joinTarget, o.acceptTarget, p.game, p.client, p.peer, err);
    }
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(o.peerPort));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    p.listener = listenOn(at, err);
    if (p.listener < 0) return false;
    p.client = connectFrom(o.target, &src, err);
    if (p.client < 0) return false;
    p.peer = acceptWithin(p.listener, ioTimeoutSeconds * 1000);
    if (p.peer < 0) {
        err = "no connection reached the peer listener";
        return false;
    }
    return true;
}

void closePair(pair& p) {
    for (int fd : {p.client, p.peer, p.game.control, p.listener})
        if (fd >= 0) ::close(fd);
    p = pair{};
}
}  // namespace bench
