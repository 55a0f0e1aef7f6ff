// The fleet's part of an upgrade in place: this relay's name, its index in
// the directory (the low byte of its join ids) and the claims of its rooms'
// codes with their tokens. The successor registers under the same name and
// index and renews the same claims before they lapse, so a code stays its
// game's; a claim whose game did not come along (a host that was claiming
// its code) is given back. The asks its hops took go along too, so that
// the successor refuses them again and takes the others of their window.
#include "common/carry.hpp"
#include "fleet/node.hpp"
#include "relay/relay.hpp"

namespace fleet {
namespace {
// 2: the asks taken.
constexpr std::uint16_t partVersion = 2;
constexpr std::size_t maxText = 4096;
constexpr std::size_t maxClaims = 1 << 20;

struct loaded {
    std::string name;
    int index = -1;
    std::vector<std::pair<std::string, std::string>> claims;
    bool asksCame = false;
    std::int64_t startedMs = 0;
    std::vector<replayGuard::taken> asks;
};
std::optional<loaded> incoming, adopted;

std::string save(wire::writer& w, carry::outFds&) {
    node* n = current();
    w.flag(n != nullptr);
    if (!n) return {};
    w.text(n->name());
    w.u32(static_cast<std::uint32_t>(n->index()));
    auto all = n->claims();
    w.u32(static_cast<std::uint32_t>(all.size()));
    for (auto& [code, token] : all) {
        w.text(code);
        w.text(token);
    }
    auto [startedMs, asks] = n->takenAsks();
    w.i64(startedMs);
    w.u32(static_cast<std::uint32_t>(asks.size()));
    for (auto& a : asks) {
        w.i64(a.until);
        w.u64(a.hi);
        w.u64(a.lo);
    }
    return {};
}

bool load(wire::reader& r, std::uint16_t v, std::size_t) {
    incoming.reset();
    if (!r.flag()) return r.ok();
    loaded l;
    l.name = r.text(maxText);
    l.index = static_cast<int>(r.u32());
    std::size_t n = r.count(maxClaims, 8);
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        std::string code = r.text(maxText);
        l.claims.emplace_back(std::move(code), r.text(maxText));
    }
    if (v >= 2) {
        l.asksCame = true;
        l.startedMs = r.i64();
        n = r.count(replayGuard::maxKept, 24);
        l.asks.reserve(n);
        for (std::size_t i = 0; i < n && r.ok(); ++i) {
            replayGuard::taken a;
            a.until = r.i64();
            a.hi = r.u64();
            a.lo = r.u64();
            l.asks.push_back(a);
        }
    }
    if (r.ok() && (l.index < -1 || l.index >= maxNodes)) r.fail("a fleet index out of range");
    incoming = std::move(l);
    return r.ok();
}

std::string adopt(carry::inFds&) {
    adopted = std::move(incoming);
    incoming.reset();
    return {};
}
}  // namespace

bool resumeCarried(node& n) {
    std::optional<loaded> l = std::move(adopted);
    adopted.reset();
    // Another name is another relay of the fleet: it starts afresh.
    if (!l || l->name != n.name()) return false;
    std::vector<std::pair<std::string, std::string>> kept, orphans;
    for (auto& c : l->claims) (relay::findRoom(c.first) ? kept : orphans).push_back(std::move(c));
    n.bring(l->index, std::move(kept));
    if (l->asksCame) n.bringAsks(l->startedMs, l->asks);
    for (auto& c : orphans) {
        n.bring(l->index, {c});
        n.release(c.first);
    }
    return true;
}

carry::part carryPart() {
    return {
        .name = "fleet",
        .version = partVersion,
        .save = save,
        .load = load,
        .adopt = adopt,
    };
}
}  // namespace fleet
