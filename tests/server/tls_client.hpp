// A small blocking HTTPS client for the tests: one request per connection,
// any source address in 127.0.0.0/8 (or an IPv6 one to [::1]), certificate not checked (the panel's
// is self-signed), every wait bounded.
#pragma once
#include "../panel/harness.hpp"

#include <cerrno>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tlsclient {
using namespace std::chrono_literals;

inline SSL_CTX* context() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        return c;
    }();
    return ctx;
}

// A TCP connection to 127.0.0.1:port from the address from, or to
// [::1]:port from an IPv6 from; -1 when it cannot be made.
inline int dial(int port, const char* from, std::chrono::milliseconds limit) {
    bool v6 = std::string_view(from).find(':') != std::string_view::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{limit.count() / 1000, static_cast<suseconds_t>(limit.count() % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_storage src{}, dst{};
    socklen_t len;
    if (v6) {
        auto& s6 = reinterpret_cast<sockaddr_in6&>(src);
        auto& d6 = reinterpret_cast<sockaddr_in6&>(dst);
        s6.sin6_family = d6.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, from, &s6.sin6_addr);
        d6.sin6_port = htons(static_cast<std::uint16_t>(port));
        d6.sin6_addr = in6addr_loopback;
        len = sizeof(sockaddr_in6);
    } else {
        auto& s4 = reinterpret_cast<sockaddr_in&>(src);
        auto& d4 = reinterpret_cast<sockaddr_in&>(dst);
        s4.sin_family = d4.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &s4.sin_addr);
        d4.sin_port = htons(static_cast<std::uint16_t>(port));
        d4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), len) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends raw over TLS and reads until the server closes or limit passes.
// unread, when given, says whether the server cannot have read the request:
// the connection or its handshake failed, or the server ended it without a
// byte of reply before limit passed. A request that was unread may be made
// again; one that ran out of time may have been taken.
inline harness::reply roundTripTLS(int port, std::string_view raw, const char* from = "127.0.0.1",
                               std::chrono::milliseconds limit = 10000ms, bool* unread = nullptr) {
    if (unread) *unread = true;
    int fd = dial(port, from, limit);
    if (fd < 0) return {};
    SSL* ssl = SSL_new(context());
    SSL_set_fd(ssl, fd);
    std::string got;
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, raw.data(), static_cast<int>(raw.size())) > 0) {
        auto end = harness::clk::now() + limit;
        char buf[16384];
        bool ended = false;
        while (harness::clk::now() < end) {
            errno = 0;
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) {
                ended = errno != EAGAIN && errno != EWOULDBLOCK;
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        if (unread) *unread = ended && got.empty();
    }
    SSL_free(ssl);
    ::close(fd);
    ERR_clear_error();
    return harness::parseReply(got);
}

inline std::string httpRequest(std::string_view method, std::string_view target, std::string_view extra = {},
                           std::string_view body = {}) {
    std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: relay.example\r\nConnection: close\r\n";
    r += extra;
    if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n";
    r += body;
    return r;
}

inline std::string loginRequest(std::string_view formBody) {
    return httpRequest("POST", "/login", "Content-Type: application/x-www-form-urlencoded\r\n", formBody);
}

// Output of a shell command line, standard error included.
inline std::string shell(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}
}  // namespace tlsclient
