// Splitting "host:port" texts, the one way it is done in the program.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace net {
struct hostPort {
    std::string host;  // without brackets
    std::string port;  // as written; may be empty
};

// Splits "host:port" or "[v6]:port" at the last colon. An IPv6 host needs
// its brackets, and brackets anywhere else break the text; none when the
// text has no port or breaks these rules.
std::optional<hostPort> splitHostPort(std::string_view text);
}  // namespace net
