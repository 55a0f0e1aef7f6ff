// Address tests, the country table and the continent rules, and the reading
// of a geolocation reply. No I/O here, so all of it is checked by unit tests.
#include "region/rules.hpp"

#include <boost/json.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include <array>
#include <cstdint>

namespace region {
namespace json = boost::json;
namespace {
// Deep enough for every real reply (nested objects of depth 2), small
// enough that a hostile body cannot make the parser recurse far.
constexpr std::size_t replyDepth = 8;

struct countryRegion {
    std::string_view country, region;
};
constexpr std::array<countryRegion, 43> countries = {{
    {"AE", "ME"}, {"BH", "ME"}, {"CY", "ME"}, {"IL", "ME"}, {"IQ", "ME"}, {"IR", "ME"}, {"JO", "ME"}, {"KW", "ME"},
    {"LB", "ME"}, {"OM", "ME"}, {"PS", "ME"}, {"QA", "ME"}, {"SA", "ME"}, {"SY", "ME"}, {"TR", "ME"}, {"YE", "ME"},
    {"AF", "SA-ASIA"}, {"BD", "SA-ASIA"}, {"BT", "SA-ASIA"}, {"IN", "SA-ASIA"}, {"LK", "SA-ASIA"}, {"MV", "SA-ASIA"},
    {"NP", "SA-ASIA"}, {"PK", "SA-ASIA"},
    {"BN", "SEA"}, {"ID", "SEA"}, {"KH", "SEA"}, {"LA", "SEA"}, {"MM", "SEA"}, {"MY", "SEA"}, {"PH", "SEA"},
    {"SG", "SEA"}, {"TH", "SEA"}, {"TL", "SEA"}, {"VN", "SEA"},
    {"CN", "EA"}, {"HK", "EA"}, {"JP", "EA"}, {"KP", "EA"}, {"KR", "EA"}, {"MN", "EA"}, {"MO", "EA"}, {"TW", "EA"},
}};

// An IPv4 network as address and prefix length, both in host order.
struct net4 {
    std::uint32_t base;
    int bits;
};
constexpr std::uint32_t ip4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}
// Not looked up: loopback, multicast, link-local, private, shared carrier
// space, benchmarking, protocol assignments, documentation and broadcast.
constexpr std::array<net4, 13> excluded = {{
    {ip4(127, 0, 0, 0), 8}, {ip4(224, 0, 0, 0), 4}, {ip4(169, 254, 0, 0), 16},
    {ip4(10, 0, 0, 0), 8}, {ip4(172, 16, 0, 0), 12}, {ip4(192, 168, 0, 0), 16},
    {ip4(100, 64, 0, 0), 10}, {ip4(198, 18, 0, 0), 15}, {ip4(192, 0, 0, 0), 24},
    {ip4(192, 0, 2, 0), 24}, {ip4(198, 51, 100, 0), 24}, {ip4(203, 0, 113, 0), 24},
    {ip4(255, 255, 255, 255), 32},
}};

bool inNet(std::uint32_t a, net4 n) {
    std::uint32_t mask = n.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - n.bits);
    return (a & mask) == n.base;
}

// The address in host order, when text is IPv4 in either written form.
bool parseIPv4(std::string_view text, std::uint32_t& out) {
    if (auto a4 = boost::urls::parse_ipv4_address(text)) {
        out = a4->to_uint();
        return true;
    }
    auto a6 = boost::urls::parse_ipv6_address(text);
    if (!a6 || !a6->is_v4_mapped()) return false;
    auto b = a6->to_bytes();
    out = ip4(b[12], b[13], b[14], b[15]);
    return true;
}

char upperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads member key of o into out; false when it is there with another type.
bool member(const json::object& o, std::string_view key, bool& out) {
    auto* v = o.if_contains(key);
    if (!v) return true;
    if (!v->is_bool()) return false;
    out = v->get_bool();
    return true;
}
bool member(const json::object& o, std::string_view key, std::string_view& out) {
    auto* v = o.if_contains(key);
    if (!v) return true;
    if (!v->is_string()) return false;
    out = v->get_string();
    return true;
}
bool member(const json::object& o, std::string_view key, double& out) {
    auto* v = o.if_contains(key);
    if (!v) return true;
    if (!v->is_number()) return false;
    out = v->is_double() ? v->get_double() : v->is_int64() ? static_cast<double>(v->get_int64())
                                                           : static_cast<double>(v->get_uint64());
    return true;
}
}  // namespace

std::string dottedIPv4(std::string_view text) {
    std::uint32_t a;
    if (!parseIPv4(text, a)) return {};
    return std::to_string(a >> 24) + '.' + std::to_string(a >> 16 & 255) + '.' + std::to_string(a >> 8 & 255) + '.' +
           std::to_string(a & 255);
}

bool publicHostIP(std::string_view text) {
    std::uint32_t a;
    if (!parseIPv4(text, a) || a == 0) return false;
    for (auto n : excluded)
        if (inNet(a, n)) return false;
    return true;
}

std::string coarseRegion(std::string_view country, std::string_view continent, double longitude) {
    if (country.size() == 2) {
        char cc[2] = {upperASCII(country[0]), upperASCII(country[1])};
        for (auto& c : countries)
            if (c.country == std::string_view(cc, 2)) return std::string(c.region);
    }
    std::string lower(continent);
    for (auto& c : lower) c = lowerASCII(c);
    if (lower == "asia") return longitude >= 100 ? "EA" : "ME";
    if (lower == "africa") return "AF";
    if (lower == "europe") return "EU";
    if (lower == "oceania") return "OCE";
    if (lower == "north america") return longitude <= -108 ? "NA-WEST" : longitude <= -90 ? "NA-CENTRAL" : "NA-EAST";
    if (lower == "south america") return "SA";
    return {};
}

std::string replyRegion(std::string_view body) {
    json::parse_options opt;
    opt.max_depth = replyDepth;
    json::error_code ec;
    json::value v = json::parse(body, ec, json::storage_ptr(), opt);
    if (ec || !v.is_object()) return {};
    const json::object& o = v.get_object();
    bool success = false;
    std::string_view country, continent;
    double longitude = 0;
    if (!member(o, "success", success) || !member(o, "country_code", country) ||
        !member(o, "continent", continent) || !member(o, "longitude", longitude))
        return {};
    if (!success) return {};
    return coarseRegion(country, continent, longitude);
}
}  // namespace region
