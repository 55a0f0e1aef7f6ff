// The pure rules of the region lookup: which host addresses are looked up,
// and how a geolocation reply becomes one of the coarse region codes.
#pragma once
#include <array>
#include <string>
#include <string_view>

namespace region {
// Every region code there is; the empty text means none.
inline constexpr std::array<std::string_view, 11> regionCodes = {
    "EA", "ME", "SA-ASIA", "SEA", "AF", "EU", "OCE", "NA-WEST", "NA-CENTRAL", "NA-EAST", "SA"};

// The address in dotted IPv4 form when text is an IPv4 address, dotted or
// IPv4-mapped IPv6 (::ffff:a.b.c.d); empty for anything else.
std::string dottedIPv4(std::string_view text);

// True when text is a public IPv4 address worth looking up: global unicast,
// not private, not shared carrier space, benchmarking or documentation.
bool publicHostIP(std::string_view text);

// The region code for a country code, a continent name and a longitude in
// degrees east; the country table wins over the continent rules.
std::string coarseRegion(std::string_view country, std::string_view continent, double longitude);

// The region code of a geolocation reply body: empty unless it is a JSON
// object whose "success" is true and whose members used have their types.
std::string replyRegion(std::string_view body);
}  // namespace region
