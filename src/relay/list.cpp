// The public game list, limited per caller (an IPv6 caller by its /64) and
// minute.
#include "common/net.hpp"
#include "relay/directory.hpp"
#include "relay/limits.hpp"
#include "relay/relay.hpp"

#include <algorithm>

namespace relay {
namespace {
constexpr std::int64_t listPerMinute = 30;
constexpr std::size_t listMax = 200;  // GAME lines per reply

minuteCounts listHits;

// Counts this request; true when the caller is still within its limit.
bool countList(const std::string& caller) { return listHits.add(caller) <= listPerMinute; }

// The earliest-opened listed open rooms, at most max, by the steady clock
// or, to be ordered with other relays' rooms, by the wall clock.
std::vector<std::shared_ptr<room>> earliestListed(std::size_t max, bool byWall) {
    std::vector<std::shared_ptr<room>> open;
    {
        std::lock_guard lock(roomsMu);
        for (auto& [c, r] : rooms)
            if (r->listed && !r->closed) open.push_back(r);
    }
    // Only the earliest rooms are shown, so only they need ordering.
    auto shown = open.begin() + static_cast<std::ptrdiff_t>(std::min(open.size(), max));
    std::partial_sort(open.begin(), shown, open.end(), [byWall](auto& a, auto& b) {
        return byWall ? a->opened.wall < b->opened.wall : a->opened.mono < b->opened.mono;
    });
    open.erase(shown, open.end());
    return open;
}

std::string lineOf(room& r) { return gameLine(r.code, r.infoOf(), r.players.load(), roomRegion(r)); }
}  // namespace

std::vector<minuteCount> listCounts() { return listHits.entries(); }
void setListCounts(const std::vector<minuteCount>& counts) { listHits.restore(counts); }

std::vector<listedGame> listedGames(std::size_t max) {
    using namespace std::chrono;
    std::vector<listedGame> out;
    for (auto& r : earliestListed(max, true))
        out.push_back({duration_cast<milliseconds>(r->opened.wall.time_since_epoch()).count(), r->code, lineOf(*r)});
    return out;
}

std::string listReply() {
    std::string reply;
    if (!fleetDirectory) {
        auto open = earliestListed(listMax, false);
        reply.reserve(open.size() * 64 + 4);
        for (auto& r : open) reply += lineOf(*r);
    } else {
        // This relay's rooms as they are now and the others' as last
        // fetched, merged oldest first.
        auto mine = listedGames(listMax);
        auto theirs = fleetDirectory->remoteGames();
        std::size_t i = 0, j = 0;
        for (std::size_t n = 0; n < listMax && (i < mine.size() || j < theirs->size()); ++n) {
            if (j == theirs->size() || (i < mine.size() && mine[i].openedMs <= (*theirs)[j].openedMs))
                reply += mine[i++].line;
            else
                reply += (*theirs)[j++].line;
        }
    }
    reply += "END\n";
    return reply;
}

awaitable<void> list(tcp::socket s, const net::hostSlot& slot) {
    if (!countList(net::limitKey(slot.host()))) {
        stats::count(stats::listResult::refused);
        co_await finish(s, slot, "BUSY\n");
        co_return;
    }
    stats::count(stats::listResult::answered);
    co_await finish(s, slot, listReply());
}
}  // namespace relay
