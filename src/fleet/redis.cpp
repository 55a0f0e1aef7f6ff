// The link to the directory.
#include "fleet/redis.hpp"

#include "common/race.hpp"
#include "common/resolve.hpp"
#include "common/task.hpp"

#include <hiredis/hiredis.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>

namespace fleet {
namespace asio = io::asio;
using io::error_code;

namespace {
// 65536 elements. makeArray checks the announced length against this before it resizes anything,
// so a header alone cannot make the relay reserve a huge vector.
constexpr int arrayMax = 1 << 16;  // elements of one reply array
constexpr std::size_t bufferedMax = 8 << 20;  // bytes the reader may hold unparsed

// The reader builds our replies itself, so nothing of hiredis's own reply
// type is kept, and an array larger than any the relay asks for fails the
// stream instead of being allocated.
reply* attach(const redisReadTask* task, reply&& made) {
    // A nested value is moved into the place its parent already reserved. makeArray sizes elements
    // once and nothing resizes it later, so the pointer returned here, which hiredis keeps as the
    // parent of deeper values, stays valid. A null return makes hiredis fail the whole stream.
    if (task->parent) {
        auto* parent = static_cast<reply*>(task->parent->obj);
        if (!parent || task->idx < 0 || static_cast<std::size_t>(task->idx) >= parent->elements.size()) return nullptr;
        reply& slot = parent->elements[static_cast<std::size_t>(task->idx)];
        slot = std::move(made);
        return &slot;
    }
    // Only the outermost value is allocated on its own. hiredis owns it until the reply is
    // complete, and then replyReader::next takes it over.
    return new reply(std::move(made));
}

void* makeString(const redisReadTask* task, char* p, std::size_t n) {
    reply r;
    r.t = task->type == REDIS_REPLY_ERROR    ? reply::type::error
          : task->type == REDIS_REPLY_STATUS ? reply::type::status
                                             : reply::type::string;
    // Copied by length, since p points into hiredis's buffer and the value may hold zero bytes.
    r.str.assign(p, n);
    return attach(task, std::move(r));
}

void* makeArray(const redisReadTask* task, int elements) {
    if (elements < 0 || elements > arrayMax) return nullptr;
    reply r;
    r.t = reply::type::array;
    r.elements.resize(static_cast<std::size_t>(elements));
    return attach(task, std::move(r));
}

void* makeInteger(const redisReadTask* task, long long v) {
    reply r;
    r.t = reply::type::integer;
    r.integer = v;
    return attach(task, std::move(r));
}

// A nil is a real object of type nil and not a null pointer: hiredis would take null for an
// allocation failure, and next() reads null as "more bytes needed".
void* makeNil(const redisReadTask* task) { return attach(task, reply{}); }

// Only a whole reply is freed: its elements live inside it.
void freeReply(void* p) { delete static_cast<reply*>(p); }

redisReplyObjectFunctions replyFunctions{makeString, makeArray, makeInteger, makeNil, freeReply};
}  // namespace

replyReader::replyReader() : r_(redisReaderCreateWithFunctions(&replyFunctions)) {
    if (!r_) std::abort();  // out of memory at start
}

replyReader::~replyReader() { redisReaderFree(r_); }

// The limit counts what is still unparsed after these bytes were added. A reply that keeps growing
// without completing thus breaks the stream once more than 8 MiB wait. Once broken, the reader
// refuses all further input, as there is no way to find the start of the next reply.
bool replyReader::feed(const char* p, std::size_t n) {
    if (broken_) return false;
    if (redisReaderFeed(r_, p, n) != REDIS_OK || r_->len - r_->pos > bufferedMax) broken_ = true;
    return !broken_;
}

std::optional<reply> replyReader::next() {
    if (broken_) return std::nullopt;
    void* got = nullptr;
    // REDIS_OK with got still null means the reply is incomplete: the parsed part stays in the
    // reader, and the next feed continues it.
    if (redisReaderGetReply(r_, &got) != REDIS_OK) {
        broken_ = true;
        return std::nullopt;
    }
    if (!got) return std::nullopt;
    std::unique_ptr<reply> r(static_cast<reply*>(got));
    return std::move(*r);
}

// Arguments go by length, so spaces, line breaks and zero bytes in them need no quoting: {"GET",
// "a"} becomes *2, $3, GET, $1, a, each ended by CRLF. The pointers in argv borrow from args,
// which must outlive the formatting call.
std::string formatCommand(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    char* cmd = nullptr;
    int n = redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv.data(), lens.data());
    if (n < 0 || !cmd) std::abort();  // out of memory
    std::string out(cmd, static_cast<std::size_t>(n));
    redisFreeCommand(cmd);
    return out;
}

// One call that waits for its reply. It is shared between the queue and the waiting coroutine, so
// either may let go first. Whoever finishes it sets done before cancelling the timer, since done
// is what tells a reply or a break from a timeout.
struct directoryLink::waiter {
    explicit waiter(asio::io_context& ctx) : wake(ctx) {}
    std::optional<reply> r;
    bool done = false;
    asio::steady_timer wake;
};

directoryLink::directoryLink(asio::io_context& ctx, directoryAddress where,
                             std::function<void(bool, const std::string&)> change)
    : ctx_(ctx), where_(std::move(where)), change_(std::move(change)), sock_(ctx) {}

void directoryLink::start() { asio::co_spawn(ctx_, run(), io::taskEnd{"the fleet directory link"}); }

io::awaitable<std::optional<reply>> directoryLink::call(std::vector<std::string> args) {
    // The work moves to ctx_, where the socket, the queue and the buffers are used without a lock;
    // the caller then resumes on its own executor.
    co_return co_await asio::co_spawn(ctx_, callHere(std::move(args)), asio::use_awaitable);
}

