// The panel's JSON values and their page-safe text.
#include "panel/json.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <map>

namespace panel {
namespace json = boost::json;

namespace {
// Builds an object whose keys come in ascending byte order: std::map orders
// std::string keys by unsigned byte, and json::object keeps insertion order.
json::object sortedObject(std::map<std::string, json::value> fields) {
    json::object o;
    o.reserve(fields.size());
    for (auto& [k, v] : fields) o.emplace(k, std::move(v));
    return o;
}

// Length of the valid UTF-8 sequence at the start of s, or 0 when the first
// byte does not start one (overlong forms, surrogates and values above
// U+10FFFF are not valid).
std::size_t utf8Len(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    unsigned c = b(0);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
        if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}
}  // namespace

std::int64_t idleSeconds(std::int64_t nowMs, std::int64_t lastActiveMs) {
    return (nowMs - lastActiveMs) / 1000;  // C++ division truncates toward zero
}

json::value rowValue(const gameRow& r) {
    json::object o;
    o.reserve(11);
    o.emplace("code", r.Code);
    o.emplace("host", r.Host);
    o.emplace("age", r.Age);
    o.emplace("players", r.Players);
    o.emplace("listed", r.Listed);
    o.emplace("name", r.Name);
    o.emplace("dedicated", r.Ded);
    o.emplace("locked", r.Locked);
    o.emplace("joined", r.Joined);
    o.emplace("bytes", r.Bytes);
    o.emplace("idle", r.Idle);
    return o;
}

json::value statusValue(const statusData& d) {
    json::array games;
    games.reserve(d.games.size());
    for (const auto& r : d.games) games.push_back(rowValue(r));
    json::array log(d.log.begin(), d.log.end());
    std::map<std::string, json::value> f;
    f["port"] = d.port;
    f["uptime"] = d.uptime;
    f["publicIp"] = d.publicIp;
    f["lanIp"] = d.lanIp;
    f["status"] = d.status;
    f["forwarded"] = d.forwarded;
    f["checking"] = d.checking;
    f["cgnat"] = d.cgnat;
    f["players"] = d.players;
    f["bytes"] = d.bytes;
    f["gamesTotal"] = d.gamesTotal;
    f["joinsTotal"] = d.joinsTotal;
    f["games"] = std::move(games);
    f["log"] = std::move(log);
    return sortedObject(std::move(f));
}

json::value okValue(bool ok) {
    std::map<std::string, json::value> f;
    f["ok"] = ok;
    return sortedObject(std::move(f));
}

// Boost.JSON writes compact JSON and escapes quotes, backslashes and control
// characters, but passes every other byte through. Outside strings its
// output is plain ASCII without <, > or &, so one pass over the whole text
// adds the page-safe escapes to the strings alone.
std::string pageSafe(const json::value& v) {
    const std::string raw = json::serialize(v);
    std::string out;
    out.reserve(raw.size() + raw.size() / 8 + 1);
    std::string_view s = raw;
    while (!s.empty()) {
        char c = s[0];
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        if (c == '<' || c == '>' || c == '&') {
            s.remove_prefix(1);
            continue;
        }
        std::size_t n = utf8Len(s);
        if (n == 0) {
            out += "\\ufffd";
            n = 1;
        } else if (s.substr(0, 3) == "\xE2\x80\xA8") {
            out += "\\u2028";
        } else if (s.substr(0, 3) == "\xE2\x80\xA9") {
            out += "\\u2029";
        } else {
            out.append(s.substr(0, n));
        }
        s.remove_prefix(n);
    }
    out += '\n';
    return out;
}

}  // namespace panel
