// The byte pipe's logic: gathered reads, the held write, the two limits,
// the end of both directions, the counters and the join and leave lines.
// The poller built in says when a socket is ready; everything else is here.
#include "relay/pipe.hpp"

#include "common/log.hpp"
#include "common/repeats.hpp"
#include "common/stats.hpp"

#include <cstring>
#include <type_traits>

static_assert(static_cast<int>(stats::direction::toHost) == 0 && static_cast<int>(stats::direction::toPlayer) == 1);

namespace relay {
using logs::logf;

namespace {
// One reusable copy buffer per thread, room for a gather: a direction reads
// into it only when its source has bytes and writes it out before it
// returns to its poller, so an idle pipe holds no buffer at all.
char* copyBuffer() {
    thread_local std::unique_ptr<char[]> buf(new char[gatherMax]);
    return buf.get();
}

logs::repeats playersJoined({"players joined", "player joined", loggedPerHost, eventHosts, false});
}  // namespace

joinEntry::~joinEntry() {
    {
        std::lock_guard lock(r->mu);
        r->waiting.erase(id);
    }
    std::lock_guard lock(roomsMu);
    pending.erase(id);
}

bool bytePipe::opened() {
    if (!r_) return false;  // carried for another relay, which counts it
    started_ = io::clock::now();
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
    quiet_ = r_->quiet || !playersJoined.note(slot_.key());
    if (!quiet_)
        logf("Game %s: a player joined from %s (%d playing)", logs::show(r_->code), logs::mask(slot_.host()), n + 1);
    // A Close from the panel that came between the "OK" lines and the
    // entry in links did not see the pipe: the caller closes it all the same.
    return shut;
}

void bytePipe::begin(pipeList& list) {
    list_ = &list;
    list.add(this);
    dir_[0].deadline = dir_[1].deadline = now() + pipeIdle;
}

// The process's counts go to this thread's own block (common/stats.hpp):
// no line that another pipe thread writes. Direction d is stats::direction
// d: 0 carries the joiner's bytes to the host.
inline void bytePipe::count(int d, std::size_t n, bool spliced) {
    if (!r_) return;
    r_->bytes.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    stats::relayed(static_cast<stats::direction>(d), n, spliced);
    r_->lastActive.store(unixMillis(), std::memory_order_relaxed);
}

void bytePipe::readable(int d, bool ending) {
    if (ended_) return;
    direction& s = dir_[d];
    if (ending) s.ending = true;
    // A held write or a queued turn goes on by itself, and reads then.
    if (s.left == 0 && !s.queued) copy(d);
}

void bytePipe::writable(int d) {
    if (!ended_ && dir_[d].left > 0) flush(d);
}

void bytePipe::resume(int d) {
    dir_[d].queued = false;
    if (!ended_ && dir_[d].left == 0) copy(d);
}

void bytePipe::expire(io::clock::time_point now) {
    for (int d = 0; d < 2 && !ended_; ++d)
        if (now >= dir_[d].deadline) stop(d);
}

gathered plainStage::fill(bytePipe& p, int d) {
    char* buf = copyBuffer();
    next_ = buf;
    // A short read empties the source unless it has signalled its end,
    // which a read must still show.
    bool shortEmpties = p.shortReadEmpties_ && !p.dir_[d].ending;
    gathered g;
    while (g.n + copyChunk <= gatherMax) {
        flow f;
        std::size_t n = p.receive(d, buf + g.n, copyChunk, f);
        g.n += n;
        if (f == flow::moved) {
            if (n == copyChunk || !shortEmpties) continue;
            g.drained = true;
        } else if (f == flow::full) {
            g.drained = true;
        } else {
            g.end = true;
        }
        break;
    }
    return g;
}

std::size_t plainStage::drain(bytePipe& p, int d, std::size_t n, flow& f) {
    std::size_t w = p.transmit(1 - d, next_, n, f);
    next_ += w;
    return w;
}

void plainStage::keep(std::size_t n) {
    held_.reset(new char[n]);
    std::memcpy(held_.get(), next_, n);
    next_ = held_.get();
}

void plainStage::bring(std::string_view bytes) {
    held_.reset(new char[bytes.size()]);
    std::memcpy(held_.get(), bytes.data(), bytes.size());
    next_ = held_.get();
}

pipeRecord bytePipe::record() const {
    pipeRecord rec;
    rec.r = r_;
    rec.id = entry_ ? entry_->id : 0;
    rec.host = slot_.host();
    rec.counted = slot_.counts();
    for (int d = 0; d < 2; ++d) {
        const direction& s = dir_[d];
        auto& w = rec.dir[d];
        w.deadline = s.deadline;
        w.left = s.left;
        w.total = s.total;
        if (s.kernel) w.kernel = s.kernel->pipeEnds();
        else w.held = s.plain.held(s.left);
        w.streak = s.streak;
        w.ending = s.ending;
        w.queued = s.queued;
    }
    return rec;
}

bool bytePipe::bring(pipeRecord& rec, std::unique_ptr<stage> kernel[2]) {
    for (int d = 0; d < 2; ++d) {
        direction& s = dir_[d];
        auto& w = rec.dir[d];
        s.deadline = w.deadline;
        s.left = w.left;
        s.total = w.total;
        s.kernel = std::move(kernel[d]);
        if (!s.kernel && s.left > 0) s.plain.bring(w.held);
        s.streak = w.streak;
        s.ending = w.ending;
        s.queued = w.queued;
    }
    if (!r_) return false;  // carried for another relay
    std::lock_guard lock(r_->mu);
    r_->links.insert(shared_from_this());
    return r_->shutting;
}

void bytePipe::rejoin(pipeList& list, bool edgesKept) {
    list_ = &list;
    list.add(this);
    for (int d = 0; d < 2 && !ended_; ++d) {
        direction& s = dir_[d];
        if (s.left > 0) flush(d);
        else if (s.queued) resume(d);
        else if (!edgesKept) copy(d);
    }
}

void bytePipe::copy(int d) {
    direction& s = dir_[d];
    for (int b = 0; b < burstReads && !ended_; ++b) {
        bool more = s.kernel ? gather(d, *s.kernel) : gather(d, s.plain);
        if (!more) return;
    }
    if (ended_) return;
    // More may be waiting, and a source that signals edges will not say so
    // again: go on after the others.
    s.queued = true;
    later(d);
}

// Plain: spliceAfter bulk gathers in a row ask the poller for a kernel pipe.
inline void bytePipe::restage(int d, std::size_t n, plainStage&) {
    direction& s = dir_[d];
    if (n < copyChunk) {
        s.streak = 0;
    } else if (++s.streak >= spliceAfter) {
        s.streak = 0;
        s.kernel = spliceStage(d);  // none: plain gathers go on
    }
}

// Kernel: plainAfter small gathers in a row go back to plain memory.
void bytePipe::restage(int d, std::size_t n, stage&) {
    direction& s = dir_[d];
    if (n >= copyChunk) {
        s.streak = 0;
    } else if (++s.streak >= plainAfter) {
        s.streak = 0;
        s.kernel.reset();
    }
}

template <class S>
bool bytePipe::gather(int d, S& st) {
    direction& s = dir_[d];
    gathered g = st.fill(*this, d);
    if (g.n > 0) {
        s.left = s.total = g.n;
        if (!put(d, st)) {
            stop(d);
            return false;
        }
        if (s.left > 0) {
            hold(d, st);
            return false;
        }
        count(d, g.n, !std::is_same_v<S, plainStage>);
    }
    if (g.end) {
        stop(d);
        return false;
    }
    s.deadline = now() + pipeIdle;
    if (g.n > 0) restage(d, g.n, st);  // st may be gone after
    if (g.drained) {
        awaitReadable(d);
        return false;
    }
    return true;
}

template <class S>
bool bytePipe::put(int d, S& st) {
    direction& s = dir_[d];
    for (;;) {
        flow f;
        s.left -= st.drain(*this, d, s.left, f);
        if (f == flow::over) return false;
        // A partial write: the next one tells whether the socket is full.
        if (s.left == 0 || f == flow::full) return true;
    }
}

// The destination is full: the stage keeps the rest until it has room. The
// gather's bytes are counted once the rest is written.
template <class S>
void bytePipe::hold(int d, S& st) {
    direction& s = dir_[d];
    s.deadline = now() + pipeWriteLimit;
    st.keep(s.left);
    awaitWritable(d);
}

void bytePipe::flush(int d) {
    direction& s = dir_[d];
    if (s.kernel) flush(d, *s.kernel);
    else flush(d, s.plain);
}

template <class S>
void bytePipe::flush(int d, S& st) {
    direction& s = dir_[d];
    if (!put(d, st)) return stop(d);
    if (s.left > 0) return awaitWritable(d);
    st.release();
    count(d, s.total, !std::is_same_v<S, plainStage>);
    s.deadline = now() + pipeIdle;
    // The source's signals were passed over while the write was held.
    if (!s.queued) copy(d);
}

void bytePipe::stop(int d) {
    if (ended_) return;
    ended_ = true;
    closeEnd(d);
    closeEnd(1 - d);
    for (direction& s : dir_) {
        s.plain.release();
        s.kernel.reset();
    }
    if (list_) list_->remove(this);
    if (r_) {
        {
            std::lock_guard lock(r_->mu);
            r_->links.erase(shared_from_this());
        }
        int m = r_->players.fetch_sub(1) - 1;
        playersNow.fetch_sub(1, std::memory_order_relaxed);
        stats::playerStayed(io::clock::now() - started_);
        if (!r_->closed && !quiet_) logf("Game %s: a player left (%d playing)", logs::show(r_->code), m + 1);
    }
    entry_.reset();
    slot_.reset();
    released();
}

void pipeList::add(bytePipe* p) {
    p->prev_ = nullptr;
    p->next_ = head_;
    if (head_) head_->prev_ = p;
    head_ = p;
}

void pipeList::remove(bytePipe* p) {
    if (p->prev_) p->prev_->next_ = p->next_;
    else if (head_ == p) head_ = p->next_;
    else return;  // not in the list
    if (p->next_) p->next_->prev_ = p->prev_;
    p->prev_ = p->next_ = nullptr;
}

void pipeList::sweep(io::clock::time_point now) {
    for (bytePipe* p = head_; p;) {
        bytePipe* next = p->next_;  // expire removes p at most, never another pipe
        p->expire(now);
        p = next;
    }
}
}  // namespace relay
