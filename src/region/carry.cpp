// The region lookup's part of an upgrade in place: the regions found per
// address, so that the successor asks the service no sooner than this
// relay would have. A lookup under way is made again (the room says so).
#include "common/carry.hpp"
#include "region/region.hpp"

namespace region {
namespace {
constexpr std::size_t maxEntries = 1 << 20;
constexpr std::size_t maxText = 256;

std::vector<cached> incoming;

std::string save(wire::writer& w, carry::outFds&) {
    auto all = cacheNow();
    w.u32(static_cast<std::uint32_t>(all.size()));
    for (auto& e : all) {
        w.text(e.address);
        w.text(e.code);
        w.i64(carry::ns(e.expires));
    }
    return {};
}

bool load(wire::reader& r, std::uint16_t, std::size_t) {
    incoming.clear();
    std::size_t n = r.count(maxEntries, 16);
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        cached e;
        e.address = r.text(maxText);
        e.code = r.text(maxText);
        e.expires = carry::at<std::chrono::system_clock::time_point>(r.i64());
        incoming.push_back(std::move(e));
    }
    return r.ok();
}

std::string adopt(carry::inFds&) {
    setCache(incoming);
    incoming.clear();
    return {};
}
}  // namespace

carry::part carryPart() {
    return {
        .name = "region",
        .save = save,
        .load = load,
        .adopt = adopt,
    };
}
}  // namespace region
