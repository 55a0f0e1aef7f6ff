// Host region lookup: the per-address cache and the request to the
// geolocation service.
#include "region/region.hpp"

#include "common/http_client.hpp"
#include "common/stats.hpp"

#include <mutex>
#include <optional>
#include <unordered_map>

namespace region {
using namespace std::chrono_literals;
using io::awaitable;
using wallClock = std::chrono::system_clock;

namespace {
// HTTPS base URL of the geolocation service; the dotted address is
// appended. Its reply carries "success", "country_code", "continent" and
// "longitude".
constexpr std::string_view regionServiceURL = "https://ipwho.is/";
// The whole exchange: connecting, redirects and reading the body.
constexpr auto lookupLimit = 3s;
constexpr std::size_t replyMax = 4096;  // bytes of reply body read
constexpr int maxRedirects = 10;
constexpr std::string_view userAgent = "VantorelRelay";
constexpr auto foundFor = 24h;  // how long a found region is reused
constexpr auto noneFor = 5min;  // how long an address without one is left alone

struct regionCacheEntry {
    std::string code;
    wallClock::time_point expires;
};
// One entry per public address that ever hosted a listed game; an expired
// entry is replaced by the next lookup of its address.
std::mutex regionMu;
std::unordered_map<std::string, regionCacheEntry> regionCache;
}  // namespace

std::vector<cached> cacheNow() {
    std::lock_guard lock(regionMu);
    std::vector<cached> out;
    out.reserve(regionCache.size());
    for (auto& [ip, e] : regionCache) out.push_back({ip, e.code, e.expires});
    return out;
}

void setCache(const std::vector<cached>& entries) {
    std::lock_guard lock(regionMu);
    regionCache.clear();
    for (auto& e : entries) regionCache[e.address] = regionCacheEntry{e.code, e.expires};
}

io::awaitable<std::string> regionOf(std::string address) {
    if (!publicHostIP(address)) {
        stats::count(stats::regionResult::skipped);
        co_return std::string();
    }
    std::string ip = dottedIPv4(address);
    std::optional<std::string> cached;
    {
        std::lock_guard lock(regionMu);
        auto it = regionCache.find(ip);
        if (it != regionCache.end() && wallClock::now() < it->second.expires) cached = it->second.code;
    }
    if (cached) {
        stats::count(stats::regionResult::cached);
        co_return std::move(*cached);
    }

    std::string url = std::string(regionServiceURL) + ip;
    net::httpRequest get;
    get.fields = {{"User-Agent", std::string(userAgent)}, {"Accept", "application/json"}, {"Connection", "close"}};
    const net::httpLimits limits{lookupLimit, replyMax, maxRedirects};
    net::httpReply reply = co_await net::httpFetch(std::move(url), std::move(get), net::scheme::https, limits);
    bool answered = !reply.ec && reply.status == 200;
    std::string code = answered ? replyRegion(reply.body) : std::string();
    using stats::regionResult;
    stats::count(!answered ? regionResult::failed : code.empty() ? regionResult::notFound : regionResult::found);
    {
        std::lock_guard lock(regionMu);
        regionCache[ip] = regionCacheEntry{code, wallClock::now() + (code.empty() ? wallClock::duration(noneFor)
                                                                               : wallClock::duration(foundFor))};
    }
    co_return code;
}
}  // namespace region
