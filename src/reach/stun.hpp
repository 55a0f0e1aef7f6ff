// The STUN servers asked for the public address, in order.
#pragma once
#include "common/io.hpp"

#include <array>
#include <span>
#include <string>

namespace reach {
struct stunServer {
    const char* host;
    unsigned short port;
};
extern const std::array<stunServer, 3> stunServers;

// stunPublicIP against the given servers instead of the built-in ones; the
// servers must outlive the call.
io::awaitable<std::string> stunPublicIPFrom(std::span<const stunServer> servers);
}  // namespace reach
