// The line reader's rule, one byte at a time, as the protocol states it:
// the reference both line fuzzers compare readLineMax's steps against.
#pragma once
#include <string>
#include <string_view>

namespace fz {

struct lineOutcome {
    enum { line, tooLong, empty } kind;  // empty: the stream ended before any byte
    std::string text;
    std::size_t used = 0;  // bytes taken out of the stream for a line
};

inline lineOutcome byteByByte(std::string_view stream, std::size_t limit) {
    std::string buf;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        char c = stream[i];
        if (c == '\n') {
            while (!buf.empty() && buf.back() == '\r') buf.pop_back();
            return {lineOutcome::line, buf, i + 1};
        }
        if (buf.size() == limit) return {lineOutcome::tooLong, {}, 0};
        buf += c;
    }
    // The stream ended: a started line counts as it stands, CRs and all.
    if (buf.empty()) return {lineOutcome::empty, {}, 0};
    return {lineOutcome::line, buf, stream.size()};
}

}  // namespace fz
