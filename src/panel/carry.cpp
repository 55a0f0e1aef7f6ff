// The panel's part of an upgrade in place: its listener, with the
// connections waiting in it. Panel connections already open are not
// carried: the page polls again on a new one.
#include "common/carry.hpp"
#include "panel/panel.hpp"

namespace panel {
namespace {
std::uint32_t incoming = carry::noFd;

std::string save(wire::writer& w, carry::outFds& fds) {
    int fd = listenerFd();
    w.u32(fd < 0 ? carry::noFd : fds.add(fd));
    return {};
}

bool load(wire::reader& r, std::uint16_t, std::size_t fdCount) {
    incoming = carry::fdIndex(r, fdCount, true);
    return r.ok();
}

std::string adopt(carry::inFds& fds) {
    int fd = incoming == carry::noFd ? -1 : fds.take(incoming);
    if (incoming != carry::noFd && fd < 0) return "the panel's listener did not come";
    bringListener(fd);
    return {};
}
}  // namespace

carry::part carryPart() {
    carry::part p;
    p.name = "panel";
    p.save = save;
    p.load = load;
    p.adopt = adopt;
    return p;
}
}  // namespace panel
