// Host region lookup: the region code of a host's address.
#pragma once
#include "common/io.hpp"
#include "region/rules.hpp"

#include <string>

namespace region {
// The region code of a host address, from the cache or from the
// geolocation service; empty when there is none.
io::awaitable<std::string> regionOf(std::string address);
}  // namespace region
