// The epoll poller (Linux): pipe threads, each running the pipes given to
// it on an epoll loop of its own, with both connections of a pipe
// registered once, edge-triggered, for reading and writing. A game message
// then costs one read and one write (and a share of the loop's wait), where
// a reactor that re-arms or peeks per wait costs four calls.
//
// An event names its pipe by the pipe's slot in its thread's table, not by
// its address: the sets go along in a handover with their registrations,
// and the successor puts each pipe in the slot it had. A name that outlives
// its pipe (a registration a copy of the descriptor held elsewhere keeps,
// or one of a slot given again) brings at most a read that finds nothing.
#include "relay/pipe.hpp"
#include "relay/splice.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace relay {
namespace {
constexpr int maxEvents = 256;
constexpr std::uint64_t wakeTag = 0;  // the thread's eventfd; pipes' tags are slot * 2 + end, slots from 1

class epollPipe;

// Pipes a handover brought, for one pipe thread to make, and the count of
// threads still making theirs.
struct carriedBatch {
    std::vector<carriedPipe> pipes;
    struct done {
        std::mutex mu;
        std::condition_variable cv;
        std::size_t left = 0;
    };
    std::shared_ptr<done> all;
};

// The pipe threads' stop for a handover: each stops between two of its
// turns until released.
class threadHold {
public:
    explicit threadHold(std::size_t n) : n_(n) {}
    void stop() {
        std::unique_lock lock(mu_);
        ++stopped_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
    }
    bool waitAll(io::clock::duration limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [this] { return stopped_ == n_; });
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t n_, stopped_ = 0;
    bool released_ = false;
};

// One pipe thread: its epoll set, an eventfd that wakes it for new pipes
// and closes asked from other threads, and the list of its pipes. All but
// the inbox is touched only by the thread itself.
class pipeThread {
public:
    pipeThread();
    void run();
    // From any thread: start p here, or close it.
    void post(std::shared_ptr<epollPipe> p, bool close);
    // From any thread: stop between two turns until h is released. The
    // orders posted before are carried out first, and the events taken in.
    void hold(std::shared_ptr<threadHold> h);
    // From any thread, for a handover: make the pipes of b; start them all
    // (on set, when it came with them).
    void make(std::shared_ptr<carriedBatch> b);
    void wake(int set);

    // The pipe in slot, or none.
    epollPipe* at(std::uint64_t slot) const { return slot < slots_.size() ? slots_[slot] : nullptr; }
    std::uint32_t place(epollPipe* p);
    bool placeAt(std::uint32_t slot, epollPipe* p);
    void vacate(std::uint32_t slot);

    int ep = -1;
    io::clock::time_point now;  // taken after each wait
    pipeList pipes;

    void later(std::shared_ptr<epollPipe> p, int d) { later_.emplace_back(std::move(p), d); }
    // p has ended: it is released after the events now in hand, which may
    // still name it.
    void bury(std::shared_ptr<epollPipe> p) { grave_.push_back(std::move(p)); }

private:
    struct order {
        enum class kind { start, close, hold, make, wake } k;
        std::shared_ptr<epollPipe> p;
        std::shared_ptr<threadHold> hold;
        std::shared_ptr<carriedBatch> batch;
        int set = -1;
    };
    void push(order o);
    void takeInbox();
    void makeCarried(carriedBatch& b);
    void wakeCarried(int set);

    int wake_ = -1;
    std::mutex mu_;
    std::vector<order> inbox_;  // mu_
    bool woken_ = false;        // mu_: the eventfd has been written since the inbox was last taken
    std::vector<order> orders_;
    std::vector<std::pair<std::shared_ptr<epollPipe>, int>> later_, running_;
    std::vector<std::shared_ptr<epollPipe>> grave_;
    std::shared_ptr<threadHold> holding_;  // asked: the thread stops after the events in hand
    std::vector<epollPipe*> slots_{nullptr};
    std::vector<std::uint32_t> free_;
    std::vector<std::shared_ptr<epollPipe>> carried_;  // made for a handover, not started yet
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
        if (!enter()) return stop(0);
        begin(t_.pipes);
        if (closeAsked_) stop(0);
        // Bytes already waiting, sent right after the first line, are
        // signalled by the registration itself.
    }

    // A pipe a handover brought, on its thread: in the slot it had when its
    // set came with it (its ends are registered there already).
    void takeSlot(std::uint32_t slot) {
        if (!t_.placeAt(slot, this)) return;
        slot_ = slot;
        registered_ = 2;
        inSet_ = true;
    }
    // Starts it: the edges that came since its old thread stopped wait in
    // the set; without the set, its ends are registered now, and each
    // direction reads what came meanwhile.
    void wake(std::shared_ptr<epollPipe> self) {
        keep_ = std::move(self);
        started_ = true;
        // A room shut on its way here, or a close from the panel, ends it
        // before it moves a byte more.
        if (closeAsked_) return stop(0);
        if (inSet_) return rejoin(t_.pipes, true);
        if (!enter()) return stop(0);
        rejoin(t_.pipes, false);
    }

