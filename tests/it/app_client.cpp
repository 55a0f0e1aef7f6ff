// The test client's sockets: non-blocking, every wait bounded by poll.
#include "app_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace it {
namespace {
using clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait forever". Fractions are cut off,
// so with 0.4 ms left poll gets 0 and returns at once.
int remainingMs(clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// True means only that poll reported something, which can be an error or a hangup as well as the
// event asked for; the caller's next send or recv finds out which. An interrupted poll starts
// again with the time still left, so signals don't stretch the deadline.
bool waitFor(int fd, short events, clock::time_point end) {
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, remainingMs(end));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}
}  // namespace

app_client::app_client(const std::string& src, int port) {
    // An address with a colon is IPv6, and then the relay is reached on ::1.
    bool v6 = src.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Zeroed, so the port in from stays 0 and the kernel picks a free one at bind; only the source
    // address is fixed.
    sockaddr_storage from{}, to{};
    socklen_t len;
    if (v6) {
        auto& f = reinterpret_cast<sockaddr_in6&>(from);
        auto& t = reinterpret_cast<sockaddr_in6&>(to);
        f.sin6_family = t.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, src.c_str(), &f.sin6_addr);
        t.sin6_port = htons(static_cast<std::uint16_t>(port));
        t.sin6_addr = in6addr_loopback;
        len = sizeof(sockaddr_in6);
    } else {
        auto& f = reinterpret_cast<sockaddr_in&>(from);
        auto& t = reinterpret_cast<sockaddr_in&>(to);
        f.sin_family = t.sin_family = AF_INET;
        ::inet_pton(AF_INET, src.c_str(), &f.sin_addr);
        t.sin_port = htons(static_cast<std::uint16_t>(port));
        t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), len) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0) {
        ::close(fd);
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Set last, so ok() is true only for a connected socket; each earlier return leaves fd_ at -1.
    fd_ = fd;
}

app_client::~app_client() { close(); }

// The source gives up its descriptor, or its destructor would close the connection just moved.
app_client::app_client(app_client&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)), eof_(o.eof_) { o.fd_ = -1; }

// Without the self check, close() would end the very connection being kept.
app_client& app_client::operator=(app_client&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        buf_ = std::move(o.buf_);
        eof_ = o.eof_;
        o.fd_ = -1;
    }
    return *this;
}

// The limit covers the whole of data, not each piece. After false, a first part may already have
// gone out.
bool app_client::send(std::string_view data, std::chrono::milliseconds limit) {
    if (fd_ < 0) return false;
    auto end = clock::now() + limit;
    while (!data.empty()) {
        // With MSG_NOSIGNAL, writing to a connection the peer has closed fails with an error
        // instead of raising SIGPIPE, which would end the test process.
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd_, POLLOUT, end)) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Makes one successful recv per call, so callers loop until buf_ holds what they need. It tries
// recv before waiting, so bytes already there are taken even when end has passed. Once eof_ is
// set, later calls return 0 without touching the socket.
long app_client::fill(clock::time_point end) {
    if (fd_ < 0 || eof_) return 0;
    char tmp[65536];
    for (;;) {
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n > 0) {
            buf_.append(tmp, static_cast<std::size_t>(n));
            return n;
        }
        if (n == 0) {
            eof_ = true;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitFor(fd_, POLLIN, end)) return -1;
            continue;
        }
        eof_ = true;  // a reset ends the stream too
        return 0;
    }
}

std::optional<std::string> app_client::readLine(std::chrono::milliseconds limit) {
    auto end = clock::now() + limit;
    for (;;) {
        // buf_ is searched before the socket is read, as one recv may bring more than a line. From
        // "OK\nhi", readLine returns "OK" and a following readBytes(2) gets "hi" without another
        // recv.
        if (auto lf = buf_.find('\n'); lf != std::string::npos) {
            std::string line = buf_.substr(0, lf);
            buf_.erase(0, lf + 1);
            return line;
        }
        // An unfinished line stays in buf_, so a later call can still complete it.
        if (fill(end) <= 0) return std::nullopt;
    }
}

