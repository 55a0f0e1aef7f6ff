// The PROXY protocol's version 2 header (binary), which a load balancer in
// front of the relay (HAProxy's send-proxy-v2) writes at the start of each
// connection to say whose it is. Read only from the proxies that
// --proxy-from names. Pure code.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace app {
inline constexpr std::size_t proxyFixed = 16;   // signature, version and command, family, length
inline constexpr std::size_t proxyRestMax = 512;  // addresses and TLVs past the fixed part

// The bytes that follow a fixed part, or none when it is no version 2
// header or announces more than proxyRestMax.
std::optional<std::size_t> proxyRest(std::span<const unsigned char, proxyFixed> fixed);

// The client's address from a whole header (fixed part and rest), as
// net::hostOf writes it; empty for a connection of the proxy's own (the
// LOCAL command, or an address family other than TCP over IPv4 or IPv6);
// none when the header is broken.
std::optional<std::string> proxyClient(std::span<const unsigned char> header);
}  // namespace app
