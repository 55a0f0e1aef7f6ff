// Hops: a JOIN or ACCEPT that reached this relay for a room of another is
// carried there over a connection of its own. The carrier writes its ask
// with its proof at once; the holder checks it (the key, the time, a nonce
// it has not taken before) and proves itself over the same nonce before it
// answers the ask as a connection of the player's or host's own address,
// so a hop costs no round trip more than the JOIN or ACCEPT it carries.
// Once the holder says "OK" this relay pipes the client and the hop like
// any pair, counting nothing.
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/race.hpp"
#include "fleet/node.hpp"
#include "relay/pipe.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace fleet {
namespace asio = io::asio;
using io::error_code;
using logs::logf;

namespace {
constexpr std::size_t hopLineMax = 200;  // the holder's challenge and the carrier's request
constexpr int keepAliveSecs = 15;

// Keep-alive as on every relay connection: an outgoing one does not take
// it from the listener.
void hopOptions(tcp::socket& s) {
    error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    s.set_option(asio::socket_base::keep_alive(true), ec);
    int secs = keepAliveSecs;
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    s.non_blocking(true, ec);
}

// A node address is canonical by the time it gets here (wire.hpp).
std::optional<tcp::endpoint> endpointOf(const std::string& node) {
    error_code ec;
    auto a = asio::ip::make_address(nodeIP(node), ec);
    auto colon = node.rfind(':');
    if (ec || colon == std::string::npos) return std::nullopt;
    unsigned port = 0;
    for (char c : node.substr(colon + 1)) port = port * 10 + static_cast<unsigned>(c - '0');
    return tcp::endpoint(a, static_cast<std::uint16_t>(port));
}

// What a holding relay may answer a carried JOIN or ACCEPT.
bool answer(std::string_view l) {
    return l == "OK" || l == "NOROOM" || l == "FULL" || l == "TIMEOUT" || l == "GONE";
}
}  // namespace

void node::refuse(const std::string& host, const std::string& why) {
    if (refusals_.due(net::limitKey(host))) logs::warnf("Refused a hop from %s: %s", logs::mask(host), why);
}

