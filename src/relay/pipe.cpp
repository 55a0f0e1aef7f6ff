// The byte pipe's logic: gathered reads, the held write, the two limits,
// the end of both directions, the counters and the join and leave lines.
// The poller built in says when a socket is ready; everything else is here.
#include "relay/pipe.hpp"

#include "common/log.hpp"
#include "common/repeats.hpp"

#include <cstring>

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

#ifdef VANTOREL_SPLICE
// A plain direction starts to splice after this many gathers in a row that
// each brought a whole read or more (a bulk transfer), and a splicing one
// goes back to plain reads after this many in a row that brought less
// (game messages again), which a plain read and write move more cheaply.
constexpr int spliceAfter = 2;
constexpr int plainAfter = 4;
#endif

logs::repeats playersJoined({"players joined", "player joined", loggedPerHost, eventHosts});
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

void bytePipe::count(std::size_t n) {
    r_->bytes.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    bytesRelayed.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    r_->lastActive.store(unixMillis(), std::memory_order_relaxed);
}

bool bytePipe::holding(const direction& s) const {
#ifdef VANTOREL_SPLICE
    if (s.inKernel > 0) return true;
#endif
    return s.held != nullptr;
}

void bytePipe::readable(int d, bool ending) {
    if (ended_) return;
    direction& s = dir_[d];
    if (ending) s.ending = true;
    // A held write or a queued turn goes on by itself, and reads then.
    if (!holding(s) && !s.queued) copy(d);
}

void bytePipe::writable(int d) {
    if (!ended_ && holding(dir_[d])) flush(d);
}

void bytePipe::resume(int d) {
    dir_[d].queued = false;
    if (!ended_ && !holding(dir_[d])) copy(d);
}

void bytePipe::expire(io::clock::time_point now) {
    for (int d = 0; d < 2 && !ended_; ++d)
        if (now >= dir_[d].deadline) stop(d);
}

void bytePipe::copy(int d) {
    direction& s = dir_[d];
    for (int b = 0; b < burstReads && !ended_; ++b) {
#ifdef VANTOREL_SPLICE
        if (s.kp.isOpen()) {
            bool drained = false;
            if (!spliceGather(d, drained)) return;
            if (drained) return awaitReadable(d);
            continue;
        }
#endif
        char* buf = copyBuffer();
        std::size_t have = 0;
        bool drained = false, end = false;
        while (have + copyChunk <= gatherMax) {
            flow f;
            std::size_t n = receive(d, buf + have, copyChunk, f);
            have += n;
            if (f == flow::moved) {
                if (n == copyChunk || s.ending || !shortReadEmpties_) continue;
                drained = true;
            } else if (f == flow::full) {
                drained = true;
            } else {
                end = true;
            }
            break;
        }
        if (have > 0) {
            std::size_t w = 0;
            if (!send(d, buf, have, w)) return stop(d);
            if (w < have) return hold(d, buf + w, have - w, have);
            count(have);
        }
        if (end) return stop(d);
        s.deadline = now() + pipeIdle;
#ifdef VANTOREL_SPLICE
        if (have > 0) plainOrSplice(d, have);
#endif
        if (drained) return awaitReadable(d);
    }
    if (ended_) return;
    // More may be waiting, and a source that signals edges will not say so
    // again: go on after the others.
    s.queued = true;
    later(d);
}

bool bytePipe::send(int d, const char* p, std::size_t n, std::size_t& written) {
    for (;;) {
        flow f;
        written += transmit(1 - d, p + written, n - written, f);
        if (f == flow::over) return false;
        // A partial write: the next one tells whether the socket is full.
        if (written == n || f == flow::full) return true;
    }
}

// The destination is full: keep the rest until it has room. total is what
// the gather read; it is counted once the rest is written.
void bytePipe::hold(int d, const char* p, std::size_t rest, std::size_t total) {
    direction& s = dir_[d];
    s.deadline = now() + pipeWriteLimit;
    s.held.reset(new char[rest]);
    std::memcpy(s.held.get(), p, rest);
    s.off = 0;
    s.len = rest;
    s.total = total;
    awaitWritable(d);
}

void bytePipe::flush(int d) {
    direction& s = dir_[d];
#ifdef VANTOREL_SPLICE
    if (s.inKernel > 0) return spliceFlush(d);
#endif
    std::size_t w = 0;
    if (!send(d, s.held.get() + s.off, s.len - s.off, w)) return stop(d);
    s.off += w;
    if (s.off < s.len) return awaitWritable(d);
    s.held.reset();
    count(s.total);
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
        s.held.reset();
#ifdef VANTOREL_SPLICE
        s.kp.close();
#endif
    }
    if (list_) list_->remove(this);
    {
        std::lock_guard lock(r_->mu);
        r_->links.erase(shared_from_this());
    }
    int m = r_->players.fetch_sub(1) - 1;
    playersNow.fetch_sub(1, std::memory_order_relaxed);
    if (!r_->closed && !quiet_) logf("Game %s: a player left (%d playing)", logs::show(r_->code), m + 1);
    entry_.reset();
    slot_.reset();
    released();
}

#ifdef VANTOREL_SPLICE
void bytePipe::plainOrSplice(int d, std::size_t gathered) {
    direction& s = dir_[d];
    if (gathered < copyChunk) {
        s.fullGathers = 0;
        return;
    }
    if (++s.fullGathers < spliceAfter) return;
    s.fullGathers = 0;
    if (!s.kp.open(gatherMax)) return;  // out of descriptors: plain reads go on
    s.smallGathers = 0;
    setNonBlocking(descriptor(d));
    setNonBlocking(descriptor(1 - d));
}

// The kernel pipe is empty at the start: a gather fills it from the
// source and writes it all out, or holds the rest in it.
bool bytePipe::spliceGather(int d, bool& drained) {
    direction& s = dir_[d];
    int from = descriptor(d), to = descriptor(1 - d);
    std::size_t have = 0;
    flow f = flow::moved;
    while (have < gatherMax) {
        have += s.kp.fill(from, gatherMax - have, f);
        if (f != flow::moved) break;
    }
    if (have > 0) {
        std::size_t w = 0;
        flow g = flow::moved;
        while (w < have && g == flow::moved) w += s.kp.drain(to, have - w, g);
        if (g == flow::over) {
            stop(d);
            return false;
        }
        if (w < have) {
            s.inKernel = have - w;
            s.total = have;
            s.deadline = now() + pipeWriteLimit;
            awaitWritable(d);
            return false;
        }
        count(have);
    }
    if (f == flow::over) {
        stop(d);
        return false;
    }
    s.deadline = now() + pipeIdle;
    if (have > 0) {
        if (have >= copyChunk) s.smallGathers = 0;
        else if (++s.smallGathers >= plainAfter) s.kp.close();
    }
    // With the pipe empty, nothing to give can only be the source's: it is
    // drained. With bytes in, the pipe may have been what was full.
    drained = f == flow::full && have == 0;
    return true;
}

void bytePipe::spliceFlush(int d) {
    direction& s = dir_[d];
    flow g = flow::moved;
    while (s.inKernel > 0 && g == flow::moved) s.inKernel -= s.kp.drain(descriptor(1 - d), s.inKernel, g);
    if (g == flow::over) return stop(d);
    if (s.inKernel > 0) return awaitWritable(d);
    count(s.total);
    s.deadline = now() + pipeIdle;
    if (!s.queued) copy(d);
}
#endif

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
