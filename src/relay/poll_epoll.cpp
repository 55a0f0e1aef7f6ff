// The epoll poller (Linux): pipe threads, each running the pipes given to
// it on an epoll loop of its own, with both connections of a pipe
// registered once, edge-triggered, for reading and writing. A game message
// then costs one read and one write (and a share of the loop's wait), where
// a reactor that re-arms or peeks per wait costs four calls.
#include "relay/pipe.hpp"
#include "relay/splice.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace relay {
namespace {
constexpr int maxEvents = 256;

class epollPipe;

// One pipe thread: its epoll set, an eventfd that wakes it for new pipes
// and closes asked from other threads, and the list of its pipes. All but
// the inbox is touched only by the thread itself.
class pipeThread {
public:
    pipeThread();
    void run();
    // From any thread: start p here, or close it.
    void post(std::shared_ptr<epollPipe> p, bool close);

    int ep = -1;
    io::clock::time_point now;  // taken after each wait
    pipeList pipes;

    void later(std::shared_ptr<epollPipe> p, int d) { later_.emplace_back(std::move(p), d); }
    // p has ended: it is released after the events now in hand, which may
    // still name it.
    void bury(std::shared_ptr<epollPipe> p) { grave_.push_back(std::move(p)); }

private:
    struct order {
        std::shared_ptr<epollPipe> p;
        bool close;
    };
    void takeInbox();

    int wake_ = -1;
    std::mutex mu_;
    std::vector<order> inbox_;  // mu_
    bool woken_ = false;        // mu_: the eventfd has been written since the inbox was last taken
    std::vector<order> orders_;
    std::vector<std::pair<std::shared_ptr<epollPipe>, int>> later_, running_;
    std::vector<std::shared_ptr<epollPipe>> grave_;
    io::clock::time_point nextSweep_{};
};

// A pipe on a pipe thread: its ends are plain descriptors in the thread's
// epoll set, each tagged with the pipe and its end. An edge names what
// changed: room to write on end i lets the direction that writes it go on,
// bytes or an end on end i the direction that reads it. A read that comes
// back short has emptied its socket, since new bytes and the end signal
// again.
class epollPipe final : public bytePipe {
public:
    epollPipe(pipeThread& t, int joinerFd, int hostFd, std::shared_ptr<room> r, std::unique_ptr<joinEntry> entry,
              net::hostSlot slot)
        : bytePipe(std::move(r), std::move(entry), std::move(slot), true), t_(t), fd_{joinerFd, hostFd} {}

    ~epollPipe() override {
        for (int& fd : fd_)
            if (fd >= 0) ::close(fd);  // never started
    }

    void open() {
        auto self = std::static_pointer_cast<epollPipe>(shared_from_this());
        bool shut = opened();
        t_.post(self, false);
        if (shut) closeBoth();
    }

    void closeBoth() override { t_.post(std::static_pointer_cast<epollPipe>(shared_from_this()), true); }

    // On the thread, in the order the posts came.
    void start(std::shared_ptr<epollPipe> self) {
        keep_ = std::move(self);
        started_ = true;
        for (int i = 0; i < 2; ++i) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            ev.data.u64 = reinterpret_cast<std::uintptr_t>(this) | static_cast<std::uintptr_t>(i);
            if (::epoll_ctl(t_.ep, EPOLL_CTL_ADD, fd_[i], &ev) != 0) {
                registered_ = i;
                return stop(0);
            }
        }
        registered_ = 2;
        begin(t_.pipes);
        if (closeAsked_) stop(0);
        // Bytes already waiting, sent right after the first line, are
        // signalled by the registration itself.
    }

    void close() {
        if (!started_) closeAsked_ = true;
        else stop(0);
    }

    void event(int i, std::uint32_t ev) {
        if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) writable(1 - i);
        if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable(i, ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR));
    }

