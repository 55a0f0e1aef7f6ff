// The shell's part of an upgrade in place: the configuration as the
// running relay has it (its command line may say otherwise), the start time,
// so that the uptime goes on, and the relay listener with the connections
// waiting in it.
#include "app/app.hpp"
#include "app/config.hpp"
#include "common/carry.hpp"

#include <optional>

namespace app {
namespace {
constexpr std::size_t maxPath = 4096;

struct loaded {
    int relayPort = 0, panelPort = 0;
    bool serverMode = false;
    std::string passwordFile;
    std::int64_t startedAt = 0;
    std::uint32_t listener = carry::noFd;
};
std::optional<loaded> incoming;

std::string save(wire::writer& w, carry::outFds& fds) {
    if (relayListenerFd < 0) return "the relay has no listener";
    w.u32(static_cast<std::uint32_t>(relayPort));
    w.u32(static_cast<std::uint32_t>(panelPort));
    w.flag(serverMode);
    w.text(passwordFile);
    w.i64(carry::ns(startedAt));
    w.u32(fds.add(relayListenerFd));
    return {};
}

bool load(wire::reader& r, std::uint16_t, std::size_t fdCount) {
    loaded l;
    l.relayPort = static_cast<int>(r.u32());
    l.panelPort = static_cast<int>(r.u32());
    l.serverMode = r.flag();
    l.passwordFile = r.text(maxPath);
    l.startedAt = r.i64();
    l.listener = carry::fdIndex(r, fdCount);
    if (r.ok() && (l.relayPort < 1 || l.relayPort > 65535 || l.panelPort < 1 || l.panelPort > 65535))
        r.fail("the ports are out of range");
    incoming = std::move(l);
    return r.ok();
}

std::string adopt(carry::inFds& fds) {
    loaded l = std::move(*incoming);
    incoming.reset();
    relayPort = l.relayPort;
    panelPort = l.panelPort;
    serverMode = l.serverMode;
    passwordFile = std::move(l.passwordFile);
    startedAt = carry::at<std::chrono::steady_clock::time_point>(l.startedAt);
    broughtListenerFd = fds.take(l.listener);
    if (broughtListenerFd < 0) return "the relay's listener did not come";
    return {};
}
}  // namespace

carry::part carryPart() {
    return {
        .name = "app",
        .save = save,
        .load = load,
        .adopt = adopt,
    };
}
}  // namespace app
