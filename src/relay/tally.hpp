// Open rooms counted by listing and by region, as the metrics show them.
// Pure: no Asio, so the metrics text can be written and tested without it.
#pragma once
#include "region/rules.hpp"

#include <array>
#include <cstdint>
#include <numeric>

namespace relay {
struct roomTally {
    std::int64_t unlisted = 0;
    // Listed rooms by region, in the order of regionCodes; the last
    // counts those without one (not looked up yet, or none found).
    std::array<std::int64_t, region::regionCodes.size() + 1> listed{};

    std::int64_t open() const { return std::accumulate(listed.begin(), listed.end(), unlisted); }
};
}  // namespace relay
