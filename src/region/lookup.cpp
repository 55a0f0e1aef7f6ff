// Host region lookup.
#include "region/region.hpp"

#include "relay/relay.hpp"

namespace region {
// The geolocation client is not built yet: a listed room keeps an empty
// region.
void resolveRoomRegion(const std::shared_ptr<relay::room>&) {}

std::string roomRegion(relay::room& r) {
    std::lock_guard lock(r.mu);
    return r.regionCode;
}
}  // namespace region