std::optional<std::string> app_client::readBytes(std::size_t n, std::chrono::milliseconds limit) {
    auto end = clock::now() + limit;
    while (buf_.size() < n)
        if (fill(end) <= 0) return std::nullopt;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
}

std::optional<std::string> app_client::readToEnd(std::chrono::milliseconds limit) {
    auto end = clock::now() + limit;
    for (;;) {
        long r = fill(end);
        if (r == 0) break;
        if (r < 0) return std::nullopt;
    }
    // A moved-from string has unspecified contents, hence the clear before buf_ is used again.
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
}

// Bytes left in buf_ by earlier reads count too, and a reset passes like an orderly end.
bool app_client::closedWithoutByte(std::chrono::milliseconds limit) {
    auto got = readToEnd(limit);
    return got && got->empty();
}

// Here the timeout (-1) is the success: 0 means the stream ended, and a positive count means bytes
// came, which stay in buf_ for the next read.
bool app_client::quietFor(std::chrono::milliseconds d) {
    if (!buf_.empty()) return false;
    long r = fill(clock::now() + d);
    return r < 0 && buf_.empty();
}

void app_client::shutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void app_client::abort() {
    if (fd_ < 0) return;
    // Lingering switched on with zero seconds makes close drop unsent data and send a reset.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

void app_client::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close, such as the destructor's, do nothing. buf_ is kept, so lines already
    // received can still be read.
    fd_ = -1;
}

std::optional<hosted> hostGame(const std::string& src, int port, std::string_view args) {
    app_client c(src, port);
    std::string first = "VNTREL1 HOST";
    if (!args.empty()) first += " " + std::string(args);
    if (!c.ok() || !c.sendLine(first)) return std::nullopt;
    auto line = c.readLine();
    if (!line || !line->starts_with("ROOM ")) return std::nullopt;
    return hosted{std::move(c), line->substr(5)};
}

// Each PING skipped starts the limit afresh, so the whole wait can be longer than limit. A missing
// line differs from "PING" and ends the loop.
std::optional<std::string> controlLine(app_client& control, std::chrono::milliseconds limit) {
    auto line = control.readLine(limit);
    while (line == "PING") line = control.readLine(limit);
    return line;
}

// The order matters: JOIN brings the CONN line on control, whose text after "CONN " goes back in
// the ACCEPT. The joiner's OK is read only after that, since it waits for the host's answer.
std::optional<paired> joinGame(app_client& control, const std::string& code, const std::string& joinerSrc,
                               const std::string& hostSrc, int port) {
    app_client j(joinerSrc, port);
    if (!j.ok() || !j.sendLine("VNTREL1 JOIN " + code)) return std::nullopt;
    auto conn = controlLine(control);
    if (!conn || !conn->starts_with("CONN ")) {
        ADD_FAILURE() << "host got " << conn.value_or("<nothing>") << " instead of CONN";
        return std::nullopt;
    }
    app_client d(hostSrc, port);
    if (!d.ok() || !d.sendLine("VNTREL1 ACCEPT " + conn->substr(5))) return std::nullopt;
    auto jok = j.readLine();
    auto dok = d.readLine();
    // An empty optional also differs from "OK", so a timeout or a closed connection is reported
    // here too.
    if (jok != "OK" || dok != "OK") {
        ADD_FAILURE() << "joiner got " << jok.value_or("<nothing>") << ", host's data connection got "
                      << dok.value_or("<nothing>");
        return std::nullopt;
    }
    return paired{std::move(j), std::move(d)};
}

// "ABC234" becomes "ABC-234"; text of another length comes back unchanged.
std::string show(std::string_view code) {
    if (code.size() != 6) return std::string(code);
    return std::string(code.substr(0, 3)) + "-" + std::string(code.substr(3));
}

// The alphabet has no 0, 1, I, L or O, and no lower case. The hyphenated form from show fails on
// its length of seven.
bool validCode(std::string_view code) {
    constexpr std::string_view alphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
    if (code.size() != 6) return false;
    for (char c : code)
        if (alphabet.find(c) == std::string_view::npos) return false;
    return true;
}

std::string addr(int block, int n) {
    return "127." + std::to_string(block) + "." + std::to_string(n / 254) + "." + std::to_string(n % 254 + 1);
}
}  // namespace it
