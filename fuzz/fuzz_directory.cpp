// What the fleet's directory answers: the protocol's byte stream through
// hiredis's reader (cut into pieces as the network cuts it), and the
// values the relays keep there: a code's holder, a relay's record and a
// relay's published list.
#include "check.hpp"
#include "fleet/redis.hpp"
#include "fleet/wire.hpp"

using fz::require;

namespace {
const std::string key(32, 'k');
const std::string node = "10.77.0.11:47620";

// Counts the replies and their elements, so every part is touched.
std::size_t weigh(const fleet::reply& r, int depth) {
    require(depth < 16, "reply: nested deeper than the reader allows");
    std::size_t w = 1 + r.str.size();
    for (auto& e : r.elements) w += weigh(e, depth + 1);
    return w;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
    std::string_view t = fz::text(d, n);

    // The first byte sets the size of the pieces the rest arrives in.
    if (n > 0) {
        std::size_t piece = 1 + d[0] % 64;
        fleet::replyReader reader;
        std::string_view rest = t.substr(1);
        while (!rest.empty() && !reader.broken()) {
            std::size_t k = std::min(piece, rest.size());
            reader.feed(rest.data(), k);
            rest.remove_prefix(k);
            while (auto r = reader.next()) weigh(*r, 0);
        }
    }

    if (auto c = fleet::parseClaim(t)) {
        require(fleet::nodeAddress(c->node) == c->node, "claim: holder is no node address");
        require(fleet::claimValue(c->node, c->token) == t, "claim: not the text read");
    }
    if (auto r = fleet::parseNodeValue(key, node, t)) {
        require(r->index >= 0 && r->index < fleet::maxNodes, "node record: index");
        require(fleet::nodeValue(key, node, *r) == t, "node record: not the text read");
    }
    require(!fleet::parseListValue(key, node, t) || t.size() >= fleet::macHex, "list: no proof");
    if (auto rows = fleet::parseListRows(t)) {
        require(rows->size() <= fleet::listMax, "list: too many rows");
        for (auto& r : *rows) {
            require(fleet::gameLineCode(r.line) == r.code, "list: row code");
            require(r.line.back() == '\n' && r.line.find('\n') == r.line.size() - 1, "list: one line a row");
        }
        // Signed, the same rows come back.
        auto again = fleet::parseListValue(key, node, fleet::listValue(key, node, *rows));
        require(again && again->size() == rows->size(), "list: not stable");
    }
    return 0;
}
