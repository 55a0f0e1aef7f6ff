// Socket helpers.
#include "common/net.hpp"

#include "common/race.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>

#ifdef _WIN32
#include <mstcpip.h>
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace io {
asio::io_context& context() {
    static asio::io_context ctx(1);
    return ctx;
}

namespace {
struct worker {
    asio::io_context ctx{1};
    asio::executor_work_guard<asio::io_context::executor_type> busy{ctx.get_executor()};
};
// Filled once by startWorkers before any connection is accepted, then only
// read; never destroyed, as its threads run until the process ends.
auto& workers = *new std::vector<std::unique_ptr<worker>>;
std::atomic<unsigned> turn{0};
}  // namespace

void startWorkers(unsigned threads) {
    for (unsigned i = 1; i < threads; ++i) {
        auto& w = workers.emplace_back(std::make_unique<worker>());
        // The reactor (and its descriptors) comes into being now rather than
        // with the first connection the context gets.
        asio::steady_timer warm(w->ctx);
        std::thread([&ctx = w->ctx] { ctx.run(); }).detach();
    }
}

asio::io_context& nextWorker() {
    if (workers.empty()) return context();
    unsigned i = turn.fetch_add(1, std::memory_order_relaxed) % static_cast<unsigned>(workers.size());
    return workers[i]->ctx;
}

void contextHold::stop() {
    std::unique_lock lock(mu_);
    ++stopped_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
}

bool contextHold::waitAll(clock::duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return stopped_ == n_; });
}

void contextHold::release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
}

std::shared_ptr<contextHold> holdContexts(clock::duration limit) {
    std::vector<asio::io_context*> all{&context()};
    for (auto& w : workers) all.push_back(&w->ctx);
    auto h = std::make_shared<contextHold>(all.size());
    for (auto* c : all) asio::post(*c, [h] { h->stop(); });
    if (h->waitAll(limit)) return h;
    h->release();
    return nullptr;
}

awaitable<void> pause(clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(use);
}
}  // namespace io

namespace net {
namespace asio = boost::asio;
constexpr int keepAliveSecs = 15;

std::string hostOf(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

std::string limitKey(std::string_view host) {
    error_code ec;
    auto a = asio::ip::make_address(host, ec);
    if (ec || !a.is_v6()) return std::string(host);
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

awaitable<bool> writeAll(tcp::socket& s, std::string_view data, io::clock::duration limit, std::size_t* sent) {
    std::size_t none = 0;
    if (!sent) sent = &none;
    error_code ec;
    std::size_t n = s.write_some(asio::buffer(data), ec);
    if (ec && ec != asio::error::would_block) co_return false;
    *sent += n;
    if (n == data.size()) co_return true;
    data.remove_prefix(n);
    asio::steady_timer t(s.get_executor(), limit);
    while (!data.empty()) {
        auto r = co_await (s.async_write_some(asio::buffer(data), io::use) || t.async_wait(io::use));
        if (r.index() != 0) co_return false;
        auto [wec, written] = std::get<0>(r);
        if (wec) co_return false;
        *sent += written;
        data.remove_prefix(written);
    }
    co_return true;
}

awaitable<error_code> waitReadable(tcp::socket& s, io::clock::time_point deadline) {
    if (io::clock::now() >= deadline) co_return asio::error::timed_out;
    // One timer that cancels the wait once the deadline passes. Racing the
    // two with || would cost a parallel group with two spawned threads of
    // its own: kilobytes for every connection that waits for a first line.
    // Both handlers run on the socket's context, one thread.
    struct watch {
        tcp::socket* s;
        bool done = false;
        bool fired = false;
    };
    auto w = std::make_shared<watch>(watch{&s});
    asio::steady_timer t(s.get_executor(), deadline);
    t.async_wait([w](error_code ec) {
        if (ec || w->done) return;
        w->fired = true;
        error_code ignore;
        w->s->cancel(ignore);
    });
    char probe;
    auto [ec, n] = co_await s.async_receive(asio::buffer(&probe, 1), tcp::socket::message_peek, io::use);
    w->done = true;
    t.cancel();
    co_return w->fired ? error_code(asio::error::timed_out) : ec;
}

tcp::socket moveTo(tcp::socket s, const io::asio::any_io_executor& ex) {
#ifdef _WIN32
    (void)ex;
    return s;  // a socket stays with the completion port it was first tied to
#else
    if (s.get_executor() == ex) return s;
    tcp::socket moved(ex);
    error_code ec;
    auto proto = s.local_endpoint(ec).protocol();
    auto fd = ec ? -1 : s.release(ec);
    if (ec) {
        s.close(ec);
        return moved;  // closed: the work that owns it ends at its first wait
    }
    moved.assign(proto, fd, ec);
    if (ec) {
        ::close(fd);
        return moved;  // closed: the work that owns it ends at its first wait
    }
    moved.non_blocking(true, ec);
    return moved;
#endif
}

#ifndef _WIN32
namespace {
// The protocol of a socket descriptor, from its own address.
tcp protocolOf(int fd, error_code& ec) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        ec.assign(errno, boost::system::system_category());
        return tcp::v4();
    }
    if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) ec = asio::error::address_family_not_supported;
    return ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
}
}  // namespace

