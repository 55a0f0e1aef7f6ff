// The pipe's shared bookkeeping, and the pipe that runs on its joiner's
// context: the portable form, used where no pipe threads run.
#include "relay/pipe.hpp"

#include "app/log.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <cstring>

namespace relay {
using app::logf;

joinEntry::~joinEntry() {
    {
        std::lock_guard lock(r->mu);
        r->waiting.erase(id);
    }
    std::lock_guard lock(roomsMu);
    pending.erase(id);
}

bool pipeBase::opened() {
    playersNow.fetch_add(1, std::memory_order_relaxed);
    bool shut;
    {
        std::lock_guard lock(r_->mu);
        r_->links.insert(shared_from_this());
        shut = r_->shutting;
    }
    int n = r_->players.fetch_add(1) + 1;
    r_->joined.fetch_add(1);
    joinsTotal.fetch_add(1);
    logf("Game %s: a player joined from %s (%d playing)", app::show(r_->code), app::mask(slot_.host()), n + 1);
    // A Close from the panel that came between the "OK" lines and the
    // entry in links did not see the pipe: the caller closes it all the same.
    return shut;
}

void pipeBase::closed() {
    {
        std::lock_guard lock(r_->mu);
        r_->links.erase(shared_from_this());
    }
    int m = r_->players.fetch_sub(1) - 1;
    playersNow.fetch_sub(1, std::memory_order_relaxed);
    if (!r_->closed) logf("Game %s: a player left (%d playing)", app::show(r_->code), m + 1);
    entry_.reset();
    slot_.reset();
}

namespace {
// One reusable copy buffer per thread, room for eight reads: a pipe direction
// reads into it only when data is waiting and writes it out before it
// returns to the event loop, so an idle pipe holds no buffer at all.
char* copyBuffer() {
    thread_local std::unique_ptr<char[]> buf(new char[gatherMax]);
    return buf.get();
}

class contextPipe;

// The deadlines of the pipes that one thread runs, checked by one timer
// twice a second while there are any: a direction only writes its deadline
// when it moves, so a busy pipe makes no timer call and an idle one holds no
// pending timer. Each context is run by one thread, so the list is only
// touched there.
class deadlineSweep {
public:
    static constexpr auto every = std::chrono::milliseconds(500);
    // The sweep of the calling thread, whose context is ex's.
    static deadlineSweep& here(const io::asio::any_io_executor& ex) {
        thread_local deadlineSweep* s = new deadlineSweep(ex);  // lives as long as its thread
        return *s;
    }
    void add(contextPipe* p);
    void remove(contextPipe* p);

private:
    explicit deadlineSweep(const io::asio::any_io_executor& ex) : timer_(ex) {}
    void arm();
    void sweep();
    io::asio::steady_timer timer_;
    contextPipe* head_ = nullptr;
    bool armed_ = false;
};

// A running pipe on one context: each direction is driven by completion
// handlers there. A direction waits until its source is readable without
// holding a buffer, then reads into the thread's buffer, 16384 bytes per
// read: while reads come back full it reads on, up to eight in a row, and
// writes what it has at once, in one call. Only a write the destination
// cannot take now keeps the rest in a buffer of its own. The thread's
// deadline sweep ends a direction whose deadline (read: 120 s, write: 30 s)
// has passed.
class contextPipe final : public pipeBase {
public:
    contextPipe(io::asio::any_io_executor ex, tcp::socket joiner, tcp::socket host, std::shared_ptr<room> r,
                std::unique_ptr<joinEntry> entry, net::hostSlot slot)
        : pipeBase(std::move(r), std::move(entry), std::move(slot)),
          ex_(ex),
          joiner_(std::move(joiner)),
          host_(std::move(host)),
          up_(&joiner_, &host_),
          down_(&host_, &joiner_) {}

    void start() {
        if (opened()) closeBoth();
        deadlineSweep::here(ex_).add(this);
        begin(down_);
        begin(up_);
    }

    void closeBoth() override {
        io::asio::post(ex_, [self = self()] {
            error_code ec;
            self->joiner_.close(ec);
            self->host_.close(ec);
        });
    }

    // Called by the sweep: ends each direction whose deadline has passed.
    void expire(io::clock::time_point now) {
        auto keep = self();  // finish may drop the room's hold on the pipe
        if (up_.running && now >= up_.deadline) stop(up_);
        if (down_.running && now >= down_.deadline) stop(down_);
    }

    contextPipe* prev_ = nullptr;  // in the thread's deadline sweep
    contextPipe* next_ = nullptr;
    bool swept_ = false;

private:
    struct side {
        side(tcp::socket* from, tcp::socket* to) : from(from), to(to) {}
        tcp::socket* from;
        tcp::socket* to;
        io::clock::time_point deadline{};
        std::unique_ptr<char[]> pending;  // the rest of a write in progress
        bool running = true;
        char probe = 0;
    };

    std::shared_ptr<contextPipe> self() { return std::static_pointer_cast<contextPipe>(shared_from_this()); }

    // Both connections are on this pipe's context, so their completions
    // already run here; on Windows the host's may be on another one and
    // are sent over.
    template <class Handler>
    auto bound(Handler&& h) {
#ifdef _WIN32
        return io::asio::bind_executor(ex_, std::forward<Handler>(h));
#else
        return std::forward<Handler>(h);
#endif
    }

