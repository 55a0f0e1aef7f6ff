// The panel's part of an upgrade in place: its listener, with the
// connections waiting in it, and the chart's last minutes. Panel
// connections already open are not carried: the page polls again on a new
// one.
#include "common/carry.hpp"
#include "panel/history.hpp"
#include "panel/panel.hpp"

namespace panel {
namespace {
// 2: the history ring.
constexpr std::uint16_t partVersion = 2;

std::uint32_t incoming = carry::noFd;
std::vector<history::sample> incomingSamples;
std::int64_t incomingTotal = -1;

std::string save(wire::writer& w, carry::outFds& fds) {
    int fd = listenerFd();
    w.u32(fd < 0 ? carry::noFd : fds.add(fd));
    const history& h = relayHistory();
    auto v = h.samples();
    w.u32(static_cast<std::uint32_t>(v.size()));
    for (auto& s : v) {
        w.i64(s.players);
        w.i64(s.bytes);
    }
    w.i64(h.lastTotal());
    return {};
}

bool load(wire::reader& r, std::uint16_t v, std::size_t fdCount) {
    incoming = carry::fdIndex(r, fdCount, true);
    incomingSamples.clear();
    incomingTotal = -1;
    if (v < 2) return r.ok();
    std::size_t n = r.count(historySeconds, 16);
    incomingSamples.reserve(n);
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        history::sample s;
        s.players = r.i64();
        s.bytes = r.i64();
        incomingSamples.push_back(s);
    }
    incomingTotal = r.i64();
    return r.ok();
}

std::string adopt(carry::inFds& fds) {
    int fd = incoming == carry::noFd ? -1 : fds.take(incoming);
    if (incoming != carry::noFd && fd < 0) return "the panel's listener did not come";
    bringListener(fd);
    restoreHistory(incomingSamples, incomingTotal);
    incomingSamples.clear();
    return {};
}
}  // namespace

carry::part carryPart() {
    return {
        .name = "panel",
        .version = partVersion,
        .save = save,
        .load = load,
        .adopt = adopt,
    };
}
}  // namespace panel
