// Test harness for the panel: a network namespace of the test process's
// own, the relay binary started and stopped by PID, raw HTTP exchanges and a
// minimal game app on raw sockets. Every wait has a deadline.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace harness {
using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

// Moves this process into a new network namespace with only lo, up. Needs
// root; false when that is not possible, and the tests then use loopback.
inline bool enterNetns() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    return ok;
}

inline bool portFree(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// A relay port whose panel port (one above) is free too.
inline int freePortPair() {
    std::mt19937 rng(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(clk::now().time_since_epoch().count()));
    for (int i = 0; i < 100; ++i) {
        int p = 20000 + static_cast<int>(rng() % 40000);
        if (portFree(p) && portFree(p + 1)) return p;
    }
    return 0;
}

inline int connectTo(int port, std::chrono::milliseconds limit = 2000ms) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{limit.count() / 1000, static_cast<suseconds_t>(limit.count() % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads what arrives until the peer closes, stop is found, or limit passes.
// eof tells whether the peer closed.
inline std::string readUntil(int fd, std::chrono::milliseconds limit, std::string_view stop = {}, bool* eof = nullptr) {
    std::string got;
    auto end = clk::now() + limit;
    if (eof) *eof = false;
    while (stop.empty() || got.find(stop) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clk::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) != 1) break;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (eof) *eof = true;
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

struct reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string raw;
};

inline reply parseReply(const std::string& raw) {
    reply r;
    r.raw = raw;
    auto end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return r;
    r.status = std::atoi(raw.c_str() + 9);
    std::size_t pos = raw.find("\r\n") + 2;
    while (pos < end) {
        auto eol = raw.find("\r\n", pos);
        std::string line = raw.substr(pos, eol - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            r.headers[name] = value;
        }
        pos = eol + 2;
    }
    r.body = raw.substr(end + 4);
    return r;
}

// Sends raw bytes as one request on a new connection and reads the reply
// until the server closes (the requests ask for Connection: close).
inline reply roundTrip(int port, std::string_view raw, std::chrono::milliseconds limit = 5000ms) {
    int fd = connectTo(port);
    if (fd < 0) return {};
    sendAll(fd, raw);
    std::string got = readUntil(fd, limit);
    ::close(fd);
    return parseReply(got);
}

inline std::string request(std::string_view method, std::string_view target, int panelPort,
                           std::string_view extra = {}) {
    std::string r(method);
    r += " ";
    r += target;
    r += " HTTP/1.1\r\nHost: localhost:" + std::to_string(panelPort) + "\r\nConnection: close\r\n";
    r += extra;
    r += "\r\n";
    return r;
}

// Requests whose framing the panel refuses with 400 and a close (folded
// header lines among them), each
// followed on the same connection by a second request that must never be
// answered (it asks for the status, which would come back 200 or 401).
// host is the Host header to send.
inline std::vector<std::pair<std::string, std::string>> badlyFramed(std::string_view host) {
    std::string h = "Host: " + std::string(host) + "\r\n";
    std::string next = "GET /api/status HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n";
    std::string post = "POST /api/recheck HTTP/1.1\r\n" + h + "X-Relay-Panel: 1\r\n";
    return {
        {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + next},
        {"chunked, identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n" + next},
        {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + next},
        {"gzip after a length", post + "Content-Length: 4\r\nTransfer-Encoding: gzip\r\n\r\nabcd" + next},
        {"gzip before a length", post + "Transfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd" + next},
        {"chunked in HTTP/1.0", "POST /api/recheck HTTP/1.0\r\n" + h +
                                    "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next},
        {"two equal lengths", post + "Content-Length: 4\r\nContent-Length: 4\r\n\r\nabcd" + next},
        {"two lengths", post + "Content-Length: 0\r\nContent-Length: 4\r\n\r\nabcd" + next},
        {"length with a sign", post + "Content-Length: +4\r\n\r\nabcd" + next},
        {"length in hex", post + "Content-Length: 0x4\r\n\r\nabcd" + next},
        {"length list", post + "Content-Length: 4, 4\r\n\r\nabcd" + next},
        {"negative length", post + "Content-Length: -1\r\n\r\n" + next},
        {"empty length", post + "Content-Length: \r\n\r\n" + next},
        // Obsolete line folding: a line that begins with a space or a tab.
        {"folded length", post + "Content-Length:\r\n 4\r\n\r\nabcd" + next},
        {"length folded into another header",
         post + "X-Note: a\r\n Content-Length: " + std::to_string(next.size()) + "\r\n\r\n" + next},
        {"folded other header", post + "X-Note: a\r\n b\r\nContent-Length: 0\r\n\r\n" + next},
        {"tab fold", post + "X-Note: a\r\n\tb\r\nContent-Length: 0\r\n\r\n" + next},
        {"fold at the first header line",
         "POST /api/recheck HTTP/1.1\r\n " + h + "X-Relay-Panel: 1\r\nContent-Length: 0\r\n\r\n" + next},
    };
}

// How many times what occurs in text.
inline std::size_t occurrences(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

inline reply get(int panelPort, std::string_view target) { return roundTrip(panelPort, request("GET", target, panelPort)); }
inline reply post(int panelPort, std::string_view target) {
    return roundTrip(panelPort, request("POST", target, panelPort, "X-Relay-Panel: 1\r\nContent-Length: 0\r\n"));
}

// The relay binary in a child process, its standard output on a pipe.
class relay {
public:
    relay() = default;
    relay(const relay&) = delete;
    relay& operator=(const relay&) = delete;
    ~relay() { stop(); }

    // Starts the binary with args; env entries are added to the environment.
    bool start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::dup2(fds[1], STDERR_FILENO);
            int devnull = ::open("/dev/null", O_RDONLY);
            ::dup2(devnull, STDIN_FILENO);
            for (auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(RELAY_BINARY));
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(RELAY_BINARY, argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
        return pid_ > 0;
    }

    // Starts a desktop relay on port without router check or browser and
    // waits for its panel line.
    bool startAt(int port) {
        port_ = port;
        return start({"--no-upnp", "--no-browser", std::to_string(port)}) && waitFor("Panel: open http://localhost:");
    }

    // Waits until text shows in the output so far.
    bool waitFor(std::string_view text, std::chrono::milliseconds limit = 5000ms) {
        auto end = clk::now() + limit;
        while (output_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clk::now()).count();
            if (left <= 0 || out_ < 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) != 1) return false;
            char buf[4096];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) {
                ::close(out_);
                out_ = -1;
                return output_.find(text) != std::string::npos;
            }
            output_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Waits for the process to end by itself; its exit status, or -1.
    int wait(std::chrono::milliseconds limit) {
        auto end = clk::now() + limit;
        while (clk::now() < end) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                drain();
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    // Reads what the process has written so far, for up to limit.
    const std::string& drain(std::chrono::milliseconds limit = 200ms) {
        waitFor("\x01", limit);
        return output_;
    }

    bool alive() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (out_ >= 0) {
            ::close(out_);
            out_ = -1;
        }
    }

    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    int panelPort() const { return port_ + 1; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    std::string output_;
};

// The host's side of a game: its control connection and its code.
struct host {
    int fd = -1;
    std::string code;
    ~host() {
        if (fd >= 0) ::close(fd);
    }
};

inline std::optional<std::string> line(int fd, std::chrono::milliseconds limit = 3000ms) {
    std::string got;
    auto end = clk::now() + limit;
    while (got.empty() || got.back() != '\n') {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clk::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return std::nullopt;
        char c;
        if (::recv(fd, &c, 1, 0) != 1) return std::nullopt;
        got += c;
    }
    got.pop_back();
    return got;
}

// Opens a game; info, when given, is sent as one INFO line.
inline bool openGame(host& h, int port, std::string_view first = "VNTREL1 HOST", std::string_view info = {}) {
    h.fd = connectTo(port);
    if (h.fd < 0 || !sendAll(h.fd, std::string(first) + "\n")) return false;
    auto l = line(h.fd);
    if (!l || l->rfind("ROOM ", 0) != 0) return false;
    h.code = l->substr(5);
    if (!info.empty()) return sendAll(h.fd, "INFO " + std::string(info) + "\n");
    return true;
}

// One player joined and paired: the player's and the host's data
// connections, both past "OK".
struct player {
    int joiner = -1, data = -1;
    ~player() {
        if (joiner >= 0) ::close(joiner);
        if (data >= 0) ::close(data);
    }
};

inline bool joinGame(player& p, host& h, int port) {
    p.joiner = connectTo(port);
    if (p.joiner < 0 || !sendAll(p.joiner, "VNTREL1 JOIN " + h.code + "\n")) return false;
    std::optional<std::string> conn;
    for (int i = 0; i < 5; ++i) {  // skip PINGs
        conn = line(h.fd);
        if (!conn || conn->rfind("CONN ", 0) == 0) break;
    }
    if (!conn || conn->rfind("CONN ", 0) != 0) return false;
    p.data = connectTo(port);
    if (p.data < 0 || !sendAll(p.data, "VNTREL1 ACCEPT " + conn->substr(5) + "\n")) return false;
    return line(p.joiner) == "OK" && line(p.data) == "OK";
}

}  // namespace harness
