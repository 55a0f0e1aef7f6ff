// The PROXY protocol's version 2 header.
#include "app/proxy.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>

namespace app {
namespace {
// Decodes the binary header in two steps: proxyRest checks the 16 fixed bytes and gives how many
// more to read, then proxyClient takes the whole header, repeats that check and extracts the
// source address. No state is kept between calls. A refusal is nullopt, while an empty string
// means a well-formed header that names no client.
constexpr unsigned char signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr unsigned char commandLocal = 0x20, commandProxy = 0x21;  // version 2 in the high nibble
constexpr unsigned char tcp4 = 0x11, tcp6 = 0x21;
}  // namespace

std::optional<std::size_t> proxyRest(std::span<const unsigned char, proxyFixed> f) {
    if (!std::equal(std::begin(signature), std::end(signature), f.begin())) return std::nullopt;
    if (f[12] != commandLocal && f[12] != commandProxy) return std::nullopt;
    // Big-endian: 0x01 0x02 gives 258.
    std::size_t len = static_cast<std::size_t>(f[14]) << 8 | f[15];
    if (len > proxyRestMax) return std::nullopt;
    return len;
}

std::optional<std::string> proxyClient(std::span<const unsigned char> h) {
    if (h.size() < proxyFixed) return std::nullopt;
    auto rest = proxyRest(h.first<proxyFixed>());
    if (!rest || h.size() != proxyFixed + *rest) return std::nullopt;
    if (h[12] == commandLocal) return std::string();
    auto body = h.subspan(proxyFixed);
    // Source, destination, then the two ports; TLVs after them are not read.
    if (h[13] == tcp4) {
        // Two 4-byte addresses and two 2-byte ports make 12; for tcp6 it is 16 + 16 + 4 = 36.
        if (body.size() < 12) return std::nullopt;
        std::array<unsigned char, 4> a{};
        std::copy_n(body.begin(), 4, a.begin());
        return boost::asio::ip::address_v4(a).to_string();
    }
    if (h[13] == tcp6) {
        if (body.size() < 36) return std::nullopt;
        std::array<unsigned char, 16> a{};
        std::copy_n(body.begin(), 16, a.begin());
        boost::asio::ip::address_v6 v6(a);
        if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
        return v6.to_string();
    }
    return std::string();
}
}  // namespace app
