// What the panel reads of the registry: a copy of every room's row, and
// the lookup of one room by its code.
#include "relay/relay.hpp"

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

std::size_t roomCount() {
    std::lock_guard lock(roomsMu);
    return rooms.size();
}

std::shared_ptr<room> findRoom(const std::string& code) {
    std::lock_guard lock(roomsMu);
    auto it = rooms.find(code);
    return it == rooms.end() ? nullptr : it->second;
}
}  // namespace relay
