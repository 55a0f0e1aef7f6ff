// The handover's channel.
#include "upgrade/channel.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace upgrade {
namespace {
std::string sysText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// receive calls this on every refusal that comes after recvmsg has succeeded: by then the kernel
// has already opened the descriptors in this process, and returning without closing them would
// leak them.
void closeAll(const std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
}
}  // namespace

bool makePair(int fds[2]) {
    // SOCK_SEQPACKET keeps each message whole and still reports the other end's close.
    // Close-on-exec does not keep the successor from its end, since spawn's dup2 makes a copy
    // without that flag.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
    int on = 1;
    for (int i = 0; i < 2; ++i) {
        // Set on both ends before anything is sent: without it the kernel attaches no credentials,
        // and receive refuses every message.
        if (::setsockopt(fds[i], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
            // The closes below may overwrite errno, which start puts into its text.
            int e = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            errno = e;
            return false;
        }
    }
    return true;
}

void channel::close() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number makes a second close harmless: undo closes the channel and the
    // destructor does so again, when the number may already belong to another file.
    fd_ = -1;
}

bool channel::wait(short events, clock::time_point deadline) {
    for (;;) {
        // Rounded up, so that 0.4 ms left polls for 1 ms; rounded down it would count as late
        // before the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) {
            why_ = "no answer in time";
            return false;
        }
        pollfd p{fd_, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        // A hang-up or error on the socket ends the wait too; the caller's next sendmsg or recvmsg
        // then reports it.
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) {
            why_ = sysText("poll");
            return false;
        }
    }
}

bool channel::send(msg type, std::string_view bytes, std::span<const int> fds, clock::time_point deadline) {
    if (bytes.size() + 1 > maxMessage || fds.size() > maxFdsPerMessage) {
        why_ = "a message too large";
        return false;
    }
    // The type takes the first byte, which is why the limit counts one more than bytes: 65535
    // bytes of state make a full message of 65536.
    std::string body(1, static_cast<char>(type));
    body.append(bytes);
    iovec iov{body.data(), body.size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    std::vector<char> control;
    if (!fds.empty()) {
        control.resize(CMSG_SPACE(fds.size() * sizeof(int)));
        m.msg_control = control.data();
        m.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
    }
    for (;;) {
        // MSG_DONTWAIT leaves the waiting to wait(), which knows the deadline. A message goes out
        // whole or not at all, so a retry never repeats a part of it. MSG_NOSIGNAL turns a closed
        // other end into an error instead of SIGPIPE.
        if (::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return true;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            why_ = sysText("sendmsg");
            return false;
        }
        if (!wait(POLLOUT, deadline)) return false;
    }
}

channel::got channel::receive(message& out, clock::time_point deadline) {
    std::string body(maxMessage, '\0');
    // Room for the credentials and a full set of descriptors together; with less, the kernel would
    // cut the descriptors and set MSG_CTRUNC.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(maxFdsPerMessage * sizeof(int))];
    iovec iov{body.data(), body.size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n;
    for (;;) {
        n = ::recvmsg(fd_, &m, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            why_ = sysText("recvmsg");
            return got::bad;
        }
        // The text is what tells a passed deadline from a failed poll, so it must stay the same as
        // the one wait() sets.
        if (!wait(POLLIN, deadline)) return why_ == "no answer in time" ? got::late : got::bad;
    }
    std::vector<int> fds;
    bool fromPeer = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_RIGHTS) {
            // The header's length covers itself and its data: with 4-byte ints, three descriptors
            // make 12 bytes beyond CMSG_LEN(0), so k is 3.
            std::size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            std::size_t at = fds.size();
            fds.resize(at + k);
            std::memcpy(fds.data() + at, CMSG_DATA(c), k * sizeof(int));
        } else if (c->cmsg_type == SCM_CREDENTIALS) {
            ucred who;
            std::memcpy(&who, CMSG_DATA(c), sizeof who);
            fromPeer = who.pid == peer_ && who.uid == ::getuid();
        }
    }
    // send puts at least the type byte into each message, so zero bytes without descriptors mean
    // that the other end has closed.
    if (n == 0 && fds.empty()) return got::ended;
    // Checked only after the descriptors were gathered, because those that did arrive with a cut
    // message still have to be closed.
    if (m.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) {
        closeAll(fds);
        why_ = "a message was cut short";
        return got::bad;
    }
    if (!fromPeer) {
        closeAll(fds);
        why_ = "a message from another process than the one expected";
        return got::bad;
    }
    if (n < 1) {
        closeAll(fds);
        why_ = "an empty message";
        return got::bad;
    }
    // The byte is not checked against the known types; callers compare it with the ones they
    // expect.
    out.type = static_cast<msg>(body[0]);
    out.bytes.assign(body, 1, static_cast<std::size_t>(n) - 1);
    // Replaces what out.fds held without closing it, so a caller reusing a message must take its
    // descriptors first.
    out.fds = std::move(fds);
    return got::message;
}
}  // namespace upgrade
