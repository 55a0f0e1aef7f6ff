// Host region lookup: the region code of a host's address.
#pragma once
#include "common/io.hpp"
#include "region/rules.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace carry {
struct part;
}

namespace region {
// The region code of a host address, from the cache or from the
// geolocation service; empty when there is none.
io::awaitable<std::string> regionOf(std::string address);

// The regions found per address, each until its time (a handover carries
// them).
struct cached {
    std::string address, code;
    std::chrono::system_clock::time_point expires;
};
std::vector<cached> cacheNow();
void setCache(const std::vector<cached>& entries);
// The region lookup's part of an upgrade in place: the cache.
carry::part carryPart();
}  // namespace region