    void close() {
        if (!started_) closeAsked_ = true;
        else stop(0);
    }

    // For a handover: the pipe with its ends and its place, and a pipe
    // made from one.
    pipeRecord carry(int set) const {
        pipeRecord rec = record();
        rec.end[0] = fd_[0];
        rec.end[1] = fd_[1];
        rec.set = set;
        rec.slot = slot_;
        return rec;
    }
    // A room being shut has the pipe closed as it starts.
    void bringFrom(pipeRecord& rec) {
        std::unique_ptr<stage> kernel[2];
        for (int d = 0; d < 2; ++d)
            if (rec.dir[d].kernel[0] >= 0) kernel[d] = kernelPipe::adopt(rec.dir[d].kernel, fd_[d], fd_[1 - d]);
        if (bring(rec, kernel)) closeAsked_ = true;
    }

    void event(int i, std::uint32_t ev) {
        if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) writable(1 - i);
        if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable(i, ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR));
    }

private:
    // Both ends into the epoll set, for reading and writing, edge-triggered,
    // under a slot of the thread.
    bool enter() {
        slot_ = t_.place(this);
        for (int i = 0; i < 2; ++i) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            ev.data.u64 = std::uint64_t(slot_) * 2 + static_cast<std::uint64_t>(i);
            if (::epoll_ctl(t_.ep, EPOLL_CTL_ADD, fd_[i], &ev) != 0) {
                registered_ = i;
                return false;
            }
        }
        registered_ = 2;
        return true;
    }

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
        // elsewhere (a child between fork and exec) would keep it alive. One
        // that came with the set is under the old relay's number of the
        // descriptor, and goes with the last copy.
        if (i < registered_ && !inSet_) ::epoll_ctl(t_.ep, EPOLL_CTL_DEL, fd_[i], nullptr);
        ::close(fd_[i]);
        fd_[i] = -1;
    }

    void released() override {
        if (slot_) t_.vacate(slot_);
        slot_ = 0;
        t_.bury(std::move(keep_));
    }
    io::clock::time_point now() override { return t_.now; }
    std::unique_ptr<stage> spliceStage(int d) override { return kernelPipe::open(fd_[d], fd_[1 - d]); }

    pipeThread& t_;
    int fd_[2];
    std::shared_ptr<epollPipe> keep_;  // the thread's hold while the pipe runs
    int registered_ = 0;               // descriptors in the epoll set
    std::uint32_t slot_ = 0;           // in the thread's table; 0: none
    bool started_ = false, closeAsked_ = false;
    bool inSet_ = false;  // a handover brought it with its registrations
};

// The eventfd is edge-triggered: the one of an old relay's thread, in a set
// that came in a handover, signals this thread at most once per write.
void listen(int ep, int wake) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = wakeTag;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
        std::perror("pipe thread");
        std::abort();
    }
}

pipeThread::pipeThread() {
    ep = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep < 0 || wake_ < 0) {
        std::perror("pipe thread");
        std::abort();
    }
    listen(ep, wake_);
}

std::uint32_t pipeThread::place(epollPipe* p) {
    if (free_.empty()) {
        slots_.push_back(p);
        return static_cast<std::uint32_t>(slots_.size() - 1);
    }
    std::uint32_t s = free_.back();
    free_.pop_back();
    slots_[s] = p;
    return s;
}

bool pipeThread::placeAt(std::uint32_t slot, epollPipe* p) {
    if (slot == 0) return false;
    if (slot >= slots_.size()) slots_.resize(slot + 1, nullptr);
    if (slots_[slot]) return false;
    slots_[slot] = p;
    return true;
}

void pipeThread::vacate(std::uint32_t slot) {
    slots_[slot] = nullptr;
    free_.push_back(slot);
}

void pipeThread::post(std::shared_ptr<epollPipe> p, bool close) {
    push({close ? order::kind::close : order::kind::start, std::move(p), nullptr, nullptr});
}

void pipeThread::hold(std::shared_ptr<threadHold> h) { push({order::kind::hold, nullptr, std::move(h), nullptr}); }

void pipeThread::make(std::shared_ptr<carriedBatch> b) { push({order::kind::make, nullptr, nullptr, std::move(b)}); }

void pipeThread::wake(int set) { push({order::kind::wake, nullptr, nullptr, nullptr, set}); }

void pipeThread::makeCarried(carriedBatch& b) {
    carried_.reserve(carried_.size() + b.pipes.size());
    for (auto& c : b.pipes) {
        auto r = c.rec.r;
        auto p = std::make_shared<epollPipe>(*this, c.rec.end[0], c.rec.end[1], std::move(r), std::move(c.entry),
                                             std::move(c.slot));
        p->bringFrom(c.rec);
        if (c.rec.set >= 0) p->takeSlot(c.rec.slot);
        carried_.push_back(std::move(p));
    }
    b.pipes.clear();
    std::lock_guard lock(b.all->mu);
    if (--b.all->left == 0) b.all->cv.notify_all();
}

