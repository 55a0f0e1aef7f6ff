// STUN message bytes: the request we send and the attribute walk over the
// answer (RFC 5389 layout).
#include "reach/stun_msg.hpp"

#include <algorithm>

namespace reach {
namespace {
constexpr std::uint16_t bindingRequest = 0x0001;
constexpr std::array<std::uint8_t, 4> magicCookie = {0x21, 0x12, 0xA4, 0x42};
constexpr std::uint16_t mappedAddress = 0x0001;
constexpr std::uint16_t xorMappedAddress = 0x0020;
constexpr std::size_t addressValue = 8;  // reserved, family, port, IPv4 address
constexpr std::uint8_t familyIPv4 = 1;

std::size_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::size_t>(b[at]) << 8 | b[at + 1];
}
}  // namespace

std::array<std::uint8_t, stunHeader> stunRequest(const std::array<std::uint8_t, 12>& txid) {
    std::array<std::uint8_t, stunHeader> m{};
    m[0] = bindingRequest >> 8;
    m[1] = bindingRequest & 0xFF;
    // m[2], m[3]: message length 0, no attributes
    std::copy(magicCookie.begin(), magicCookie.end(), m.begin() + 4);
    std::copy(txid.begin(), txid.end(), m.begin() + 8);
    return m;
}

std::string stunMappedAddress(std::span<const std::uint8_t> answer) {
    const std::size_t n = answer.size();
    // The walk covers the bytes received, not the length the header declares.
    for (std::size_t p = stunHeader; p + 4 <= n;) {
        const std::size_t type = be16(answer, p);
        const std::size_t len = be16(answer, p + 2);
        const std::size_t have = std::min(len, n - (p + 4));  // a value cut short by the datagram's end
        auto v = answer.subspan(p + 4, have);
        if ((type == xorMappedAddress || type == mappedAddress) && have >= addressValue && v[1] == familyIPv4) {
            std::string out;
            for (std::size_t i = 0; i < 4; ++i) {
                std::uint8_t b = v[4 + i];
                if (type == xorMappedAddress) b ^= magicCookie[i];
                if (i) out += '.';
                out += std::to_string(b);
            }
            return out;
        }
        p += 4 + (len + 3) / 4 * 4;
    }
    return {};
}
}  // namespace reach