io::awaitable<std::optional<reply>> directoryLink::callHere(std::vector<std::string> args) {
    if (!open_) co_return std::nullopt;
    auto w = std::make_shared<waiter>(ctx_);
    // The waiter and its command are queued with no suspension between them. Replies carry no id
    // and are matched by position, so the two orders must be the same.
    waiting_.push_back(w);
    out_ += formatCommand(args);
    if (!writing_) asio::co_spawn(ctx_, writeOut(), io::taskEnd{"the fleet directory link"});
    w->wake.expires_after(callLimit);
    // A cancel that came before the wait began would be lost, so done is looked at first.
    if (!w->done) co_await w->wake.async_wait(io::use);
    // One late reply costs the whole link: if the call were just given up, its reply could still
    // arrive and be handed to the next waiter, shifting all later answers by one.
    if (!w->done) breakLink("no reply within 2 seconds");
    co_return std::move(w->r);
}

io::awaitable<void> directoryLink::writeOut() {
    writing_ = true;
    while (open_ && !out_.empty()) {
        // The pending text is swapped into a local that stays put during the write. Calls that
        // arrive meanwhile append to out_ and go out together in the next round.
        std::string chunk;
        chunk.swap(out_);
        auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(chunk), io::use);
        if (ec) {
            breakLink(ec.message());
            break;
        }
    }
    writing_ = false;
}

// The first cause wins: later calls find open_ false and leave why_ alone. Closing the socket also
// ends the pending read, which brings run() back to reconnecting. Unsent commands are dropped and
// not repeated on the next connection, and their callers get no reply.
void directoryLink::breakLink(const std::string& why) {
    if (!open_) return;
    open_ = false;
    why_ = why;
    error_code ec;
    sock_.close(ec);
    out_.clear();
    // Each waiter keeps its empty r, so its call returns none. The queue must be empty before the
    // next connection, or old waiters would take its first replies.
    auto gone = std::move(waiting_);
    waiting_.clear();
    for (auto& w : gone) {
        w->done = true;
        w->wake.cancel();
    }
}

io::awaitable<bool> directoryLink::connect() {
    // One deadline covers the name lookup and all the addresses together, so several unresponsive
    // addresses do not add up their waits.
    auto deadline = io::clock::now() + callLimit;
    std::vector<asio::generic::stream_protocol::endpoint> eps;
    if (where_.local) {
        eps.emplace_back(asio::local::stream_protocol::endpoint(where_.path));
    } else {
        auto found = co_await net::resolveWithin(where_.host, where_.port, false, deadline);
        for (auto& e : found) eps.emplace_back(e);
        if (eps.empty()) why_ = "cannot resolve " + where_.host;
    }
    for (auto& ep : eps) {
        error_code ec;
        // async_connect opens a closed socket with the protocol of the endpoint it is given, so
        // closing first lets an IPv4 address follow a failed IPv6 one.
        sock_.close(ec);
        asio::steady_timer t(ctx_, deadline);
        // Whichever finishes first cancels the other. Index 0 means the connect ended, with or
        // without an error; otherwise the time ran out.
        auto r = co_await (sock_.async_connect(ep, io::use) || t.async_wait(io::use));
        auto failed = r.index() == 0 ? std::get<0>(std::get<0>(r)) : error_code(asio::error::timed_out);
        if (!failed) {
            if (!where_.local) {
                int one = 1;
                ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            }
            co_return true;
        }
        why_ = r.index() == 0 ? failed.message() : std::string("no answer within 2 seconds");
    }
    error_code ec;
    sock_.close(ec);
    co_return false;
}

io::awaitable<void> directoryLink::readReplies() {
    // A new reader for each connection, so that half a reply from the broken one is not joined to
    // the first bytes of the new one.
    reader_ = std::make_unique<replyReader>();
    char buf[16384];
    for (;;) {
        auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf), io::use);
        // A write error or a timed-out call has already broken the link and recorded why; the
        // error this read then gets is just the result of the close.
        if (!open_) co_return;
        if (ec) co_return breakLink(ec == asio::error::eof ? std::string("it closed the connection") : ec.message());
        if (!reader_->feed(buf, n)) co_return breakLink("a reply that is not the protocol");
        // One read may complete several pipelined replies, or none. They go to the waiters from
        // the front, the oldest command first.
        while (auto r = reader_->next()) {
            if (waiting_.empty()) co_return breakLink("a reply to no command");
            auto w = std::move(waiting_.front());
            waiting_.pop_front();
            w->r = std::move(*r);
            w->done = true;
            w->wake.cancel();
        }
        if (reader_->broken()) co_return breakLink("a reply that is not the protocol");
    }
}

io::awaitable<void> directoryLink::run() {
    // Keeps a long outage to one report: after change_(false) the failed attempts that follow stay
    // silent until a connection succeeds.
    bool saidDown = false;
    for (;;) {
        bool connected = co_await connect();
        if (connected) {
            // open_ is set before change_ runs, so commands started from the callback are
            // accepted. up_ is the copy other threads read; it may stay true for a moment after
            // breakLink, and a call made then returns none.
            open_ = true;
            up_.store(true, std::memory_order_release);
            saidDown = false;
            change_(true, {});
            co_await readReplies();
            up_.store(false, std::memory_order_release);
            change_(false, why_);
            saidDown = true;
        } else if (!saidDown) {
            // Down from the start: said once, as a break is.
            change_(false, why_);
            saidDown = true;
        }
        // The pause also follows a connection that broke, so a server that accepts and closes at
        // once is not retried in a tight loop.
        co_await io::pause(retryEvery);
    }
}
}  // namespace fleet
