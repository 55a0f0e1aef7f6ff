// The byte form of the state a running relay hands to a new version of
// itself: little-endian integers and length-prefixed texts. The reader never
// reads past its input; at the first thing it cannot read it fails for good,
// keeps why, and yields zeros and empty texts from then on, so a caller reads
// a whole record and looks at ok() once. Pure code: fuzzed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wire {
class writer {
public:
    void u8(std::uint8_t v) { out_ += static_cast<char>(v); }
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void flag(bool v) { u8(v ? 1 : 0); }
    // A u32 length, then the bytes.
    void text(std::string_view s);
    // A u32 written later: mark() leaves its room, fill(at) writes there the
    // number of bytes written since.
    std::size_t mark();
    void fill(std::size_t at);

    // Room for n bytes, its memory touched: made ready before the bytes
    // are written, when the time that takes matters.
    void prepare(std::size_t n);
    const std::string& bytes() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

class reader {
public:
    explicit reader(std::string_view in) : in_(in) {}

    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    // 0 or 1; anything else fails.
    bool flag();
    // A text of at most max bytes.
    std::string text(std::size_t max);
    // The next n bytes, which the caller reads with a reader of its own.
    std::string_view bytes(std::size_t n);
    // A number of items, each taking at least minBytes: more than max, or
    // more than the rest of the input could hold, fails (so a count read
    // from garbage never asks for a huge allocation).
    std::size_t count(std::size_t max, std::size_t minBytes = 1);

    // Fails the reader with why, unless it has failed already.
    void fail(std::string_view why);
    bool ok() const { return why_.empty(); }
    // True when everything was read and nothing failed.
    bool atEnd() const { return ok() && pos_ == in_.size(); }
    std::size_t left() const { return in_.size() - pos_; }
    const std::string& why() const { return why_; }

private:
    // The next n bytes, or none (and failed) when fewer are left.
    const char* take(std::size_t n);

    std::string_view in_;
    std::size_t pos_ = 0;
    std::string why_;
};
}  // namespace wire