private:
    std::size_t receive(int end, char* p, std::size_t n, flow& f) override {
        for (;;) {
            ssize_t got = ::recv(fd_[end], p, n, MSG_DONTWAIT);
            if (got > 0) {
                f = flow::moved;
                return static_cast<std::size_t>(got);
            }
            if (got < 0 && errno == EINTR) continue;
            f = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? flow::full : flow::over;
            return 0;
        }
    }

    std::size_t transmit(int end, const char* p, std::size_t n, flow& f) override {
        for (;;) {
            ssize_t w = ::send(fd_[end], p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w >= 0) {
                f = w > 0 ? flow::moved : flow::full;
                return static_cast<std::size_t>(w);
            }
            if (errno == EINTR) continue;
            f = errno == EAGAIN || errno == EWOULDBLOCK ? flow::full : flow::over;
            return 0;
        }
    }

    // Edge-triggered registrations for both ways cover every wait.
    void awaitReadable(int) override {}
    void awaitWritable(int) override {}

    void later(int d) override { t_.later(std::static_pointer_cast<epollPipe>(shared_from_this()), d); }

    void closeEnd(int i) override {
        // The registration goes first: a copy of the descriptor held
        // elsewhere (a child between fork and exec) would keep it alive.
        if (i < registered_) ::epoll_ctl(t_.ep, EPOLL_CTL_DEL, fd_[i], nullptr);
        ::close(fd_[i]);
        fd_[i] = -1;
    }

    void released() override { t_.bury(std::move(keep_)); }
    io::clock::time_point now() override { return t_.now; }
    std::unique_ptr<stage> spliceStage(int d) override { return kernelPipe::open(fd_[d], fd_[1 - d]); }

    pipeThread& t_;
    int fd_[2];
    std::shared_ptr<epollPipe> keep_;  // the thread's hold while the pipe runs
    int registered_ = 0;               // descriptors in the epoll set
    bool started_ = false, closeAsked_ = false;
};

pipeThread::pipeThread() {
    ep = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (ep < 0 || wake_ < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, wake_, &ev) != 0) {
        std::perror("pipe thread");
        std::abort();
    }
}

void pipeThread::post(std::shared_ptr<epollPipe> p, bool close) {
    bool wake;
    {
        std::lock_guard lock(mu_);
        inbox_.push_back({std::move(p), close});
        wake = !std::exchange(woken_, true);
    }
    if (wake) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }
}

void pipeThread::takeInbox() {
    std::uint64_t v;
    [[maybe_unused]] auto n = ::read(wake_, &v, sizeof v);
    {
        std::lock_guard lock(mu_);
        orders_.swap(inbox_);
        woken_ = false;
    }
    for (auto& o : orders_) {
        if (o.close) o.p->close();
        else o.p->start(o.p);
    }
    orders_.clear();
}

void pipeThread::run() {
    epoll_event evs[maxEvents];
    for (;;) {
        int timeout = -1;
        if (!later_.empty()) {
            timeout = 0;
        } else if (!pipes.empty()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(nextSweep_ - io::clock::now()).count();
            timeout = left < 0 ? 0 : static_cast<int>(left);
        }
        bool idle = pipes.empty();
        int n = ::epoll_wait(ep, evs, maxEvents, timeout);
        if (n < 0) n = 0;  // interrupted by a signal
        now = io::clock::now();
        if (idle) nextSweep_ = now + pipeList::sweepEvery;
        for (int i = 0; i < n; ++i) {
            std::uint64_t tag = evs[i].data.u64;
            if (tag == 0) {
                takeInbox();
                continue;
            }
            auto* p = reinterpret_cast<epollPipe*>(static_cast<std::uintptr_t>(tag & ~std::uint64_t(1)));
            p->event(static_cast<int>(tag & 1), evs[i].events);
        }
        if (!later_.empty()) {
            running_.swap(later_);
            for (auto& [p, d] : running_) p->resume(d);
            running_.clear();
        }
        if (!pipes.empty() && now >= nextSweep_) {
            pipes.sweep(now);
            nextSweep_ = now + pipeList::sweepEvery;
        }
        grave_.clear();
    }
}

// Filled once by startPipeThreads before any connection is accepted, then
// only read; never destroyed, as its threads run until the process ends.
auto& threads = *new std::vector<std::unique_ptr<pipeThread>>;
std::atomic<unsigned> turn{0};
}  // namespace

void startPipeThreads(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        auto& t = threads.emplace_back(std::make_unique<pipeThread>());
        std::thread([&t = *t] { t.run(); }).detach();
    }
}

void startPipe(const io::asio::any_io_executor&, tcp::socket joiner, tcp::socket host, std::shared_ptr<room> r,
               std::unique_ptr<joinEntry> entry, net::hostSlot slot) {
    // Out of their contexts: the descriptors stay open and become the pipe's.
    error_code ec;
    int jfd = joiner.release(ec);
    if (ec) jfd = -1;
    int hfd = host.release(ec);
    if (ec) hfd = -1;
    auto& t = *threads[turn.fetch_add(1, std::memory_order_relaxed) % threads.size()];
    auto p = std::make_shared<epollPipe>(t, jfd, hfd, std::move(r), std::move(entry), std::move(slot));
    p->open();
}
}  // namespace relay
