// What another relay, or anything that claims to be one, sends on a hop:
// the carrier's first line and its request, the holder's answering proof;
// and the addresses in them, and the PROXY v2 header of a load balancer.
#include "app/proxy.hpp"
#include "check.hpp"
#include "fleet/wire.hpp"
#include "relay/text.hpp"

using fz::require;

// Each parser gets the same input on its own. Refusing it is fine; what a parser accepts must meet
// its limits and survive being written out and read again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
    std::string_view t = fz::text(d, n);

    if (auto h = fleet::parseHopHello(relay::splitFields(t))) {
        require(h->nonce.size() == fleet::nonceHex, "hello: nonce length");
        // Compared field by field, not with the input, since splitting forgets how much white
        // space stood between the fields.
        auto again = fleet::parseHopHello(relay::splitFields(fleet::hopHello(*h)));
        require(again && again->nonce == h->nonce && again->node == h->node && again->ms == h->ms, "hello: not stable");
    }
    if (auto p = fleet::parseHopAck(t)) {
        require(fleet::hopAck(*p) == t, "ack: not the text read");
    }
    if (auto q = fleet::parseHopRequest(t)) {
        require(q->proof.size() == fleet::macHex, "request: proof length");
        require(q->request == fleet::hopRequestText(q->kind, q->what, q->address), "request: covered text");
        // Together with the check before it, this leaves no room for extra bytes or a second
        // spelling of the same request.
        require(q->proof + " " + q->request == t, "request: not the text read");
        require(fleet::ipLiteral(q->address) == q->address, "request: address not canonical");
        // What is asked for depends on the kind: a join carries a game code, the other kind a
        // numeric id.
        if (q->kind == fleet::hopKind::join) require(relay::valid(q->what), "request: code");
        else require(relay::parseID(q->what).has_value(), "request: id");
    }
    if (auto a = fleet::nodeAddress(t)) {
        require(fleet::nodeAddress(*a) == *a, "nodeAddress: not stable");
        require(fleet::ipLiteral(fleet::nodeIP(*a)).has_value(), "nodeAddress: no IP");
    }
    if (auto ip = fleet::ipLiteral(t)) require(fleet::ipLiteral(*ip) == *ip, "ipLiteral: not stable");
    if (auto u = fleet::parseDirectoryURL(t)) require(u->local ? !u->path.empty() : !u->host.empty(), "URL: empty");

    std::span<const unsigned char> bytes(d, n);
    // An empty client is a valid answer distinct from a refusal, and has no address to check.
    if (auto client = app::proxyClient(bytes); client && !client->empty())
        require(fleet::ipLiteral(*client).has_value(), "proxy header: client is no address");
    // first<N>() requires at least N bytes in the span.
    if (n >= app::proxyFixed) {
        auto rest = app::proxyRest(bytes.first<app::proxyFixed>());
        if (rest) require(*rest <= app::proxyRestMax, "proxy header: length over the limit");
    }
    return 0;
}
