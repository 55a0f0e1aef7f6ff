// Splicing through a kernel pipe (Linux only; built with the epoll poller).
#include "relay/splice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace relay {
namespace {
void setNonBlocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

std::size_t moved(ssize_t n, flow& f) {
    if (n > 0) {
        f = flow::moved;
        return static_cast<std::size_t>(n);
    }
    f = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ? flow::over : flow::full;
    return 0;
}
}  // namespace

std::unique_ptr<stage> kernelPipe::open(int from, int to) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
    // A smaller pipe (the system's limit) still works: a gather then takes
    // more splices.
    ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(gatherMax));
    setNonBlocking(from);
    setNonBlocking(to);
    return std::unique_ptr<stage>(new kernelPipe(fds[0], fds[1], from, to));
}

std::unique_ptr<stage> kernelPipe::adopt(std::array<int, 2> ends, int from, int to) {
    return std::unique_ptr<stage>(new kernelPipe(ends[0], ends[1], from, to));
}

kernelPipe::~kernelPipe() {
    ::close(r_);
    ::close(w_);
}

gathered kernelPipe::fill(bytePipe&, int) {
    gathered g;
    flow f = flow::moved;
    while (g.n < gatherMax && f == flow::moved) {
        ssize_t m = ::splice(from_, nullptr, w_, nullptr, gatherMax - g.n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m < 0 && errno == EINTR) continue;
        g.n += moved(m, f);
    }
    g.end = f == flow::over;
    // With the pipe empty, nothing to give can only be the source's: it is
    // drained. With bytes in, the pipe may have been what was full.
    g.drained = f == flow::full && g.n == 0;
    return g;
}

std::size_t kernelPipe::drain(bytePipe&, int, std::size_t n, flow& f) {
    for (;;) {
        ssize_t m = ::splice(r_, nullptr, to_, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m < 0 && errno == EINTR) continue;
        if (m == 0) {
            f = flow::over;  // asked for bytes the pipe should hold: a fault
            return 0;
        }
        return moved(m, f);
    }
}
}  // namespace relay
