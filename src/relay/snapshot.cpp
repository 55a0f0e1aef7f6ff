// What the panel reads of the registry: a copy of every room's row, the
// rooms counted for the metrics, and the lookup of one room by its code.
#include "relay/relay.hpp"

#include <algorithm>

namespace relay {
namespace {
// The code, host address, open time and listed flag never change once the
// room is registered; the counters are atomics; the info entries are read
// under the room's lock.
roomRow rowOf(room& r) {
    roomRow row;
    {
        std::lock_guard lock(r.mu);
        auto entry = [&](std::string_view key) {
            auto v = infoGet(r.info, key);
            return v ? *v : std::string();
        };
        row.name = entry("name");
        row.dedicated = entry("dedicated");
        row.locked = entry("locked");
    }
    row.code = r.code;
    row.hostIP = r.hostIP;
    row.opened = r.opened.mono;
    row.listed = r.listed;
    row.players = r.players.load(std::memory_order_relaxed);
    row.joined = r.joined.load(std::memory_order_relaxed);
    row.bytes = r.bytes.load(std::memory_order_relaxed);
    row.lastActive = r.lastActive.load(std::memory_order_relaxed);
    return row;
}
}  // namespace

std::vector<roomRow> roomRows() {
    std::lock_guard lock(roomsMu);
    std::vector<roomRow> out;
    out.reserve(rooms.size());
    for (auto& [code, r] : rooms) out.push_back(rowOf(*r));
    return out;
}

roomTally tallyRooms() {
    roomTally t;
    std::lock_guard lock(roomsMu);
    for (auto& [code, r] : rooms) {
        if (r->closed.load(std::memory_order_relaxed)) continue;
        if (!r->listed) {
            ++t.unlisted;
            continue;
        }
        std::lock_guard roomLock(r->mu);
        auto& codes = region::regionCodes;
        ++t.listed[static_cast<std::size_t>(std::find(codes.begin(), codes.end(), r->regionCode) - codes.begin())];
    }
    return t;
}

// The epoll poller is the one built with splice.
#ifdef VANTOREL_SPLICE
const std::string_view pollerName = "epoll";
#else
const std::string_view pollerName = "portable";
#endif

std::shared_ptr<room> findRoom(const std::string& code) {
    std::lock_guard lock(roomsMu);
    auto it = rooms.find(code);
    return it == rooms.end() ? nullptr : it->second;
}
}  // namespace relay
