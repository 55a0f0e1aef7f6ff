// A relay client as the game app uses it: a TCP connection from a chosen
// 127.x.y.z address, lines with deadlines, raw bytes after "OK".
#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace it {
using namespace std::chrono_literals;

class app_client {
public:
    // Connects from src (bound before connecting) to 127.0.0.1:port, or
    // from an IPv6 src to [::1]:port.
    // ok() tells whether the connection was made.
    app_client(const std::string& src, int port);
    ~app_client();
    app_client(app_client&& o) noexcept;
    app_client& operator=(app_client&& o) noexcept;
    app_client(const app_client&) = delete;
    app_client& operator=(const app_client&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Writes all of data within limit; false on error or timeout.
    bool send(std::string_view data, std::chrono::milliseconds limit = 5s);
    // Sends text and a line feed.
    bool sendLine(std::string_view text) { return send(std::string(text) + "\n"); }
    // The next line without its LF; none when the connection ends or the
    // limit passes first.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = 5s);
    // Exactly n bytes; none when fewer arrive within limit.
    std::optional<std::string> readBytes(std::size_t n, std::chrono::milliseconds limit = 5s);
    // Reads until the peer ends the connection (or resets it); the bytes
    // that came before, or none when the limit passed first.
    std::optional<std::string> readToEnd(std::chrono::milliseconds limit = 5s);
    // True when the peer ended the connection without sending a byte.
    bool closedWithoutByte(std::chrono::milliseconds limit = 5s);
    // True when nothing arrives and the connection stays open for d.
    bool quietFor(std::chrono::milliseconds d);
    // Ends our sending side; reads stay possible.
    void shutdownWrite();
    // Closes with a reset instead of an orderly end.
    void abort();
    void close();

private:
    // Reads what is there into buf_, waiting until end at most; 0 at the
    // end of the stream, -1 on timeout or error.
    long fill(std::chrono::steady_clock::time_point end);

    int fd_ = -1;
    std::string buf_;
    bool eof_ = false;
};

// "VNTREL1 HOST ..." from src: the control connection and the code it got.
struct hosted {
    app_client control;
    std::string code;
};
std::optional<hosted> hostGame(const std::string& src, int port, std::string_view args = "");
// The next line on a host's control connection that is not "PING": the
// relay pings every host every 20 seconds, between any two other lines.
std::optional<std::string> controlLine(app_client& control, std::chrono::milliseconds limit = 5s);

// A player paired with the host's data connection, both past "OK".
struct paired {
    app_client joiner;
    app_client data;
};
// Joins code from joinerSrc and answers the "CONN" on control with an ACCEPT
// from hostSrc; none (with a test failure) when any step fails.
std::optional<paired> joinGame(app_client& control, const std::string& code, const std::string& joinerSrc,
                               const std::string& hostSrc, int port);

// Display form of a code: a hyphen after the third character.
std::string show(std::string_view code);
// True when code has six characters of the code alphabet.
bool validCode(std::string_view code);
// "127.a.b.c" for the n-th address of a block, skipping 0 and 255.
std::string addr(int block, int n);
}  // namespace it
