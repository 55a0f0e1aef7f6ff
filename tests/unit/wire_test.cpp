// The handover's byte form: what the writer writes the reader reads back,
// and the reader fails for good, without reading past its input, at the
// first thing it cannot read.
#include "common/wire.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace {
TEST(Wire, RoundTrip) {
    wire::writer w;
    w.u8(0xAB);
    w.u16(0xBEEF);
    w.u32(0xDEADBEEF);
    w.u64(std::numeric_limits<std::uint64_t>::max() - 1);
    w.i64(-42);
    w.flag(true);
    w.text("");
    w.text(std::string("a\0b", 3));
    std::size_t at = w.mark();
    w.text("inside");
    w.fill(at);
    wire::reader r(w.bytes());
    EXPECT_EQ(r.u8(), 0xAB);
    EXPECT_EQ(r.u16(), 0xBEEF);
    EXPECT_EQ(r.u32(), 0xDEADBEEFu);
    EXPECT_EQ(r.u64(), std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(r.i64(), -42);
    EXPECT_TRUE(r.flag());
    EXPECT_EQ(r.text(10), "");
    EXPECT_EQ(r.text(10), std::string("a\0b", 3));
    EXPECT_EQ(r.u32(), 10u);  // the mark: the text after it, length and bytes
    EXPECT_EQ(r.text(10), "inside");
    EXPECT_TRUE(r.atEnd());
}

TEST(Wire, LittleEndian) {
    wire::writer w;
    w.u32(0x04030201);
    EXPECT_EQ(w.bytes(), std::string("\x01\x02\x03\x04", 4));
}

// Each row: bytes, and what reading them as the row says ends in.
TEST(Wire, RefusesWhatItCannotRead) {
    struct {
        const char* name;
        std::string in;
        std::function<void(wire::reader&)> read;
        std::string why;
    } cases[] = {
        {"empty for a u32", "", [](wire::reader& r) { r.u32(); }, "the state ends too soon"},
        {"three bytes for a u32", std::string("\1\2\3", 3), [](wire::reader& r) { r.u32(); }, "the state ends too soon"},
        {"a flag of 2", "\2", [](wire::reader& r) { r.flag(); }, "a yes-or-no value is neither"},
        {"a text over its limit", std::string("\5\0\0\0hello", 9), [](wire::reader& r) { r.text(4); },
         "a text is longer than its limit"},
        {"a text cut short", std::string("\5\0\0\0hel", 7), [](wire::reader& r) { r.text(10); },
         "the state ends too soon"},
        {"a count over its limit", std::string("\x0b\0\0\0", 4) + std::string(20, 'x'),
         [](wire::reader& r) { r.count(10, 1); }, "a count is larger than its limit"},
        {"a count the rest cannot hold", std::string("\x05\0\0\0", 4) + std::string(9, 'x'),
         [](wire::reader& r) { r.count(100, 2); }, "a count is larger than its limit"},
        {"a huge count", std::string("\xff\xff\xff\xff", 4), [](wire::reader& r) { r.count(1 << 30, 1); },
         "a count is larger than its limit"},
    };
    for (auto& c : cases) {
        wire::reader r(c.in);
        c.read(r);
        EXPECT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.why(), c.why) << c.name;
        // Failed for good: what follows reads as nothing, and the first
        // reason stays.
        EXPECT_EQ(r.u64(), 0u) << c.name;
        EXPECT_EQ(r.text(100), "") << c.name;
        EXPECT_EQ(r.why(), c.why) << c.name;
        EXPECT_FALSE(r.atEnd()) << c.name;
    }
}

TEST(Wire, CountWithinTheRest) {
    std::string in = std::string("\x03\0\0\0", 4) + "abcdef";
    wire::reader r(in);
    EXPECT_EQ(r.count(10, 2), 3u);
    EXPECT_TRUE(r.ok());
}
}  // namespace
