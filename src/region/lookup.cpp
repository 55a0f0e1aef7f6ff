// Host region lookup: the per-address cache, the request to the geolocation
// service, and the task that stores a listed room's region.
#include "region/region.hpp"

#include "app/task.hpp"
#include "common/https_get.hpp"
#include "relay/relay.hpp"

#include <mutex>
#include <optional>
#include <unordered_map>

namespace region {
namespace asio = io::asio;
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

awaitable<void> regionTask(std::shared_ptr<relay::room> r) {
    std::string code = co_await regionOf(r->hostIP);
    std::lock_guard lock(r->mu);
    r->regionCode = std::move(code);
}
}  // namespace

io::awaitable<std::string> regionOf(std::string address) {
    if (!publicHostIP(address)) co_return std::string();
    std::string ip = dottedIPv4(address);
    std::optional<std::string> cached;
    {
        std::lock_guard lock(regionMu);
        auto it = regionCache.find(ip);
        if (it != regionCache.end() && wallClock::now() < it->second.expires) cached = it->second.code;
    }
    if (cached) co_return std::move(*cached);

    std::string url = std::string(regionServiceURL) + ip;
    net::httpsReply reply = co_await net::httpsGet(std::move(url), lookupLimit, replyMax);
    std::string code = !reply.ec && reply.status == 200 ? replyRegion(reply.body) : std::string();
    {
        std::lock_guard lock(regionMu);
        regionCache[ip] = regionCacheEntry{code, wallClock::now() + (code.empty() ? wallClock::duration(noneFor)
                                                                               : wallClock::duration(foundFor))};
    }
    co_return code;
}

void resolveRoomRegion(const std::shared_ptr<relay::room>& r) {
    if (!r->listed) return;
    // On the process-wide context, which one thread runs: the TLS stream's
    // timer and its I/O never run at once.
    asio::co_spawn(io::context(), regionTask(r), app::taskEnd{"a region lookup"});
}

std::string roomRegion(relay::room& r) {
    std::lock_guard lock(r.mu);
    return r.regionCode;
}
}  // namespace region
