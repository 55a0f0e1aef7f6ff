// What the panel reads of the registry: a copy of every room's row, the
// tally of open rooms for the metrics, and the lookup of one room by its
// code.
#include "relay/relay.hpp"

#include <algorithm>
#include <array>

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

namespace {
// Slot 0 counts the unlisted rooms, slot 1 + i the listed ones of region
// i, and the last the listed ones without a region. Changed once per room
// event, not per message.
constexpr std::size_t tallySlots = region::regionCodes.size() + 2;
std::array<std::atomic<std::int64_t>, tallySlots> tally{};

int slotOf(bool listed, std::string_view code) {
    if (!listed) return 0;
    auto& codes = region::regionCodes;
    return 1 + static_cast<int>(std::find(codes.begin(), codes.end(), code) - codes.begin());
}

void moveTo(room& r, int slot) {
    if (r.tallySlot >= 0) tally[static_cast<std::size_t>(r.tallySlot)].fetch_sub(1, std::memory_order_relaxed);
    if (slot >= 0) tally[static_cast<std::size_t>(slot)].fetch_add(1, std::memory_order_relaxed);
    r.tallySlot = slot;
}
}  // namespace

void tallyEnter(room& r) { moveTo(r, slotOf(r.listed, {})); }

void tallyRegion(room& r, const std::string& code) {
    if (r.tallySlot >= 0) moveTo(r, slotOf(r.listed, code));
}

void tallyLeave(room& r) { moveTo(r, -1); }

roomTally tallyRooms() {
    roomTally t;
    t.unlisted = tally[0].load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < t.listed.size(); ++i) t.listed[i] = tally[i + 1].load(std::memory_order_relaxed);
    return t;
}

// The epoll poller is the one built with splice.
#ifdef VANTOREL_SPLICE
const std::string_view pollerName = "epoll";
#else
const std::string_view pollerName = "portable";
#endif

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
