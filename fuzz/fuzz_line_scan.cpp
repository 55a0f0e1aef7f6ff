// The line reader's scanning step over a byte stream that arrives in
// arbitrary pieces: driven the way readLineNow drives it, it must give what
// reading one byte at a time gives, and take no byte past the line's LF.
#include "check.hpp"
#include "line_model.hpp"
#include "relay/relay.hpp"

using fz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
    // Byte 0: the limit; bytes 1-4: sizes of the pieces in which the
    // stream arrives, used in turn; the rest is the stream.
    if (n < 5) return 0;
    std::size_t limit = d[0] % 2 ? relay::maxLine : d[0] / 2 * relay::maxControlLine / 127;
    const std::uint8_t* piece = d + 1;
    std::string_view stream = fz::text(d + 5, n - 5);
    fz::lineOutcome want = fz::byteByByte(stream, limit);

    // arrived: bytes that reached the socket; pos: bytes taken out of it.
    std::size_t arrived = 0, pos = 0, turn = 0;
    std::string buf;
    for (int rounds = 0;; ++rounds) {
        require(rounds < 100000, "scanLine: no progress");
        std::size_t room = limit - buf.size();
        std::size_t avail = arrived - pos;
        if (avail == 0) {
            if (arrived == stream.size()) {  // end of stream
                if (buf.empty()) require(want.kind == fz::lineOutcome::empty, "stream end: wrong outcome");
                else require(want.kind == fz::lineOutcome::line && want.text == buf && want.used == pos,
                             "stream end: wrong partial line");
                return 0;
            }
            arrived = std::min(stream.size(), arrived + 1 + piece[turn++ % 4] % 64);
            continue;
        }
        std::string_view peeked = stream.substr(pos, std::min(avail, room + 1));
        relay::lineTake t = relay::scanLine(peeked, room);
        if (t.tooLong) {
            require(t.take == 0 && !t.ends, "scanLine: too long yet takes");
            require(want.kind == fz::lineOutcome::tooLong, "scanLine: too long where the byte rule reads a line");
            return 0;
        }
        require(t.take <= peeked.size() && t.take > 0, "scanLine: takes nothing or more than it saw");
        require(buf.size() + t.take - (t.ends ? 1 : 0) <= limit, "scanLine: line past the limit");
        std::string_view taken = peeked.substr(0, t.take);
        require(taken.find('\n') == (t.ends ? t.take - 1 : std::string_view::npos), "scanLine: LF not at the end");
        pos += t.take;
        if (!t.ends) {
            buf.append(taken);
            continue;
        }
        buf.append(taken.substr(0, t.take - 1));
        while (!buf.empty() && buf.back() == '\r') buf.pop_back();
        require(want.kind == fz::lineOutcome::line, "scanLine: a line where the byte rule fails");
        require(want.text == buf, "scanLine: line differs");
        require(want.used == pos, "scanLine: took bytes past the LF");
        return 0;
    }
}
