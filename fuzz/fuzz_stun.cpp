// The walk over a STUN answer's attributes, against a second walk written
// from the message layout: the first IPv4 (XOR-)MAPPED-ADDRESS wins.
#include "check.hpp"
#include "reach/stun_msg.hpp"

#include <arpa/inet.h>

using fz::require;

namespace {
std::string reference(const std::uint8_t* d, std::size_t n) {
    std::size_t p = 20;
    while (p + 4 <= n) {
        unsigned type = d[p] << 8 | d[p + 1];
        std::size_t len = d[p + 2] << 8 | d[p + 3];
        std::size_t left = n - (p + 4);
        if ((type == 0x0020 || type == 0x0001) && len >= 8 && left >= 8 && d[p + 5] == 1) {
            static const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
            char out[16];
            std::uint8_t a[4];
            for (int i = 0; i < 4; ++i) a[i] = d[p + 8 + i] ^ (type == 0x0020 ? cookie[i] : 0);
            std::snprintf(out, sizeof out, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
            return out;
        }
        p += 4 + (len + 3) / 4 * 4;
    }
    return {};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
    if (n > reach::stunAnswerMax) return 0;  // the answer buffer holds no more
    std::string got = reach::stunMappedAddress(std::span<const std::uint8_t>(d, n));
    require(got == reference(d, n), "stunMappedAddress: differs from the reference walk");
    if (!got.empty()) {
        in_addr a;
        require(inet_pton(AF_INET, got.c_str(), &a) == 1, "stunMappedAddress: not a dotted quad");
    }
    return 0;
}
