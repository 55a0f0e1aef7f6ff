// The panel's JSON: the status object and its game rows as Boost.JSON
// values, and the compact form that is safe to read inside an HTML page.
// Pure code: no Asio, no clocks, no registries.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace panel {

// One open game as the status reply shows it.
struct gameRow {
    std::string Code;  // show of the code
    std::string Host;  // mask of the host's address
    std::int64_t Age = 0;  // seconds since the room opened
    std::int32_t Players = 0;  // live player links plus the host
    bool Listed = false;
    std::string Name;
    bool Ded = false;
    bool Locked = false;
    std::int32_t Joined = 0;
    std::int64_t Bytes = 0;
    std::int64_t Idle = 0;  // seconds since the last activity
    std::int64_t opened = 0;  // open time on the steady clock, for sorting only
};

// One relay of a fleet as the status reply shows it.
struct fleetRelay {
    std::string name;
    std::int32_t rooms = 0;
};
// The fleet this relay is one of: its own name, whether the directory
// answers, and the relays seen alive.
struct fleetData {
    std::string node;
    bool reachable = false;
    std::vector<fleetRelay> relays;
};

// Everything the status reply holds, gathered by the status handler.
struct statusData {
    int port = 0;
    std::int64_t uptime = 0;
    std::string publicIp, lanIp, status;
    bool forwarded = false, checking = false, cgnat = false;
    std::int32_t players = 0;
    std::int64_t bytes = 0;
    std::int32_t gamesTotal = 0, joinsTotal = 0;
    std::vector<gameRow> games;  // already sorted
    std::vector<std::string> log;  // newest first
    std::string version;  // the relay's own, for the page
    std::optional<fleetData> fleet;  // written only for a relay of a fleet
};

// Whole seconds between two Unix-millisecond times, truncated toward zero,
// so a time 1500 ms in the future gives -1.
std::int64_t idleSeconds(std::int64_t nowMs, std::int64_t lastActiveMs);

// A row's fields in their fixed order; "opened" is not written.
boost::json::value rowValue(const gameRow& r);
// The status object, its keys in ascending byte order: the fourteen of the
// status, then "version".
boost::json::value statusValue(const statusData& d);
// The action reply: {"ok":true} or {"ok":false}.
boost::json::value okValue(bool ok);

// Compact JSON of v and a line feed. Inside strings <, > and & become
// \u003c, \u003e and \u0026, U+2028 and U+2029 become \u2028 and \u2029,
// and each byte that is not part of valid UTF-8 becomes \ufffd.
std::string pageSafe(const boost::json::value& v);

// The same bytes as pageSafe(statusValue(d)), written straight from the
// data in one pass: the status reply with thousands of games builds no
// JSON values.
std::string statusText(const statusData& d);

}  // namespace panel
