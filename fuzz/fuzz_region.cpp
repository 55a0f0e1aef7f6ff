// The geolocation reply body and the address rules of the region lookup.
#include "check.hpp"
#include "region/rules.hpp"

#include <algorithm>

using fz::require;

namespace {
// The empty string is listed on purpose: "no region" is a permitted answer, so known() accepts it.
constexpr std::string_view codes[] = {"", "ME", "SA-ASIA", "SEA", "EA", "AF", "EU", "OCE",
                                      "NA-WEST", "NA-CENTRAL", "NA-EAST", "SA"};

bool known(std::string_view c) { return std::find(std::begin(codes), std::end(codes), c) != std::end(codes); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
    std::string_view body = fz::text(d, n);
    std::string r = region::replyRegion(body);
    require(known(r), "replyRegion: not a region code");
    if (!r.empty()) require(body.find("success") != std::string_view::npos, "replyRegion: region without success");

    // The same bytes as an address text.
    std::string dotted = region::dottedIPv4(body);
    if (!dotted.empty()) {
        // The dotted form fed back in must return itself, and publicHostIP must judge both
        // spellings of an address alike.
        require(region::dottedIPv4(dotted) == dotted, "dottedIPv4: not stable");
        require(region::publicHostIP(dotted) == region::publicHostIP(body), "publicHostIP: forms disagree");
    }
    if (region::publicHostIP(body)) require(!dotted.empty(), "publicHostIP: public but not IPv4");

    // And split into the three inputs of coarseRegion.
    if (n >= 2) {
        // Read as signed, the byte 0x80 gives -192 and 0x7F gives 190.5, so values beyond 180
        // either way occur too.
        double lon = static_cast<double>(static_cast<std::int8_t>(d[0])) * 1.5;
        std::string_view rest = body.substr(1);
        std::size_t bar = rest.find('|');
        // Without a bar the first input is the whole rest and the second is empty. The npos test
        // must come first: npos + 1 wraps to 0 and would pass the whole rest twice.
        std::string c = region::coarseRegion(rest.substr(0, bar), bar == rest.npos ? "" : rest.substr(bar + 1), lon);
        require(known(c), "coarseRegion: not a region code");
    }
    return 0;
}
