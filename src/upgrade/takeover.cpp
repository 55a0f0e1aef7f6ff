// The successor's side of an upgrade in place: hello, the state and its
// descriptors, every part read and adopted, ready, and the old relay's
// letting go, after which this process serves.
#include "common/log.hpp"
#include "common/version.hpp"
#include "upgrade/format.hpp"
#include "upgrade/heap.hpp"
#include "upgrade/upgrade.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace upgrade {
namespace {
constexpr auto stateWait = std::chrono::seconds(10);  // the old relay pauses and sends everything
constexpr auto goWait = std::chrono::seconds(10);     // it hears from the service manager and lets go
constexpr auto goneWait = std::chrono::seconds(5);    // it closes its copies of everything
constexpr std::size_t maxState = std::size_t(1) << 32;
constexpr std::size_t heapRoom = 32 << 20;  // made ready for the state and what the parts make of it
constexpr std::size_t maxFds = std::size_t(1) << 21;

// Why fd is not the channel from the relay that started this process, or
// empty when it is.
std::string notAChannel(int fd) {
    if (::fcntl(fd, F_GETFD) < 0) return "descriptor " + std::to_string(fd) + " is not open";
    auto option = [fd](int name) {
        int v = -1;
        socklen_t len = sizeof v;
        return ::getsockopt(fd, SOL_SOCKET, name, &v, &len) == 0 ? v : -1;
    };
    if (option(SO_DOMAIN) != AF_UNIX || option(SO_TYPE) != SOCK_SEQPACKET)
        return "descriptor " + std::to_string(fd) + " is no channel from a relay";
    return {};
}
}  // namespace

std::string noRelayText(const std::string& why) {
    return "Nothing to take over (" + why +
           "): --handover is for the new version that a running relay starts when it upgrades in place";
}

successor::successor(int fd) {
    if (auto why = notAChannel(fd); !why.empty()) {
        logs::printLine(noRelayText(why));
        ::_exit(1);
    }
    // Not passed on to the programs this process starts, its own successor
    // included.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    // Only the process that started this one hands over to it.
    ch_.reset(fd, ::getppid());
    // Ready before the old relay pauses: what it sends is read into this
    // thread's heap, and the parts make their live state there.
    warmHeap(heapRoom);
    wire::writer w;
    w.u32(formatVersion);
    w.text(build::version());
    if (!ch_.send(msg::hello, w.bytes(), {}, clock::now() + stateWait)) {
        logs::printLine(noRelayText(ch_.why()));
        ::_exit(1);
    }
}

void successor::refuse(const std::string& why) {
    wire::writer w;
    w.text(why);
    ch_.send(msg::refuse, w.bytes(), {}, clock::now() + std::chrono::seconds(1));
    // Nothing of this process may run on: its threads hold sockets that
    // are still the old relay's.
    ::_exit(1);
}

void successor::receive(const carry::parts& parts) {
    std::string bytes;
    std::vector<int> fds;
    auto until = clock::now() + stateWait;
    for (;;) {
        channel::message m;
        auto got = ch_.receive(m, until);
        if (got == channel::got::ended || got == channel::got::late) ::_exit(1);  // the old relay gave up first
        if (got != channel::got::message) refuse(ch_.why());
        fds.insert(fds.end(), m.fds.begin(), m.fds.end());
        if (m.type == msg::end) {
            wire::reader r(m.bytes);
            std::uint64_t size = r.u64();
            std::uint32_t count = r.u32();
            requested = carry::at<clock::time_point>(r.i64());
            frozen = carry::at<clock::time_point>(r.i64());
            from = r.text(256);
            fds_ = std::make_unique<carry::inFds>(std::move(fds));
            if (!r.ok() || size != bytes.size() || count != fds_->size()) refuse("the state came incomplete");
            break;
        }
        if (m.type != msg::state) refuse("a message out of turn");
        if (bytes.size() + m.bytes.size() > maxState || fds.size() > maxFds) refuse("the state is too large");
        bytes += m.bytes;
    }
    if (auto why = readState(parts, bytes, fds_->size(), loaded_); !why.empty()) refuse(why);
}

void successor::adopt(const carry::parts& parts) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!loaded_[i] || !parts[i].adopt) continue;
        if (auto why = parts[i].adopt(*fds_); !why.empty()) refuse(std::string(parts[i].name) + ": " + why);
    }
    fds_.reset();  // any that no part took
}

void successor::ready(const carry::parts& parts) {
    if (!ch_.send(msg::ready, {}, {}, clock::now() + goWait)) ::_exit(1);
    channel::message m;
    if (ch_.receive(m, clock::now() + goWait) != channel::got::message || m.type != msg::go) ::_exit(1);
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (loaded_[i] && parts[i].go) parts[i].go();
    // The old relay closes its copies of everything, the channel last.
    while (ch_.receive(m, clock::now() + goneWait) == channel::got::message) {
    }
    ch_.close();
}

void successor::resume(const carry::parts& parts) {
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (loaded_[i] && parts[i].resume) parts[i].resume();
    settleHeap();
}
}  // namespace upgrade
