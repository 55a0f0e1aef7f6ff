// The relay's metrics in the Prometheus text format (version 0.0.4): what
// the relay counted, its rooms, players and connections, and the process's
// own figures. Pure code: the caller gathers, this writes.
#pragma once
#include "common/process.hpp"
#include "common/stats.hpp"
#include "relay/tally.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace panel {
// The Content-Type of the text.
inline constexpr std::string_view metricsType = "text/plain; version=0.0.4; charset=utf-8";

// Where the desktop reachability check stands, as the page's icon shows it.
enum class reachState { checking, skipped, carrierNat, forwarded, notForwarded };

struct metricsData {
    std::string_view version;
    std::string_view poller;  // "epoll" or "portable"
    bool serverMode = false;
    stats::totals counts;
    proc::figures process;
    std::int64_t connectionsOpen = 0;
    std::int64_t players = 0;
    std::int64_t roomsOpened = 0;
    std::int64_t roomsLimit = 0;
    relay::roomTally rooms;
    std::optional<reachState> reach;  // desktop mode
};

std::string metricsText(const metricsData& d);
}  // namespace panel
