// Host region lookup for listed rooms.
#pragma once
#include "common/io.hpp"
#include "region/rules.hpp"

#include <memory>
#include <string>

namespace relay {
struct room;
}

namespace region {
// For a listed room, starts the task that finds and stores its region;
// returns at once. An unlisted room is never looked up.
void resolveRoomRegion(const std::shared_ptr<relay::room>& r);
// The room's regionCode, read under its lock.
std::string roomRegion(relay::room& r);
// The region code of a host address, from the cache or from the
// geolocation service; empty when there is none.
io::awaitable<std::string> regionOf(std::string address);
}  // namespace region