tcp::socket adoptSocket(io::asio::io_context& ctx, int fd, error_code& ec) {
    tcp::socket s(ctx);
    ec = {};
    auto proto = protocolOf(fd, ec);
    if (!ec) s.assign(proto, fd, ec);
    if (ec) {
        ::close(fd);
        return s;
    }
    s.non_blocking(true, ec);
    return s;
}

tcp::acceptor adoptListener(io::asio::io_context& ctx, int fd, error_code& ec) {
    tcp::acceptor a(ctx);
    ec = {};
    auto proto = protocolOf(fd, ec);
    if (!ec) a.assign(proto, fd, ec);
    if (ec) ::close(fd);
    return a;
}
#endif

void listenerOptions(tcp::acceptor& a) {
#ifdef _WIN32
    // Not handed to a program the relay starts.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(a.native_handle())), HANDLE_FLAG_INHERIT, 0);
    // SO_REUSEADDR on Windows lets a second program bind a port that is in
    // use, which would hide a running relay or another program on the port;
    // SO_EXCLUSIVEADDRUSE makes the bind fail instead, as on Linux.
    BOOL on = TRUE;
    ::setsockopt(a.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
#else
    ::fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC);  // not inherited by the browser or a command
    // Lets the port be bound again at once after a restart, while old
    // connections linger in TIME_WAIT; a listening socket still blocks it.
    error_code ec;
    a.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
}

bool listenAll(tcp::acceptor& a, int port, error_code& ec, void (*before)(tcp::acceptor&)) {
    auto open = [&](const tcp::endpoint& ep, bool dual) {
        error_code e;
        a.open(ep.protocol(), e);
        if (e) return e;
        listenerOptions(a);
        if (dual) a.set_option(asio::ip::v6_only(false), e);
        if (before) before(a);
        a.bind(ep, e);
        if (!e) a.listen(asio::socket_base::max_listen_connections, e);
        if (e) {
            error_code ignore;
            a.close(ignore);
        }
        return e;
    };
#ifdef _WIN32
    constexpr int addrNotAvail = WSAEADDRNOTAVAIL;
#else
    constexpr int addrNotAvail = EADDRNOTAVAIL;
#endif
    auto port16 = static_cast<std::uint16_t>(port);
    ec = open(tcp::endpoint(tcp::v6(), port16), true);
    if (ec == asio::error::address_family_not_supported || ec.value() == addrNotAvail)
        ec = open(tcp::endpoint(tcp::v4(), port16), false);
    return !ec;
}

template <class socket>
static void keepAlive(socket& s) {
#ifdef _WIN32
    // mingw has no TCP_KEEPIDLE or TCP_KEEPINTVL; Windows takes the idle
    // time and the probe interval together, in milliseconds.
    tcp_keepalive ka{};
    ka.onoff = 1;
    ka.keepalivetime = keepAliveSecs * 1000;
    ka.keepaliveinterval = keepAliveSecs * 1000;
    DWORD got = 0;
    ::WSAIoctl(s.native_handle(), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr, nullptr);
#else
    int fd = s.native_handle();
    int on = 1, secs = keepAliveSecs;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
#endif
}

// On Linux an accepted socket inherits no-delay and the keep-alive settings
// from the listener (relayOptions(acceptor)), which saves three calls per
// connection; elsewhere they are set on each socket.
void relayOptions(tcp::socket& s) {
    error_code ec;
#ifndef __linux__
    s.set_option(tcp::no_delay(true), ec);
    keepAlive(s);
#endif
    // The relay's own reads and writes are tried directly before it waits.
    s.non_blocking(true, ec);
}

void relayOptions(tcp::acceptor& a) {
    error_code ec;
    a.set_option(tcp::no_delay(true), ec);
    keepAlive(a);
}
}  // namespace net
