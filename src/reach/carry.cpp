// Reachability's part of an upgrade in place: the record the panel shows
// and the router on which the port mapping was made, which the successor
// keeps (and renews, and removes when it stops).
#include "common/carry.hpp"
#include "reach/reach.hpp"

#include <optional>

namespace reach {
namespace {
constexpr std::size_t maxText = 4096;

std::optional<netState> incoming;

void putText(wire::writer& w, const std::string& s) { w.text(s); }

std::string save(wire::writer& w, carry::outFds&) {
    netState s = netStatus.get();
    for (auto* t : {&s.publicIP, &s.lanIP, &s.status}) putText(w, *t);
    for (bool b : {s.forwarded, s.checking, s.cgnat}) w.flag(b);
    w.flag(s.gw != nullptr);
    if (s.gw)
        for (auto* t : {&s.gw->control, &s.gw->service, &s.gw->localIP}) putText(w, *t);
    return {};
}

bool load(wire::reader& r, std::uint16_t, std::size_t) {
    netState s;
    for (auto* t : {&s.publicIP, &s.lanIP, &s.status}) *t = r.text(maxText);
    for (bool* b : {&s.forwarded, &s.checking, &s.cgnat}) *b = r.flag();
    if (r.flag()) {
        auto gw = std::make_shared<gateway>();
        for (auto* t : {&gw->control, &gw->service, &gw->localIP}) *t = r.text(maxText);
        s.gw = std::move(gw);
    }
    incoming = std::move(s);
    return r.ok();
}

std::string adopt(carry::inFds&) {
    if (incoming) netStatus.set([&](netState& s) { s = std::move(*incoming); });
    incoming.reset();
    return {};
}
}  // namespace

carry::part carryPart() {
    return {
        .name = "reach",
        .save = save,
        .load = load,
        .adopt = adopt,
    };
}
}  // namespace reach
