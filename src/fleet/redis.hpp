// The link to the fleet's directory, a Redis server: hiredis formats the
// commands and reads the replies, over one socket of the relay's own on
// one context. Commands from any thread are pipelined on it, each with a
// time limit; a reply that does not come in time, or a stream that
// hiredis cannot read, breaks the link, which then connects again.
#pragma once
#include "common/io.hpp"
#include "fleet/wire.hpp"

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct redisReader;

namespace fleet {
// One reply, copied out of hiredis's reader.
struct reply {
    enum class type { nil, integer, string, status, error, array } t = type::nil;
    long long integer = 0;
    std::string str;  // string, status and error
    std::vector<reply> elements;
    bool isString() const { return t == type::string; }
};

// hiredis's reply reader: bytes in, whole replies out.
class replyReader {
public:
    replyReader();
    ~replyReader();
    replyReader(const replyReader&) = delete;
    replyReader& operator=(const replyReader&) = delete;
    // False once the stream is not the protocol.
    bool feed(const char* p, std::size_t n);
    // The next whole reply; none when more bytes are needed or the stream
    // broke (broken then says so).
    std::optional<reply> next();
    bool broken() const { return broken_; }

private:
    redisReader* r_;
    bool broken_ = false;
};

// One command in the protocol, through hiredis's formatter.
std::string formatCommand(const std::vector<std::string>& args);

class directoryLink {
public:
    static constexpr auto callLimit = std::chrono::seconds(2);  // for each reply
    static constexpr auto retryEvery = std::chrono::seconds(1);  // between connection attempts

    // change is called on ctx whenever the link comes up (true) or breaks
    // (false, with what broke it).
    directoryLink(io::asio::io_context& ctx, directoryAddress where,
                  std::function<void(bool up, const std::string& why)> change);
    // Connects, and again after each break, for the life of the process.
    void start();
    // From any thread. The reply, or none when the link is down, breaks, or
    // the reply does not come within callLimit.
    io::awaitable<std::optional<reply>> call(std::vector<std::string> args);
    bool up() const { return up_.load(std::memory_order_acquire); }

private:
    struct waiter;
    using socket = io::asio::generic::stream_protocol::socket;
    io::awaitable<std::optional<reply>> callHere(std::vector<std::string> args);
    io::awaitable<void> run();
    io::awaitable<bool> connect();
    io::awaitable<void> readReplies();
    io::awaitable<void> writeOut();
    void breakLink(const std::string& why);

    io::asio::io_context& ctx_;
    directoryAddress where_;
    std::function<void(bool, const std::string&)> change_;
    socket sock_;
    std::atomic<bool> up_{false};
    bool open_ = false;  // the socket is connected and unbroken
    std::string why_;    // what broke it
    std::string out_;    // commands not yet written
    bool writing_ = false;
    std::deque<std::shared_ptr<waiter>> waiting_;  // in the order the commands went
    std::unique_ptr<replyReader> reader_;
};
}  // namespace fleet
