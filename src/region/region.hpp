// Host region lookup for listed rooms.
#pragma once
#include <memory>
#include <string>

namespace relay {
struct room;
}

namespace region {
// For a listed room, starts the task that finds and stores its region.
void resolveRoomRegion(const std::shared_ptr<relay::room>& r);
// The room's regionCode, read under its lock.
std::string roomRegion(relay::room& r);
}  // namespace region
