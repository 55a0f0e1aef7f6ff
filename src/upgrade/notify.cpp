// The service manager's notify protocol.
#include "upgrade/notify.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace upgrade {
namespace {
// The manager's address: a path, or an abstract name written with "@".
bool managerAddress(sockaddr_un& a, socklen_t& len) {
    const char* e = std::getenv("NOTIFY_SOCKET");
    // Unset or empty means that no manager is listening: managed() is then false and the handover
    // skips the change of main process.
    if (!e || !*e) return false;
    std::string_view path(e);
    // Strictly shorter than sun_path, which leaves room for the zero that ends a file path.
    if (path.size() >= sizeof a.sun_path || (path[0] != '/' && path[0] != '@')) return false;
    a = {};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (path[0] == '@') a.sun_path[0] = '\0';
    // A path counts its final zero, an abstract name must not, as each byte counted there is part
    // of the name. After the family field, "/run/n" takes 7 bytes and "@relay" takes 6.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '@' ? 0 : 1));
    return true;
}

// One datagram, with fd passed along when it is not -1.
bool sendToManager(std::string_view lines, int fd) {
    sockaddr_un a;
    socklen_t len;
    if (!managerAddress(a, len)) return false;
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    iovec iov{const_cast<char*>(lines.data()), lines.size()};
    msghdr m{};
    m.msg_name = &a;
    m.msg_namelen = len;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t n;
    do n = ::sendmsg(s, &m, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    ::close(s);
    // Success means only that the datagram was queued for the manager, not that it acted on it;
    // notifyBarrier is there to learn that.
    return n >= 0;
}
}  // namespace

// Looks only at the address in the environment and does not contact the manager.
bool managed() {
    sockaddr_un a;
    socklen_t len;
    return managerAddress(a, len);
}

bool notify(std::string_view lines) { return sendToManager(lines, -1); }

// Waits until the manager has worked through the messages sent before. It is passed the write end
// of a pipe, and the pipe's end is the answer. toManager relies on this after MAINPID, before this
// process may exit.
bool notifyBarrier(std::chrono::milliseconds limit) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    bool sent = sendToManager("BARRIER=1", p[1]);
    ::close(p[1]);
    // Our own write end had to be closed before polling: while it stayed open, the pipe could not
    // end and each wait would run to the limit.
    bool done = false;
    if (sent) {
        // The manager holds the other copy of the write end until it has
        // handled the messages before; its close ends the pipe.
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Recomputed on each turn, so that signals interrupting poll do not stretch the limit,
            // and rounded up so that 0.3 ms still waits 1 ms.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd q{p[0], POLLIN, 0};
            int n = ::poll(&q, 1, static_cast<int>(left));
            if (n > 0) {
                // Nothing is written to the pipe, so the expected event is the hang-up; an error
                // alone does not count as an answer.
                done = (q.revents & (POLLHUP | POLLIN)) != 0;
                break;
            }
            if (n < 0 && errno != EINTR) break;
        }
    }
    ::close(p[0]);
    // False covers a message that could not be sent as well as a manager too slow to answer;
    // toManager gives up the handover on either, and undo names this process as the main one
    // again.
    return done;
}
}  // namespace upgrade