awaitable<std::optional<tcp::socket>> node::openHop(const member& to, hopAsk ask, io::clock::time_point deadline) {
    auto ep = endpointOf(to.name);
    if (!ep) co_return std::nullopt;
    tcp::socket h(co_await asio::this_coro::executor);
    error_code ec;
    h.open(ep->protocol(), ec);
    if (ec) co_return std::nullopt;
    // From this relay's own node address, which is how the holder knows it.
    // The port is chosen at connect, per destination, not reserved by bind.
    if (auto from = endpointOf(s_.node); from && from->protocol() == ep->protocol()) {
        int one = 1;
        ::setsockopt(h.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        h.bind(tcp::endpoint(from->address(), 0), ec);
    }
    asio::steady_timer t(h.get_executor(), deadline);
    auto r = co_await (h.async_connect(*ep, io::use) || t.async_wait(io::use));
    if (r.index() != 0 || std::get<0>(std::get<0>(r))) co_return std::nullopt;
    hopOptions(h);
    bool proved = co_await prove(h, to, std::move(ask), deadline);
    if (!proved) co_return std::nullopt;
    co_return std::move(h);
}

awaitable<bool> node::prove(tcp::socket& h, const member& to, hopAsk ask, io::clock::time_point deadline) {
    hopHelloLine hello{s_.node, wallMillis(), randomHex(nonceHex / 2)};
    std::string request = hopRequestText(ask.kind, ask.what, ask.address);
    std::string out = hopHello(hello);
    out.append("\n").append(carrierProof(s_.key, hello, to.name, request)).append(" ").append(request).append("\n");
    bool sent = co_await net::writeAll(h, out, relay::writeLimit);
    if (!sent) co_return false;
    auto [line, lec] = co_await relay::readLineMax(h, hopLineMax, deadline);
    if (lec) co_return false;
    auto proof = parseHopAck(line);
    if (!proof || !sameMac(*proof, holderProof(s_.key, hello, to.name))) {
        refuse(to.ip, "its answer does not carry the fleet's key");
        co_return false;
    }
    co_return true;
}

awaitable<std::optional<node::carried>> node::ask(const member& to, hopAsk q, io::clock::time_point deadline) {
    auto hop = co_await openHop(to, std::move(q), deadline);
    if (!hop) co_return std::nullopt;
    auto [line, ec] = co_await relay::readLineMax(*hop, relay::maxLine, deadline);
    if (ec || !answer(line)) co_return std::nullopt;
    co_return carried{std::move(*hop), std::move(line)};
}

namespace {
// A JOIN or ACCEPT on its way to another relay, for a handover: a
// successor makes it again from the start.
relay::loose onItsWay(tcp::socket& s, net::hostSlot& slot, const std::string& what, bool joining) {
    relay::loose l;
    l.k = joining ? relay::loose::kind::fleetJoin : relay::loose::kind::fleetAccept;
    l.s = &s;
    l.slot = &slot;
    l.text = &what;
    return l;
}
}  // namespace

awaitable<void> node::carry(tcp::socket client, net::hostSlot slot, std::optional<carried> got, bool joining,
                            const std::string& what, const std::string& relayName) {
    auto ex = co_await asio::this_coro::executor;
    error_code ec;
    relay::looseEntry held(onItsWay(client, slot, what, joining));
    if (!got) {
        // The hop could not be opened, or died, before the holder answered:
        // to the player it is a host that does not answer.
        co_await relay::sayTo(client, joining ? "TIMEOUT" : "GONE");
        client.close(ec);
        if (joining) logf("A player couldn't reach game %s: its relay %s didn't answer", logs::show(what), relayName);
        co_return;
    }
    co_await relay::sayTo(client, got->said);
    if (got->said != "OK") {
        client.close(ec);
        got->hop.close(ec);
        co_return;
    }
    // A host's data connection no longer counts once it is paired.
    if (!joining) slot.reset();
    relay::startPipe(ex, std::move(client), std::move(got->hop), nullptr, nullptr, std::move(slot));
}

awaitable<void> node::join(tcp::socket s, net::hostSlot& slot, std::string code) {
    // Until s moves on, to this relay's own join or to the pipe.
    relay::looseEntry held(onItsWay(s, slot, code, true));
    auto deadline = io::clock::now() + relay::joinWait;
    bool remembered = false;
    std::string holder;
    if (relay::valid(code)) holder = co_await holderOf(code, remembered);
    std::optional<member> to;
    if (!holder.empty() && holder != s_.node) to = co_await memberNamed(holder);
    if (!to) {
        // No relay of the fleet holds it: answered here, as for any code.
        co_await relay::join(std::move(s), slot, std::move(code));
        co_return;
    }
    hopAsk q{hopKind::join, code, slot.host()};
    auto got = co_await ask(*to, q, deadline);
    if (remembered && (!got || got->said == "NOROOM")) {
        // The holder remembered may be gone, or the code re-hosted at
        // another relay since: the directory is asked once more.
        forget(code);
        remembered = false;
        std::string now = co_await holderOf(code, remembered);
        if (now != holder) {
            error_code ec;
            if (got) got->hop.close(ec);
            got.reset();
            to.reset();
            if (!now.empty() && now != s_.node) to = co_await memberNamed(now);
            if (!to) {
                co_await relay::join(std::move(s), slot, std::move(code));
                co_return;
            }
            got = co_await ask(*to, q, deadline);
        }
    }
    co_await carry(std::move(s), std::move(slot), std::move(got), true, code, to->name);
}

awaitable<void> node::accept(tcp::socket s, net::hostSlot& slot, std::string idText) {
    relay::looseEntry held(onItsWay(s, slot, idText, false));
    auto deadline = io::clock::now() + relay::joinWait;
    auto id = relay::parseID(idText);
    std::optional<member> to;
    if (id) {
        auto sn = snap();
        for (auto& m : sn->members)
            if (m.index == static_cast<int>(*id & 0xFF) && m.name != s_.node) to = m;
    }
    if (!to) {
        co_await relay::accept(std::move(s), slot, std::move(idText));
        co_return;
    }
    hopAsk q{hopKind::accept, idText, slot.host()};
    auto got = co_await ask(*to, std::move(q), deadline);
    co_await carry(std::move(s), std::move(slot), std::move(got), false, idText, to->name);
}

awaitable<void> node::hop(tcp::socket s, net::hostSlot& slot, std::string line) {
    error_code ec;
    auto q = co_await checkAsk(s, slot, std::move(line));
    // From here the connection is the player's or the host's, counted as
    // theirs; one over their limit here is closed as the accept loop would.
    if (!q || !slot.countAs(q->address)) {
        s.close(ec);
        co_return;
    }
    if (q->kind == hopKind::join) co_await relay::join(std::move(s), slot, std::move(q->what));
    else co_await relay::accept(std::move(s), slot, std::move(q->what));
}

awaitable<std::optional<hopRequest>> node::checkAsk(tcp::socket& s, net::hostSlot& slot, std::string line) {
    auto hello = parseHopHello(relay::splitFields(line));
    if (!hello) co_return std::nullopt;  // no command at all: closed without a reply
    std::string from = slot.host();
    // A relay that came after the last fetch is asked of the directory:
    // its record must be there and name the address it comes from.
    bool known = slot.uncounted();
    if (!known && nodeIP(hello->node) == from) {
        auto m = co_await memberNamed(hello->node);
        known = m.has_value();
    }
    if (!known) {
        refuse(from, "it is not a relay of the fleet");
        co_return std::nullopt;
    }
    // The request came with the first line.
    auto [text, lec] = co_await relay::readLineMax(s, hopLineMax, io::clock::now() + relay::firstLineWait);
    if (lec) co_return std::nullopt;
    auto q = parseHopRequest(text);
    if (!q || !sameMac(q->proof, carrierProof(s_.key, *hello, s_.node, q->request))) {
        refuse(from, "it does not have the fleet's key");
        co_return std::nullopt;
    }
    replayGuard::verdict v;
    {
        std::lock_guard lock(replayMu_);
        v = replay_.admit(hello->ms, hello->nonce, wallMillis());
    }
    if (v != replayGuard::verdict::fresh) {
        refuse(from, v == replayGuard::verdict::seen    ? "its proof was used before"
                     : v == replayGuard::verdict::stale ? "its time is out of this relay's window (are the relays' clocks in time?)"
                                                        : "too many hops at once");
        co_return std::nullopt;
    }
    std::string ack = hopAck(holderProof(s_.key, *hello, s_.node)) + "\n";
    bool sent = co_await net::writeAll(s, ack, relay::writeLimit);
    if (!sent) co_return std::nullopt;
    co_return q;
}
}  // namespace fleet
