// Splicing through a kernel pipe (Linux only; built with the epoll poller).
#include "relay/splice.hpp"

#include "relay/pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace relay {
bool kernelPipe::open(std::size_t size) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    r_ = fds[0];
    w_ = fds[1];
    // A smaller pipe (the system's limit) still works: a gather then takes
    // more splices.
    ::fcntl(w_, F_SETPIPE_SZ, static_cast<int>(size));
    return true;
}

void kernelPipe::close() {
    if (w_ < 0) return;
    ::close(r_);
    ::close(w_);
    r_ = w_ = -1;
}

namespace {
std::size_t moved(ssize_t n, flow& f) {
    if (n > 0) {
        f = flow::moved;
        return static_cast<std::size_t>(n);
    }
    f = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ? flow::over : flow::full;
    return 0;
}
}  // namespace

std::size_t kernelPipe::fill(int fd, std::size_t n, flow& f) {
    for (;;) {
        ssize_t m = ::splice(fd, nullptr, w_, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m < 0 && errno == EINTR) continue;
        return moved(m, f);
    }
}

std::size_t kernelPipe::drain(int fd, std::size_t n, flow& f) {
    for (;;) {
        ssize_t m = ::splice(r_, nullptr, fd, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m < 0 && errno == EINTR) continue;
        if (m == 0) {
            f = flow::over;  // asked for bytes the pipe should hold: a fault
            return 0;
        }
        return moved(m, f);
    }
}

void setNonBlocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}
}  // namespace relay