// The set that came with the pipes becomes the thread's: its own eventfd
// goes in, and the set it had (with nothing but the eventfd) is closed.
void pipeThread::wakeCarried(int set) {
    if (set >= 0) {
        listen(set, wake_);
        ::close(ep);
        ep = set;
    }
    // The slots the old relay's thread had free are given again.
    for (auto i = slots_.size(); i-- > 1;)
        if (!slots_[i]) free_.push_back(static_cast<std::uint32_t>(i));
    for (auto& p : carried_) p->wake(p);
    carried_.clear();
    carried_.shrink_to_fit();
}

void pipeThread::push(order o) {
    bool wake;
    {
        std::lock_guard lock(mu_);
        inbox_.push_back(std::move(o));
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
        switch (o.k) {
            case order::kind::start: o.p->start(o.p); break;
            case order::kind::close: o.p->close(); break;
            case order::kind::hold: holding_ = std::move(o.hold); break;
            case order::kind::make: makeCarried(*o.batch); break;
            case order::kind::wake: wakeCarried(o.set); break;
        }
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
            if (tag == wakeTag) {
                takeInbox();
                continue;
            }
            if (auto* p = at(tag >> 1)) p->event(static_cast<int>(tag & 1), evs[i].events);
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
        // For a handover: every event taken in has been seen to, so the
        // set holds every edge that comes from now on.
        if (holding_) std::exchange(holding_, nullptr)->stop();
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

namespace {
std::shared_ptr<threadHold> holding;  // while a handover holds the pipe threads
}  // namespace

bool holdPipes() {
    auto h = std::make_shared<threadHold>(threads.size());
    for (auto& t : threads) t->hold(h);
    if (!h->waitAll(std::chrono::seconds(1))) {
        h->release();
        return false;
    }
    holding = std::move(h);
    return true;
}

void releasePipes() {
    if (holding) holding->release();
    holding.reset();
}

std::vector<pipeRecord> pipeRecords() {
    std::vector<pipeRecord> out;
    for (std::size_t i = 0; i < threads.size(); ++i)
        for (bytePipe* p = threads[i]->pipes.first(); p; p = p->next_)
            out.push_back(static_cast<epollPipe*>(p)->carry(static_cast<int>(i)));
    return out;
}

std::vector<int> pipeSets() {
    std::vector<int> out;
    for (auto& t : threads) out.push_back(t->ep);
    return out;
}

namespace {
std::vector<int> carriedSets;  // by thread, until startCarried

// Whether fd is an epoll set, without touching what it holds: taking out a
// descriptor it does not hold fails as such only for a set.
bool isSet(int fd) {
    int probe = ::eventfd(0, EFD_CLOEXEC);
    epoll_event ev{};
    bool set = probe >= 0 && ::epoll_ctl(fd, EPOLL_CTL_DEL, probe, &ev) != 0 && errno == ENOENT;
    if (probe >= 0) ::close(probe);
    return set;
}
}  // namespace

void adoptPipes(std::vector<int> sets, std::vector<carriedPipe> pipes) {
    // As many threads as sets came, at least.
    for (int& fd : sets)
        if (fd >= 0 && !isSet(fd)) {
            ::close(fd);
            fd = -1;
        }
    if (threads.size() < sets.size()) startPipeThreads(static_cast<unsigned>(sets.size() - threads.size()));
    std::size_t n = threads.size();
    carriedSets.assign(n, -1);
    for (std::size_t i = 0; i < sets.size(); ++i) carriedSets[i] = sets[i];
    auto all = std::make_shared<carriedBatch::done>();
    all->left = n;
    std::vector<std::shared_ptr<carriedBatch>> batches;
    for (std::size_t i = 0; i < n; ++i) {
        batches.push_back(std::make_shared<carriedBatch>());
        batches.back()->all = all;
    }
    for (auto& c : pipes) {
        // A pipe goes to the thread of its set; one whose set did not come,
        // to the next in turn, which registers its ends afresh.
        auto set = static_cast<std::size_t>(c.rec.set);
        bool kept = c.rec.set >= 0 && set < sets.size() && sets[set] >= 0;
        if (!kept) c.rec.set = -1;
        std::size_t t = kept ? set : turn.fetch_add(1, std::memory_order_relaxed) % n;
        batches[t]->pipes.push_back(std::move(c));
    }
    for (std::size_t i = 0; i < n; ++i) threads[i]->make(std::move(batches[i]));
    std::unique_lock lock(all->mu);
    all->cv.wait(lock, [&] { return all->left == 0; });
}

void startCarried() {
    for (std::size_t i = 0; i < threads.size(); ++i) threads[i]->wake(i < carriedSets.size() ? carriedSets[i] : -1);
    carriedSets.clear();
}
}  // namespace relay