    // The first look is a direct read: it passes on at once what came
    // right after the first line, and sees an end of the connection that
    // the first line's reader has already seen, which would not wake a wait
    // again.
    void begin(side& d) {
        d.deadline = io::clock::now() + pipeIdle;
        copy(d);
    }

    // Waits until the source is readable: a 1-byte peek, so the wait holds
    // no buffer.
    void wait(side& d) {
        d.deadline = io::clock::now() + pipeIdle;
        d.from->async_receive(io::asio::buffer(&d.probe, 1), tcp::socket::message_peek,
                              bound([p = self(), &d](error_code ec, std::size_t) {
                                  if (ec) p->stop(d);
                                  else p->copy(d);
                              }));
    }

    void copy(side& d) {
        for (int i = 0; i < burstReads && d.running; ++i) {
            char* buf = copyBuffer();
            error_code ec;
            std::size_t have = 0;
            bool drained = false, ended = false;
            while (have + copyChunk <= gatherMax) {
                std::size_t n = d.from->read_some(io::asio::buffer(buf + have, copyChunk), ec);
                have += n;
                if (n == copyChunk) continue;
                if (n == 0 && ec != io::asio::error::would_block && ec != io::asio::error::try_again) ended = true;
                drained = true;
                break;
            }
            if (have > 0) {
                std::size_t w = d.to->write_some(io::asio::buffer(buf, have), ec);
                if (ec && ec != io::asio::error::would_block) return stop(d);
                if (w < have) return writeRest(d, buf + w, have - w, have);
                count(have);
            }
            if (ended) return stop(d);
            if (drained) return wait(d);
        }
        if (d.running) wait(d);
    }

    // total is what the copy read; it is counted once the rest is written.
    void writeRest(side& d, const char* p, std::size_t rest, std::size_t total) {
        d.deadline = io::clock::now() + pipeWriteLimit;
        d.pending.reset(new char[rest]);
        std::memcpy(d.pending.get(), p, rest);
        io::asio::async_write(*d.to, io::asio::buffer(d.pending.get(), rest),
                              bound([p = self(), &d, total](error_code ec, std::size_t) {
                                  d.pending.reset();
                                  if (ec) return p->stop(d);
                                  p->count(total);
                                  p->wait(d);
                              }));
    }

    // A direction stops: it closes its source, then its destination, which
    // ends the other direction at its next wait or write. The pipe ends when
    // both have stopped, or 2 seconds after the first did.
    void stop(side& d) {
        if (!d.running) return;
        d.running = false;
        error_code ec;
        d.from->close(ec);
        d.to->close(ec);
        side& other = &d == &up_ ? down_ : up_;
        if (!other.running) return finish();
        closer_ = std::make_unique<io::asio::steady_timer>(ex_, secondDirectionWait);
        closer_->async_wait(bound([p = self()](error_code e) {
            if (!e) p->finish();
        }));
    }

    void finish() {
        if (ended_) return;
        ended_ = true;
        if (closer_) closer_->cancel();
        deadlineSweep::here(ex_).remove(this);
        closed();
    }

    io::asio::any_io_executor ex_;
    tcp::socket joiner_;
    tcp::socket host_;
    side up_;    // joiner to host
    side down_;  // host to joiner
    std::unique_ptr<io::asio::steady_timer> closer_;  // the wait for the second direction
    bool ended_ = false;
};

void deadlineSweep::add(contextPipe* p) {
    p->prev_ = nullptr;
    p->next_ = head_;
    if (head_) head_->prev_ = p;
    head_ = p;
    p->swept_ = true;
    arm();
}

void deadlineSweep::remove(contextPipe* p) {
    if (!p->swept_) return;
    p->swept_ = false;
    if (p->prev_) p->prev_->next_ = p->next_;
    else head_ = p->next_;
    if (p->next_) p->next_->prev_ = p->prev_;
    p->prev_ = p->next_ = nullptr;
}

void deadlineSweep::arm() {
    if (armed_ || !head_) return;
    armed_ = true;
    timer_.expires_after(every);
    timer_.async_wait([this](error_code ec) {
        armed_ = false;
        if (!ec) sweep();
        arm();
    });
}

void deadlineSweep::sweep() {
    auto now = io::clock::now();
    for (contextPipe* p = head_; p;) {
        contextPipe* next = p->next_;  // expire removes p at most, never another pipe
        p->expire(now);
        p = next;
    }
}
}  // namespace

void startContextPipe(const io::asio::any_io_executor& ex, tcp::socket joiner, tcp::socket host,
                      std::shared_ptr<room> r, std::unique_ptr<joinEntry> entry, net::hostSlot slot) {
    std::make_shared<contextPipe>(ex, std::move(joiner), std::move(host), std::move(r), std::move(entry),
                                  std::move(slot))
        ->start();
}

#ifndef __linux__
bool pipeThreadsRunning() { return false; }
void startPipeThreads(unsigned) {}
void startThreadPipe(tcp::socket, tcp::socket, std::shared_ptr<room>, std::unique_ptr<joinEntry>, net::hostSlot) {}
#endif
}  // namespace relay
