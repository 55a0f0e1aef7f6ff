// The handover's byte form.
#include "common/wire.hpp"

namespace wire {
namespace {
// One append per value: the state of thousands of pipes is written while
// the relay stands still.
template <class T>
void put(std::string& out, T v) {
    char b[sizeof v];
    // Shifting writes the low byte first whatever the machine's own order: a u32 of 0x0102 becomes
    // 02 01 00 00.
    for (std::size_t i = 0; i < sizeof v; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    out.append(b, sizeof v);
}

template <class T>
T get(const char* p) {
    T v = 0;
    // Without the step through unsigned char, a byte from 0x80 up could be sign-extended and set
    // all the higher bits.
    for (std::size_t i = 0; i < sizeof v; ++i) v |= static_cast<T>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}
}  // namespace

void writer::prepare(std::size_t n) {
    std::size_t at = out_.size();
    // Writing the zeros touches the memory; the second resize cuts the length back but keeps the
    // capacity.
    out_.resize(at + n, '\0');
    out_.resize(at);
}

void writer::u16(std::uint16_t v) { put(out_, v); }
void writer::u32(std::uint32_t v) { put(out_, v); }
void writer::u64(std::uint64_t v) { put(out_, v); }

void writer::text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
}

// Returns an offset, not a pointer, so it stays valid when later appends move the buffer.
std::size_t writer::mark() {
    std::size_t at = out_.size();
    u32(0);
    return at;
}

void writer::fill(std::size_t at) {
    // The 4 bytes of the mark itself are not counted: with at 10 and 30 bytes written, n is 16.
    auto n = static_cast<std::uint32_t>(out_.size() - at - 4);
    for (std::size_t i = 0; i < 4; ++i) out_[at + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
}

const char* reader::take(std::size_t n) {
    if (!ok()) return nullptr;
    // Compared with what is left, not as pos_ + n, which could overflow for a huge n.
    if (n > left()) {
        fail("the state ends too soon");
        return nullptr;
    }
    const char* p = in_.data() + pos_;
    pos_ += n;
    return p;
}

std::uint8_t reader::u8() {
    const char* p = take(1);
    return p ? static_cast<std::uint8_t>(*p) : 0;
}

std::uint16_t reader::u16() {
    const char* p = take(2);
    return p ? get<std::uint16_t>(p) : 0;
}

std::uint32_t reader::u32() {
    const char* p = take(4);
    return p ? get<std::uint32_t>(p) : 0;
}

std::uint64_t reader::u64() {
    const char* p = take(8);
    return p ? get<std::uint64_t>(p) : 0;
}

bool reader::flag() {
    std::uint8_t v = u8();
    if (v > 1) fail("a yes-or-no value is neither");
    return v == 1;
}

std::string reader::text(std::size_t max) {
    std::uint32_t n = u32();
    if (n > max) {
        fail("a text is longer than its limit");
        return {};
    }
    const char* p = take(n);
    return p ? std::string(p, n) : std::string();
}

// The view points into the reader's input, so that input must outlive it.
std::string_view reader::bytes(std::size_t n) {
    const char* p = take(n);
    return p ? std::string_view(p, n) : std::string_view();
}

std::size_t reader::count(std::size_t max, std::size_t minBytes) {
    std::uint32_t n = u32();
    if (!ok()) return 0;
    // Dividing avoids an overflow in n * minBytes: with 20 bytes left and 8 per item, 2 passes and
    // 3 fails.
    if (n > max || (minBytes > 0 && n > left() / minBytes)) {
        fail("a count is larger than its limit");
        return 0;
    }
    return n;
}

void reader::fail(std::string_view why) {
    // An empty why_ means ok, so an empty reason is replaced by a text, or the failure would not
    // register.
    if (ok()) why_ = why.empty() ? "unreadable" : std::string(why);
}
}  // namespace wire
