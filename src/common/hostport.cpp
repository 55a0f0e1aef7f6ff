// Splitting "host:port" texts.
#include "common/hostport.hpp"

namespace net {
// Cuts the text at its last colon and copies both sides unchecked, so "host:" gives an empty port
// and ":80" an empty host.
std::optional<hostPort> splitHostPort(std::string_view hp) {
    auto i = hp.rfind(':');
    if (i == std::string_view::npos) return std::nullopt;
    std::string_view host;
    std::size_t j = 0, k = 0;
    if (!hp.empty() && hp[0] == '[') {
        auto end = hp.find(']');
        if (end == std::string_view::npos) return std::nullopt;
        if (end + 1 != i) return std::nullopt;  // "]" not directly before the last ":"
        host = hp.substr(1, end - 1);
        j = 1;
        k = end + 1;
    } else {
        host = hp.substr(0, i);
        // Refuses an unbracketed "::1", which would otherwise split into ":" and "1".
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    // Both searches skip the accepted pair: "[::1]:80" has j = 1 and k = 5.
    if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
    if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
    return hostPort{std::string(host), std::string(hp.substr(i + 1))};
}
}  // namespace net
