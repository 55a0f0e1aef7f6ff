// The portable poller: each pipe runs on its joiner's context, and a
// direction that has emptied its source or filled its destination waits
// there for the socket to be ready (Asio's readiness wait), holding no
// buffer. Only Asio is used, so this builds on every system.
#include "relay/pipe.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <mutex>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace relay {
namespace asio = io::asio;

namespace {
// The pipes of the calling thread, whose context is the one it runs, and
// the timer that sweeps their deadlines while there are any.
class contextSweep;
std::mutex sweepsMu;
std::vector<contextSweep*> sweeps;  // sweepsMu: every thread's, for a handover

class contextSweep {
public:
    static contextSweep& here(const asio::any_io_executor& ex) {
        thread_local contextSweep* s = made(new contextSweep(ex));  // lives as long as its thread
        return *s;
    }
    pipeList pipes;

    void arm() {
        if (armed_ || pipes.empty()) return;
        armed_ = true;
        timer_.expires_after(pipeList::sweepEvery);
        timer_.async_wait([this](error_code ec) {
            armed_ = false;
            if (!ec) pipes.sweep(io::clock::now());
            arm();
        });
    }

private:
    explicit contextSweep(const asio::any_io_executor& ex) : timer_(ex) {}
    static contextSweep* made(contextSweep* s) {
        std::lock_guard lock(sweepsMu);
        sweeps.push_back(s);
        return s;
    }
    asio::steady_timer timer_;
    bool armed_ = false;
};

// A pipe on its joiner's context. A readiness wait comes once per arming
// and tells nothing of an end already seen, so a direction reads until its
// socket has nothing to give before it waits.
class contextPipe final : public bytePipe {
public:
    contextPipe(asio::any_io_executor ex, tcp::socket joiner, tcp::socket host, std::shared_ptr<room> r,
                std::unique_ptr<joinEntry> entry, net::hostSlot slot)
        : bytePipe(std::move(r), std::move(entry), std::move(slot), false),
          ex_(std::move(ex)),
          end_{std::move(joiner), std::move(host)} {}

    void start() {
        bool shut = opened();
        error_code ec;
        for (auto& s : end_) s.non_blocking(true, ec);
        auto& sweep = contextSweep::here(ex_);
        begin(sweep.pipes);
        sweep.arm();
        if (shut) return stop(0);
        // The first look is a direct read: it passes on at once what came
        // right after the first line, and sees an end of the connection that
        // the first line's reader has already seen.
        readable(1);
        readable(0);
    }

    void closeBoth() override {
        asio::post(ex_, [p = self()] { p->stop(0); });
    }

    // For a handover: the pipe with its ends, and a pipe made from one,
    // which go() starts on its context. bringFrom: true when the room is
    // being shut (the caller then closes it).
    pipeRecord carry() {
        pipeRecord rec = record();
        for (int i = 0; i < 2; ++i) rec.end[i] = end_[i].is_open() ? static_cast<int>(end_[i].native_handle()) : -1;
        return rec;
    }
    void bringFrom(pipeRecord& rec) {
        std::unique_ptr<stage> none[2];
        shutAtStart_ = bring(rec, none);
    }
    void go() {
        asio::post(ex_, [p = self()] {
            if (p->shutAtStart_) return p->stop(0);
            auto& sweep = contextSweep::here(p->ex_);
            p->rejoin(sweep.pipes, false);
            sweep.arm();
        });
    }

private:
    std::shared_ptr<contextPipe> self() { return std::static_pointer_cast<contextPipe>(shared_from_this()); }

    // Both connections are on this pipe's context, so their completions
    // already run here; on Windows the host's stays on the context it came
    // in on, and its completions are sent over.
    template <class Handler>
    auto bound(Handler&& h) {
#ifdef _WIN32
        return asio::bind_executor(ex_, std::forward<Handler>(h));
#else
        return std::forward<Handler>(h);
#endif
    }

    static flow nothing(const error_code& ec) {
        return ec == asio::error::would_block || ec == asio::error::try_again ? flow::full : flow::over;
    }

    std::size_t receive(int end, char* p, std::size_t n, flow& f) override {
        error_code ec;
        std::size_t got = end_[end].read_some(asio::buffer(p, n), ec);
        f = got > 0 ? flow::moved : nothing(ec);
        return got;
    }

    std::size_t transmit(int end, const char* p, std::size_t n, flow& f) override {
        error_code ec;
        std::size_t w = end_[end].write_some(asio::buffer(p, n), ec);
        f = w > 0 ? flow::moved : nothing(ec);
        return w;
    }

    void awaitReadable(int d) override {
        end_[d].async_wait(tcp::socket::wait_read, bound([p = self(), d](error_code ec) {
                               if (ec) p->stop(d);
                               else p->readable(d);
                           }));
    }

    void awaitWritable(int d) override {
        end_[1 - d].async_wait(tcp::socket::wait_write, bound([p = self(), d](error_code ec) {
                                   if (ec) p->stop(d);
                                   else p->writable(d);
                               }));
    }

    void later(int d) override {
        asio::post(ex_, [p = self(), d] { p->resume(d); });
    }

    void closeEnd(int end) override {
        error_code ec;
        end_[end].close(ec);
    }

    void released() override {}
    io::clock::time_point now() override { return io::clock::now(); }

    asio::any_io_executor ex_;
    tcp::socket end_[2];
    bool shutAtStart_ = false;  // a handover brought it from a room being shut
};
}  // namespace

// No threads of its own: pipes run on their joiners' contexts, which a
// handover holds and lets go.
void startPipeThreads(unsigned) {}
bool holdPipes() { return true; }
void releasePipes() {}

std::vector<pipeRecord> pipeRecords() {
    std::vector<pipeRecord> out;
    std::lock_guard lock(sweepsMu);
    for (auto* sw : sweeps)
        for (bytePipe* p = sw->pipes.first(); p; p = p->next_) out.push_back(static_cast<contextPipe*>(p)->carry());
    return out;
}

namespace {
std::vector<std::shared_ptr<contextPipe>> adopted;  // made for a handover, not started yet
}  // namespace

std::vector<int> pipeSets() { return {}; }

void adoptPipes(std::vector<int> sets, std::vector<carriedPipe> pipes) {
#ifndef _WIN32
    // An epoll poller's sets: of no use here.
    for (int fd : sets)
        if (fd >= 0) ::close(fd);
    for (auto& c : pipes) {
        auto& ctx = io::nextWorker();
        error_code ec;
        tcp::socket ends[2] = {net::adoptSocket(ctx, c.rec.end[0], ec), net::adoptSocket(ctx, c.rec.end[1], ec)};
        auto r = c.rec.r;
        auto p = std::make_shared<contextPipe>(ctx.get_executor(), std::move(ends[0]), std::move(ends[1]),
                                               std::move(r), std::move(c.entry), std::move(c.slot));
        p->bringFrom(c.rec);
        adopted.push_back(std::move(p));
    }
#else
    (void)sets, (void)pipes;  // no handovers on Windows
#endif
}

void startCarried() {
    for (auto& p : adopted) p->go();
    adopted.clear();
}

void startPipe(const asio::any_io_executor& ex, tcp::socket joiner, tcp::socket host, std::shared_ptr<room> r,
               std::unique_ptr<joinEntry> entry, net::hostSlot slot) {
    host = net::moveTo(std::move(host), ex);
    std::make_shared<contextPipe>(ex, std::move(joiner), std::move(host), std::move(r), std::move(entry),
                                  std::move(slot))
        ->start();
}
}  // namespace relay
