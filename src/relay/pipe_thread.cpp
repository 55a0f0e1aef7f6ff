// Pipe threads (Linux): each runs the pipes given to it on an epoll loop of
// its own, with both connections of a pipe registered once, edge-triggered,
// for reading and writing. A game message then costs one read and one write
// (and a share of the loop's wait), where a reactor that re-arms or peeks
// per wait costs four calls.
#include "relay/pipe.hpp"

#ifdef __linux__
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace relay {
namespace {
constexpr int maxEvents = 256;
constexpr auto sweepEvery = std::chrono::milliseconds(500);

class threadPipe;

// One pipe thread: its epoll set, an eventfd that wakes it for new pipes
// and closes asked from other threads, and the list of its pipes, whose
// deadlines it checks twice a second. All but the inbox is touched only by
// the thread itself.
class pipeThread {
public:
    pipeThread();
    void run();
    // From any thread: start p here, or close it.
    void post(std::shared_ptr<threadPipe> p, bool close);

    int ep = -1;
    char* buf;                // the copy buffer of every pipe here
    io::clock::time_point now;  // taken after each wait

    void add(threadPipe* p);
    void remove(threadPipe* p);
    // p has more to read but let others run first: it goes on after the
    // events now in hand.
    void later(std::shared_ptr<threadPipe> p, int dir);
    // p has ended: it is released after the events now in hand, which may
    // still name it.
    void bury(std::shared_ptr<threadPipe> p) { grave_.push_back(std::move(p)); }

private:
    struct order {
        std::shared_ptr<threadPipe> p;
        bool close;
    };
    void takeInbox();
    void sweep();

    int wake_ = -1;
    std::mutex mu_;
    std::vector<order> inbox_;  // mu_
    bool woken_ = false;        // mu_: the eventfd has been written since the inbox was last taken
    std::vector<order> orders_;
    std::vector<std::pair<std::shared_ptr<threadPipe>, int>> later_, running_;
    std::vector<std::shared_ptr<threadPipe>> grave_;
    threadPipe* head_ = nullptr;
    io::clock::time_point nextSweep_{};
};

// A running pipe on a pipe thread. Direction 0 copies the joiner's bytes to
// the host, direction 1 the host's to the joiner: direction d reads fd_[d]
// and writes fd_[1 - d]. A direction reads only when its source signalled
// data, into the thread's buffer, 16384 bytes per read: while reads come
// back full it reads on, up to eight in a row, and writes what it has in
// one call. A read that comes back short has emptied the socket (new data
// signals again), so a game message costs one read and one write. Only a
// write the destination cannot take now keeps the rest in a buffer of the
// direction's own, and the direction reads no more until it has gone out.
// Any failure, end of stream or passed deadline (read: 120 s without bytes,
// write: 30 s) closes both connections, which ends both directions at once.
class threadPipe final : public pipeBase {
public:
    threadPipe(pipeThread& t, int joinerFd, int hostFd, std::shared_ptr<room> r, std::unique_ptr<joinEntry> entry,
               net::hostSlot slot)
        : pipeBase(std::move(r), std::move(entry), std::move(slot)), t_(t), fd_{joinerFd, hostFd} {}

    ~threadPipe() override {
        for (int& fd : fd_)
            if (fd >= 0) ::close(fd);  // never started
    }

    void open() {
        auto self = std::static_pointer_cast<threadPipe>(shared_from_this());
        bool shut = opened();
        t_.post(self, false);
        if (shut) closeBoth();
    }

    void closeBoth() override { t_.post(std::static_pointer_cast<threadPipe>(shared_from_this()), true); }

    // On the thread, in the order the posts came.
    void begin(std::shared_ptr<threadPipe> self) {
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
        t_.add(this);
        dir_[0].deadline = dir_[1].deadline = t_.now + pipeIdle;
        if (closeAsked_) stop(0);
        // Bytes already waiting, sent right after the first line, are
        // signalled by the registration itself.
    }

    void close() {
        if (!started_) closeAsked_ = true;
        else stop(0);
    }

    void event(int i, std::uint32_t ev) {
        if (ended_) return;
        direction& w = dir_[1 - i];  // writes to fd i
        if (w.pending && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) flush(1 - i);
        if (ended_) return;
        direction& r = dir_[i];  // reads fd i
        if (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) r.ending = true;
        if (!r.pending && !r.queued && (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) copy(i);
    }

    // Goes on with a direction that had more to read.
    void resume(int d) {
        dir_[d].queued = false;
        if (!ended_ && !dir_[d].pending) copy(d);
    }

    // Called by the sweep.
    void expire(io::clock::time_point now) {
        for (int d = 0; d < 2 && !ended_; ++d)
            if (now >= dir_[d].deadline) stop(d);
    }

    threadPipe* prev_ = nullptr;  // in the thread's list
    threadPipe* next_ = nullptr;

private:
    struct direction {
        io::clock::time_point deadline{};
        std::unique_ptr<char[]> pending;  // the rest of a write in progress
        std::size_t off = 0, len = 0, total = 0;
        bool ending = false;  // the source signalled its end or an error: read until it shows
        bool queued = false;  // waits in the thread's later list
    };

    void copy(int d) {
        direction& s = dir_[d];
        int from = fd_[d], to = fd_[1 - d];
        char* buf = t_.buf;
        for (int b = 0; b < burstReads; ++b) {
            std::size_t have = 0;
            bool drained = false, end = false;
            while (have + copyChunk <= gatherMax) {
                ssize_t n = ::recv(from, buf + have, copyChunk, MSG_DONTWAIT);
                if (n > 0) {
                    have += static_cast<std::size_t>(n);
                    if (static_cast<std::size_t>(n) == copyChunk || s.ending) continue;
                    drained = true;
                } else if (n == 0) {
                    end = true;
                } else if (errno == EINTR) {
                    continue;
                } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    drained = true;
                } else {
                    end = true;
                }
                break;
            }
            if (have > 0) {
                std::size_t w = 0;
                if (!send(to, buf, have, w)) return stop(d);
                if (w < have) return hold(d, buf + w, have - w, have);
                count(have);
            }
            if (end) return stop(d);
            if (drained) {
                s.deadline = t_.now + pipeIdle;
                return;
            }
        }
        // More may be waiting, and an edge-triggered source will not say so
        // again: go on after the others.
        s.deadline = t_.now + pipeIdle;
        s.queued = true;
        t_.later(std::static_pointer_cast<threadPipe>(shared_from_this()), d);
    }

    // Writes what it can; false on a failure other than a full socket.
    static bool send(int fd, const char* p, std::size_t n, std::size_t& written) {
        for (;;) {
            ssize_t w = ::send(fd, p + written, n - written, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w >= 0) {
                written += static_cast<std::size_t>(w);
                if (written == n || w == 0) return true;
                continue;  // a partial write: the next one tells whether the socket is full
            }
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }

    // The destination is full: keep the rest until it signals room. total
    // is what the copy read; it is counted once the rest is written.
    void hold(int d, const char* p, std::size_t rest, std::size_t total) {
        direction& s = dir_[d];
        s.deadline = t_.now + pipeWriteLimit;
        s.pending.reset(new char[rest]);
        std::memcpy(s.pending.get(), p, rest);
        s.off = 0;
        s.len = rest;
        s.total = total;
    }

    void flush(int d) {
        direction& s = dir_[d];
        std::size_t w = 0;
        if (!send(fd_[1 - d], s.pending.get() + s.off, s.len - s.off, w)) return stop(d);
        s.off += w;
        if (s.off < s.len) return;
        s.pending.reset();
        count(s.total);
        s.deadline = t_.now + pipeIdle;
        // The source's signals were passed over while the write was held.
        if (!s.queued) copy(d);
    }

    // Closes the source of direction d, then its destination, and ends the
    // pipe: with both connections closed neither direction has more to do.
    void stop(int d) {
        if (ended_) return;
        ended_ = true;
        for (int i : {d, 1 - d}) {
            // The registration goes first: a copy of the descriptor held
            // elsewhere (a child between fork and exec) would keep it alive.
            if (i < registered_) ::epoll_ctl(t_.ep, EPOLL_CTL_DEL, fd_[i], nullptr);
            ::close(fd_[i]);
            fd_[i] = -1;
        }
        dir_[0].pending.reset();
        dir_[1].pending.reset();
        if (registered_ == 2) t_.remove(this);
        closed();
        t_.bury(std::move(keep_));
    }

    pipeThread& t_;
    int fd_[2];
    direction dir_[2];
    std::shared_ptr<threadPipe> keep_;  // the thread's hold while the pipe runs
    int registered_ = 0;                // descriptors in the epoll set
    bool started_ = false, closeAsked_ = false, ended_ = false;
};

pipeThread::pipeThread() : buf(new char[gatherMax]) {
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

void pipeThread::post(std::shared_ptr<threadPipe> p, bool close) {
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
        else o.p->begin(o.p);
    }
    orders_.clear();
}

void pipeThread::add(threadPipe* p) {
    if (!head_) nextSweep_ = now + sweepEvery;
    p->prev_ = nullptr;
    p->next_ = head_;
    if (head_) head_->prev_ = p;
    head_ = p;
}

void pipeThread::remove(threadPipe* p) {
    if (p->prev_) p->prev_->next_ = p->next_;
    else head_ = p->next_;
    if (p->next_) p->next_->prev_ = p->prev_;
    p->prev_ = p->next_ = nullptr;
}

void pipeThread::later(std::shared_ptr<threadPipe> p, int dir) { later_.emplace_back(std::move(p), dir); }

void pipeThread::sweep() {
    for (threadPipe* p = head_; p;) {
        threadPipe* next = p->next_;  // expire removes p at most, never another pipe
        p->expire(now);
        p = next;
    }
    nextSweep_ = now + sweepEvery;
}

void pipeThread::run() {
    epoll_event evs[maxEvents];
    for (;;) {
        int timeout = -1;
        if (!later_.empty()) {
            timeout = 0;
        } else if (head_) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(nextSweep_ - io::clock::now()).count();
            timeout = left < 0 ? 0 : static_cast<int>(left);
        }
        int n = ::epoll_wait(ep, evs, maxEvents, timeout);
        if (n < 0) n = 0;  // interrupted by a signal
        now = io::clock::now();
        for (int i = 0; i < n; ++i) {
            std::uint64_t tag = evs[i].data.u64;
            if (tag == 0) {
                takeInbox();
                continue;
            }
            auto* p = reinterpret_cast<threadPipe*>(static_cast<std::uintptr_t>(tag & ~std::uint64_t(1)));
            p->event(static_cast<int>(tag & 1), evs[i].events);
        }
        if (!later_.empty()) {
            running_.swap(later_);
            for (auto& [p, d] : running_) p->resume(d);
            running_.clear();
        }
        if (head_ && now >= nextSweep_) sweep();
        grave_.clear();
    }
}

// Filled once by startPipeThreads before any connection is accepted, then
// only read; never destroyed, as its threads run until the process ends.
auto& threads = *new std::vector<std::unique_ptr<pipeThread>>;
std::atomic<unsigned> turn{0};
}  // namespace

bool pipeThreadsRunning() { return !threads.empty(); }

void startPipeThreads(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        auto& t = threads.emplace_back(std::make_unique<pipeThread>());
        std::thread([&t = *t] { t.run(); }).detach();
    }
}

void startThreadPipe(tcp::socket joiner, tcp::socket host, std::shared_ptr<room> r, std::unique_ptr<joinEntry> entry,
                     net::hostSlot slot) {
    // Out of their contexts: the descriptors stay open and become the pipe's.
    error_code ec;
    int jfd = joiner.release(ec);
    if (ec) jfd = -1;
    int hfd = host.release(ec);
    if (ec) hfd = -1;
    auto& t = *threads[turn.fetch_add(1, std::memory_order_relaxed) % threads.size()];
    auto p = std::make_shared<threadPipe>(t, jfd, hfd, std::move(r), std::move(entry), std::move(slot));
    p->open();
}
}  // namespace relay
#endif
