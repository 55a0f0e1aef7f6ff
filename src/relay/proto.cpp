// The relay's line protocol: the line reader and writer, and the dispatch
// of a connection by its first line.
#include "common/log.hpp"
#include "common/net.hpp"
#include "relay/directory.hpp"
#include "relay/relay.hpp"

namespace relay {
namespace asio = io::asio;

// Null while the relay belongs to no fleet: JOIN and ACCEPT are then served by this relay alone,
// and a line with no known command just closes its connection.
directory* fleetDirectory = nullptr;

// Takes whatever the socket holds now toward one line, never a byte past
// its LF: the data is peeked, and only the bytes that belong to the line are
// then received, so whatever follows stays in the connection for the pipe.
lineStatus readLineNow(tcp::socket& s, std::string& buf, std::size_t limit, std::string& line, error_code& ec) {
    char tmp[maxControlLine + 1];
    // tmp has one byte more than the largest limit, so the peek below, which asks for room + 1,
    // cannot overrun it. buf must not already be longer than limit, or the subtraction wraps.
    limit = std::min(limit, maxControlLine);
    for (;;) {
        std::size_t room = limit - buf.size();
        // With limit 120 and 100 bytes in buf, room is 20 and the peek asks for 21, so the LF
        // behind a line of full length is still seen.
        std::size_t n = s.receive(asio::buffer(tmp, room + 1), tcp::socket::message_peek, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return lineStatus::wait;
        if (ec) return lineStatus::failed;
        if (n == 0) {
            ec = asio::error::eof;
            return lineStatus::failed;
        }
        lineTake t = scanLine(std::string_view(tmp, n), room);
        if (t.tooLong) return lineStatus::tooLong;
        std::size_t got = s.receive(asio::buffer(tmp, t.take), 0, ec);
        // The bytes were just peeked, so a shorter read is unexpected. What it took is not in buf,
        // and the line cannot be resumed.
        if (ec || got != t.take) {
            if (!ec) ec = asio::error::fault;
            return lineStatus::failed;
        }
        if (!t.ends) {
            buf.append(tmp, t.take);
            continue;
        }
        // Drops the LF. CRs are stripped from the joined buffer, so a CR that came in an earlier
        // read goes too: "ab\r" and then "\n" gives "ab".
        buf.append(tmp, t.take - 1);
        while (!buf.empty() && buf.back() == '\r') buf.pop_back();
        line = std::move(buf);
        // A moved-from string has no specified content; clearing it lets the next line start
        // empty.
        buf.clear();
        return lineStatus::line;
    }
}

awaitable<lineResult> readLineMax(tcp::socket& s, std::size_t limit, io::clock::time_point deadline) {
    std::string buf;
    // buf lives in this frame, so the inner read must be awaited here; returning its awaitable
    // would leave it a dangling reference.
    co_return co_await readLineMax(s, limit, deadline, buf);
}

awaitable<lineResult> readLineMax(tcp::socket& s, std::size_t limit, io::clock::time_point deadline,
                                  std::string& buf) {
    std::string line;
    for (;;) {
        error_code ec;
        switch (readLineNow(s, buf, limit, line, ec)) {
            case lineStatus::line:
                co_return lineResult{std::move(line), {}};
            case lineStatus::tooLong:
                co_return lineResult{{}, asio::error::message_size};
            case lineStatus::wait:
                // The deadline is a fixed time, so a peer sending byte by byte gains none. The
                // wait's result replaces would_block, and on success the loop reads again.
                ec = co_await net::waitReadable(s, deadline);
                if (!ec) continue;
                break;
            case lineStatus::failed:
                break;
        }
        // The stream ended or the deadline passed: a started line counts.
        if (!buf.empty()) co_return lineResult{std::move(buf), {}};
        // Reached only with nothing begun. "LIST" followed by a close without LF has already
        // returned above as a whole line with no error.
        co_return lineResult{{}, ec};
    }
}

awaitable<void> sayTo(tcp::socket& s, std::string_view text) {
    // The copy in this frame keeps the text alive while the write is suspended, and puts the LF in
    // the same buffer.
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line += '\n';
    co_await net::writeAll(s, line, writeLimit);
}

awaitable<void> finish(tcp::socket& s, const net::hostSlot& slot, std::string reply, std::string logAfter) {
    std::size_t sent = 0;
    loose l;
    l.k = loose::kind::lastWords;
    l.s = &s;
    l.slot = &slot;
    l.deadline = io::clock::now() + writeLimit;
    l.text = &reply;
    l.sent = &sent;
    l.logAfter = &logAfter;
    {
        // Publishes pointers to this frame's reply, progress and log text. The block ends before
        // the close, so no entry ever points to a socket already closed here.
        looseEntry carried(l);
        co_await net::writeAll(s, reply, writeLimit, &sent);
    }
    error_code ec;
    s.close(ec);
    if (!logAfter.empty()) logs::logText(logAfter);
}

namespace {
// A line that names no command of the app goes to the fleet, where there
// is one: a relay's hop, or nothing it knows either.
stats::firstLine kindOf(const error_code& ec, command c, bool fleet) {
    using stats::firstLine;
    // The error is judged first, because after a failed read the command comes from an empty
    // request.
    if (ec == asio::error::timed_out) return firstLine::timedOut;
    if (ec == asio::error::message_size) return firstLine::invalid;
    if (ec) return firstLine::closed;
    switch (c) {
        case command::host: return firstLine::host;
        case command::join: return firstLine::join;
        case command::list: return firstLine::list;
        case command::accept: return firstLine::accept;
        case command::none: break;
    }
    return fleet ? firstLine::hop : firstLine::invalid;
}
}  // namespace

awaitable<void> handle(tcp::socket s, net::hostSlot slot) {
    net::relayOptions(s);
    // Not a coroutine: the arguments move into handleFrom's own frame, and the wait for the first
    // line is counted from this call.
    return handleFrom(std::move(s), std::move(slot), std::string(), io::clock::now() + firstLineWait);
}

awaitable<void> handleFrom(tcp::socket s, net::hostSlot slot, std::string begun, io::clock::time_point deadline) {
    lineResult got;
    {
        // Registered only while the line is read. begun grows in place, so a handover sees the
        // part received so far, and the entry is gone before s moves to a handler.
        loose l;
        l.k = loose::kind::firstLine;
        l.s = &s;
        l.slot = &slot;
        l.deadline = deadline;
        l.text = &begun;
        looseEntry carried(l);
        got = co_await readLineMax(s, maxLine, deadline, begun);
    }
    auto& [line, ec] = got;
    request q = ec ? request{} : parseFirstLine(line);
    // A relay of the fleet is counted under the address its hop carries;
    // anything else it sends counts as its own.
    if (slot.uncounted() && q.cmd != command::none && !slot.countAs(slot.host())) q.cmd = command::none;
    // Read once, so that the count and the dispatch below agree on whether there is a fleet.
    directory* fleet = fleetDirectory;
    stats::count(kindOf(ec, q.cmd, fleet != nullptr));
    if (ec) {
        // A timeout, an overlong line or an early end gets no reply. ec is reused for the close,
        // its first value having been counted above.
        s.close(ec);
        co_return;
    }
    switch (q.cmd) {
        case command::host:
            co_await hostRoom(std::move(s), slot, std::move(q.code), q.listed);
            break;
        case command::join: {
            bool refused = false;
            // With a fleet the limit is asked before any lookup, here or elsewhere. On true the
            // reply is sent and s closed, so nothing may touch it again.
            if (fleet) refused = co_await refuseGuesser(s, slot);
            if (refused) break;
            // A code registered here is joined here, and only an unknown one goes to the fleet.
            if (fleet && !findRoom(q.code)) co_await fleet->join(std::move(s), slot, std::move(q.code));
            else co_await join(std::move(s), slot, std::move(q.code));
            break;
        }
        case command::list:
            co_await list(std::move(s), slot);
            break;
        case command::accept:
            // The id is parsed only to choose the relay. One that does not parse goes to the local
            // accept, which gets the text unchanged.
            if (auto id = parseID(q.id); fleet && id && fleet->foreignID(*id))
                co_await fleet->accept(std::move(s), slot, std::move(q.id));
            else co_await accept(std::move(s), slot, std::move(q.id));
            break;
        case command::none:
            if (fleet) co_await fleet->hop(std::move(s), slot, std::move(line));
            else s.close(ec);
            break;
    }
}
}  // namespace relay

namespace relay {
namespace {
std::mutex looseMu;
looseEntry* looseHead = nullptr;  // looseMu
}  // namespace

// Links itself in at the head; prev_ stays null there, which is how the destructor recognises the
// head. Neighbours hold its address, so an entry must stay where it was made.
looseEntry::looseEntry(const loose& l) : l(l) {
    std::lock_guard lock(looseMu);
    next_ = looseHead;
    if (looseHead) looseHead->prev_ = this;
    looseHead = this;
}

looseEntry::~looseEntry() {
    std::lock_guard lock(looseMu);
    if (prev_) prev_->next_ = next_;
    else looseHead = next_;
    if (next_) next_->prev_ = prev_;
}

void eachLoose(const std::function<void(const loose&)>& f) {
    // f runs under looseMu, which is not recursive, so it must not create or destroy a looseEntry.
    // The newest entry comes first.
    std::lock_guard lock(looseMu);
    for (looseEntry* e = looseHead; e; e = e->next_) f(e->l);
}
}  // namespace relay
