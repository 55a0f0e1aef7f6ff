// STUN probe: one Binding Request per server over UDP, the first usable
// mapped address wins.
#include "reach/stun.hpp"

#include "common/random.hpp"
#include "common/race.hpp"
#include "common/resolve.hpp"
#include "reach/reach.hpp"
#include "reach/stun_msg.hpp"

#include <algorithm>
#include <vector>

namespace reach {
namespace asio = io::asio;
using io::udp;

// Public STUN services; the first two answer on 19302, the third on 3478.
const std::array<stunServer, 3> stunServers = {{
    {"stun.l.google.com", 19302},
    {"stun1.l.google.com", 19302},
    {"stun.cloudflare.com", 3478},
}};

namespace {
constexpr auto connectLimit = std::chrono::milliseconds(2000);   // name lookup included
constexpr auto exchangeLimit = std::chrono::milliseconds(1500);  // send and receive together

io::awaitable<std::string> ask(stunServer sv) {
    auto ex = co_await asio::this_coro::executor;
    auto found = co_await net::resolveWithin(sv.host, std::to_string(sv.port), true, io::clock::now() + connectLimit);
    auto eps = net::asUdp(found);
    if (eps.empty()) co_return std::string();
    udp::socket s(ex);
    io::error_code ec;
    s.open(udp::v4(), ec);
    if (!ec) s.connect(eps.front(), ec);
    if (ec) co_return std::string();

    std::array<std::uint8_t, 12> txid;
    rnd::bytes(txid.data(), txid.size());
    const auto req = stunRequest(txid);
    asio::steady_timer t(ex, io::clock::now() + exchangeLimit);
    auto sent = co_await (s.async_send(asio::buffer(req), io::use) || t.async_wait(io::use));
    if (sent.index() != 0) co_return std::string();  // the deadline passed while sending
    // A failed send is not acted upon: the receive then ends at the deadline.
    std::vector<std::uint8_t> buf(io::datagramRoom);
    auto got = co_await (s.async_receive(asio::buffer(buf), io::use) || t.async_wait(io::use));
    s.close(ec);
    if (got.index() != 0) co_return std::string();
    auto [rec, n] = std::get<0>(got);
    if (rec || n < stunHeader) co_return std::string();
    // Only the first stunAnswerMax bytes of a longer answer are read.
    co_return stunMappedAddress(std::span<const std::uint8_t>(buf.data(), std::min(n, stunAnswerMax)));
}
}  // namespace

io::awaitable<std::string> stunPublicIPFrom(std::span<const stunServer> servers) {
    for (const auto& sv : servers) {
        std::string ip = co_await ask(sv);
        if (!ip.empty()) co_return ip;
    }
    co_return std::string();
}

io::awaitable<std::string> stunPublicIP() { co_return co_await stunPublicIPFrom(stunServers); }
}  // namespace reach
