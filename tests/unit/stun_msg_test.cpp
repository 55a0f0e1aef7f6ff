// The STUN request bytes and the attribute walk over answers.
#include "reach/stun_msg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace reach;

namespace {
using bytes = std::vector<std::uint8_t>;

// A 20-byte header (its fields are never examined) followed by attributes.
bytes answer(std::initializer_list<bytes> attrs) {
    // The length field stays 0 whatever attributes follow, so the cases below pass only if the
    // walk is bounded by the datagram's own size.
    bytes m = {0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    m.resize(20, 0xEE);
    for (const auto& a : attrs) m.insert(m.end(), a.begin(), a.end());
    return m;
}
// type, declared length, then the value bytes as given (no padding added).
bytes attr(std::uint16_t type, std::uint16_t len, bytes value) {
    // Both numbers go out high byte first, so type 0x8022 becomes 0x80, 0x22. The length is taken
    // as given and not from value.size(), which lets a case declare more or less than it carries.
    bytes a = {std::uint8_t(type >> 8), std::uint8_t(type), std::uint8_t(len >> 8), std::uint8_t(len)};
    a.insert(a.end(), value.begin(), value.end());
    return a;
}
// An address value is a zero byte, the family (1 for IPv4, 2 for IPv6), a two-byte port, here
// 0x1F90 or 8080, and then the address. IPv4 thus takes 4 + 4 = 8 bytes and IPv6 takes 4 + 16 =
// 20.
bytes addr(std::uint8_t family, bytes ip) {
    bytes v = {0x00, family, 0x1F, 0x90};
    v.insert(v.end(), ip.begin(), ip.end());
    return v;
}
bytes join(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
const bytes publicAddr = {203, 0, 113, 5};
// The mask is the header's bytes 4 to 7. For the first byte, 203 is 0xCB, and 0xCB ^ 0x21 gives
// 0xEA on the wire.
const bytes xored = {203 ^ 0x21, 0 ^ 0x12, 113 ^ 0xA4, 5 ^ 0x42};  // 203.0.113.5 once XOR-ed
}  // namespace

TEST(StunRequest, HeaderFields) {
    std::array<std::uint8_t, 12> id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    auto m = stunRequest(id);
    // Type 0x0001, a length of 0 as no attributes follow, the four fixed bytes, then the caller's
    // id unchanged: 20 bytes in all.
    const bytes want = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(bytes(m.begin(), m.end()), want);
}

// An empty result means no address was found. An IPv4 address counts only if both the declared
// length and the bytes really left reach 8: declared 20 with 8 present passes, declared 8 with 7
// present does not. Lengths are rounded up to a multiple of 4 when stepping, so 5 moves on by 4 +
// 8. In the 0xFFFF case family 2 rules out the first attribute, and the step then goes past the
// end.
TEST(StunAnswer, Table) {
    bytes eightLeft = answer({attr(0x0020, 8, addr(1, xored))});
    bytes sevenLeft = eightLeft;
    // Only the data shrinks; the attribute still declares 8.
    sevenLeft.pop_back();
    bytes v6 = addr(2, bytes(16, 0x20));
    struct {
        const char* what;
        bytes in;
        std::string want;
    } cases[] = {
        {"mapped address", answer({attr(0x0001, 8, addr(1, publicAddr))}), "203.0.113.5"},
        {"xor-mapped address", answer({attr(0x0020, 8, addr(1, xored))}), "203.0.113.5"},
        {"xor of 21 12 A4 43 is 0.0.0.1", answer({attr(0x0020, 8, addr(1, {0x21, 0x12, 0xA4, 0x43}))}), "0.0.0.1"},
        {"first of mapped then xor wins, not xor-ed",
         answer({attr(0x0001, 8, addr(1, publicAddr)), attr(0x0020, 8, addr(1, {1, 2, 3, 4}))}), "203.0.113.5"},
        {"first of xor then mapped wins",
         answer({attr(0x0020, 8, addr(1, xored)), attr(0x0001, 8, addr(1, {1, 2, 3, 4}))}), "203.0.113.5"},
        {"IPv6 family skipped, later IPv4 counts",
         answer({attr(0x0020, 20, v6), attr(0x0001, 8, addr(1, publicAddr))}), "203.0.113.5"},
        {"value ends exactly with the datagram", eightLeft, "203.0.113.5"},
        {"seven bytes of value left", sevenLeft, ""},
        {"declared 12, extra bytes ignored", answer({attr(0x0001, 12, join(addr(1, publicAddr), {9, 9, 9, 9}))}),
         "203.0.113.5"},
        {"declared 20 but cut at 8 by the datagram", answer({attr(0x0001, 20, addr(1, publicAddr))}), "203.0.113.5"},
        {"declared 7 never counts", answer({attr(0x0001, 7, addr(1, publicAddr))}), ""},
        {"other type of length 5 skipped by 4+8",
         answer({attr(0x8022, 5, {1, 2, 3, 4, 5, 0, 0, 0}), attr(0x0001, 8, addr(1, publicAddr))}), "203.0.113.5"},
        {"unknown type only", answer({attr(0x8028, 4, {1, 2, 3, 4})}), ""},
        {"header only", answer({}), ""},
        {"shorter than a header", bytes(12, 0), ""},
        {"attribute header cut", answer({bytes{0x00, 0x01, 0x00}}), ""},
        {"wrong message type and cookie still used",
         [] {
             auto m = answer({attr(0x0001, 8, addr(1, publicAddr))});
             // Byte 0 belongs to the message type and byte 4 to the cookie. The address is in
             // plain form, so nothing here needs the cookie to decode it.
             m[0] = 0xFF;
             m[4] = 0;
             return m;
         }(),
         "203.0.113.5"},
        {"length near 65535 ends the walk", answer({attr(0x0001, 0xFFFF, {0, 2}), attr(0x0001, 8, addr(1, publicAddr))}),
         ""},
    };
    for (const auto& c : cases) EXPECT_EQ(stunMappedAddress(c.in), c.want) << c.what;
}

TEST(StunAnswer, GarbageNeverReadsOutside) {
    // Every length of a datagram of 0xFF bytes and of zero bytes: no crash, no address.
    for (std::size_t n = 0; n <= 512; ++n) {
        // From 24 bytes on, this shows an attribute of type 0xFFFF that declares 65535 bytes, far
        // more than any of these datagrams holds.
        EXPECT_EQ(stunMappedAddress(bytes(n, 0xFF)), "") << n;
        // Zero bytes read as attributes of type 0 and length 0, so the walk has to advance by the
        // 4-byte attribute header alone to come to an end.
        EXPECT_EQ(stunMappedAddress(bytes(n, 0x00)), "") << n;
    }
}
