// Socket helpers shared by the relay: peer host text, writes with a
// deadline, and waiting for readable data without taking it.
#pragma once
#include "common/io.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace net {
using io::awaitable;
using io::error_code;
using io::tcp;

// The peer's address as text without the port; an IPv4 peer on the
// dual-stack listener is shown in plain dotted form, never as ::ffff:a.b.c.d.
std::string hostOf(const tcp::endpoint& ep);

// The key under which the per-host limits count a peer, from its host text
// as hostOf gives it: an IPv4 address stands for itself (an IPv4-mapped
// IPv6 address for its IPv4 address); an IPv6 address counts by its /64
// prefix, the block one home or one machine is given, written as
// "2001:db8:1:2::/64". A text that is no address is its own key.
std::string limitKey(std::string_view host);

// Writes all of data; fails when it cannot finish within limit. The direct
// write is tried first, so a line that fits the socket buffer costs one call
// and no timer. sent, when given, counts the bytes written as they go (a
// handover carries the rest of a write in progress).
awaitable<bool> writeAll(tcp::socket& s, std::string_view data, io::clock::duration limit,
                         std::size_t* sent = nullptr);

// Waits until at least one byte can be read or the stream has ended,
// leaving the data in the socket. Returns the error of the wait; timed_out
// when the deadline passed first.
awaitable<error_code> waitReadable(tcp::socket& s, io::clock::time_point deadline);

// One counted connection of a remote host, given back (by its limitKey)
// when this is destroyed or reset. It moves with the connection's work: a
// paired player keeps it until the pipe ends.
class hostSlot {
public:
    using releaser = void (*)(const std::string& key);
    // Counts one more connection under key; false when the key is at its limit.
    using admitter = bool (*)(const std::string& key);
    hostSlot() = default;
    hostSlot(std::string host, std::string key, releaser r, admitter a = nullptr)
        : host_(std::move(host)), key_(std::move(key)), release_(r), admit_(a), later_(r) {}
    // A connection not yet counted, from a peer that speaks for another
    // address (a relay of the fleet carrying a player): countAs counts it
    // under that address once it is known.
    hostSlot(std::string host, admitter a, releaser r) : host_(std::move(host)), admit_(a), later_(r) {}
    hostSlot(hostSlot&& o) noexcept
        : host_(std::move(o.host_)), key_(std::move(o.key_)), release_(std::exchange(o.release_, nullptr)),
          admit_(std::exchange(o.admit_, nullptr)), later_(std::exchange(o.later_, nullptr)) {}
    hostSlot& operator=(hostSlot&& o) noexcept {
        reset();
        host_ = std::move(o.host_);
        key_ = std::move(o.key_);
        release_ = std::exchange(o.release_, nullptr);
        admit_ = std::exchange(o.admit_, nullptr);
        later_ = std::exchange(o.later_, nullptr);
        return *this;
    }
    ~hostSlot() { reset(); }
    void reset() {
        admit_ = nullptr;
        later_ = nullptr;
        if (auto r = std::exchange(release_, nullptr)) r(key_);
    }
    // The peer's own address, for the log and the panel.
    const std::string& host() const { return host_; }
    // Its limitKey, under which the per-host limits count it.
    const std::string& key() const { return key_; }
    // Not counted yet: countAs must come first.
    bool uncounted() const { return admit_ && !release_; }
    // Counted under its host, until reset.
    bool counts() const { return release_ != nullptr; }
    // Counts the connection under host (by its limitKey) instead, and then
    // shows host; false, and nothing changed, when host is at its limit.
    bool countAs(std::string host) {
        if (!admit_) return false;
        std::string key = limitKey(host);
        if (!admit_(key)) return false;
        if (release_) release_(key_);
        admit_ = nullptr;
        host_ = std::move(host);
        key_ = std::move(key);
        release_ = std::exchange(later_, nullptr);
        return true;
    }

private:
    std::string host_;
    std::string key_;
    releaser release_ = nullptr;
    admitter admit_ = nullptr;
    releaser later_ = nullptr;
};

// Moves a connected socket that has no operation pending onto ex's
// context, so that its completions run on the thread of the work that now
// owns it. One that cannot be moved comes back closed. On Windows it stays
// where it is (its completions then cross threads).
tcp::socket moveTo(tcp::socket s, const io::asio::any_io_executor& ex);

#ifndef _WIN32
// A connected socket or a listener that this process received as a bare
// descriptor (from the relay it took over from), put on ctx, in
// non-blocking mode. On failure ec is set and the descriptor is closed.
tcp::socket adoptSocket(io::asio::io_context& ctx, int fd, error_code& ec);
tcp::acceptor adoptListener(io::asio::io_context& ctx, int fd, error_code& ec);
#endif

// Options of every listener, set between open and bind: not inherited by
// programs the relay starts, and a bind fails while another socket listens
// on the port.
void listenerOptions(tcp::acceptor& a);

// Opens a listener on all interfaces at port: one dual-stack socket, or
// IPv4 alone where the system has no IPv6. before, when given, sets the
// socket's options ahead of bind.
bool listenAll(tcp::acceptor& a, int port, error_code& ec, void (*before)(tcp::acceptor&) = nullptr);

// TCP options of relay connections: no-delay, keep-alive every 15 seconds.
void relayOptions(tcp::socket& s);
void relayOptions(tcp::acceptor& a);
}  // namespace net
