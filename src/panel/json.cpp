// The panel's JSON values and their page-safe text.
#include "panel/json.hpp"

#include "common/utf8.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <charconv>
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

// Appends the page-safe form of the character at the start of s, which is
// <, > or & or begins with a byte above 0x7F, and returns its length:
// <, > and & as \u escapes, U+2028 and U+2029 as \u2028 and \u2029, a byte
// that does not start valid UTF-8 as \ufffd, other characters as they are.
std::size_t putPageSafe(std::string& out, std::string_view s) {
    switch (s[0]) {
        case '<': out += "\\u003c"; return 1;
        case '>': out += "\\u003e"; return 1;
        case '&': out += "\\u0026"; return 1;
        default: break;
    }
    auto r = utf8::decode(s, 0);
    if (!r.ok) {
        out += "\\ufffd";
        return 1;
    }
    if (s.substr(0, 3) == "\xE2\x80\xA8") out += "\\u2028";
    else if (s.substr(0, 3) == "\xE2\x80\xA9") out += "\\u2029";
    else out.append(s.substr(0, r.len));
    return r.len;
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
    f["version"] = d.version;
    if (d.fleet) {
        json::array relays;
        for (auto& r : d.fleet->relays) relays.push_back(json::object{{"name", r.name}, {"rooms", r.rooms}});
        json::object fl;
        fl.emplace("node", d.fleet->node);
        fl.emplace("reachable", d.fleet->reachable);
        fl.emplace("relays", std::move(relays));
        f["fleet"] = std::move(fl);
    }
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
    // Plain ASCII other than <, > and & is copied in runs; each other byte
    // starts a character that is looked at on its own.
    std::size_t run = 0, i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80 && c != '<' && c != '>' && c != '&') {
            ++i;
            continue;
        }
        out.append(s.substr(run, i - run));
        std::size_t n = putPageSafe(out, s.substr(i));
        i += n;
        run = i;
    }
    out.append(s.substr(run));
    out += '\n';
    return out;
}

namespace {
// Appends s as a JSON string, escaped as Boost.JSON escapes it (quote,
// backslash, \b \f \n \r \t, other control characters as \u00xx) and made
// page-safe as pageSafe makes it. A string holds no byte that could end or
// start a UTF-8 sequence of the text around it, so looking at the string
// alone gives the same bytes as looking at the whole text.
void putString(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0, i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
            ++i;
            continue;
        }
        out.append(s.substr(run, i - run));
        std::size_t n = 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    n = putPageSafe(out, s.substr(i));
                }
        }
        i += n;
        run = i;
    }
    out.append(s.substr(run));
    out += '"';
}

void putInt(std::string& out, std::int64_t v) {
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    out.append(b, r.ptr);
}

void putBool(std::string& out, bool v) { out += v ? "true" : "false"; }

void putRow(std::string& out, const gameRow& r) {
    out += "{\"code\":";
    putString(out, r.Code);
    out += ",\"host\":";
    putString(out, r.Host);
    out += ",\"age\":";
    putInt(out, r.Age);
    out += ",\"players\":";
    putInt(out, r.Players);
    out += ",\"listed\":";
    putBool(out, r.Listed);
    out += ",\"name\":";
    putString(out, r.Name);
    out += ",\"dedicated\":";
    putBool(out, r.Ded);
    out += ",\"locked\":";
    putBool(out, r.Locked);
    out += ",\"joined\":";
    putInt(out, r.Joined);
    out += ",\"bytes\":";
    putInt(out, r.Bytes);
    out += ",\"idle\":";
    putInt(out, r.Idle);
    out += '}';
}
}  // namespace

std::string statusText(const statusData& d) {
    // Each member's text under its key; std::map gives the ascending byte
    // order of statusValue.
    std::map<std::string, std::string> f;
    auto text = [](auto put, const auto& v) {
        std::string s;
        put(s, v);
        return s;
    };
    f["port"] = text(putInt, d.port);
    f["uptime"] = text(putInt, d.uptime);
    f["publicIp"] = text(putString, d.publicIp);
    f["lanIp"] = text(putString, d.lanIp);
    f["status"] = text(putString, d.status);
    f["forwarded"] = text(putBool, d.forwarded);
    f["checking"] = text(putBool, d.checking);
    f["cgnat"] = text(putBool, d.cgnat);
    f["players"] = text(putInt, d.players);
    f["bytes"] = text(putInt, d.bytes);
    f["gamesTotal"] = text(putInt, d.gamesTotal);
    f["joinsTotal"] = text(putInt, d.joinsTotal);
    f["version"] = text(putString, d.version);
    if (d.fleet) {
        std::string& fl = f["fleet"];
        fl += "{\"node\":";
        putString(fl, d.fleet->node);
        fl += ",\"reachable\":";
        putBool(fl, d.fleet->reachable);
        fl += ",\"relays\":[";
        for (std::size_t i = 0; i < d.fleet->relays.size(); ++i) {
            if (i) fl += ',';
            fl += "{\"name\":";
            putString(fl, d.fleet->relays[i].name);
            fl += ",\"rooms\":";
            putInt(fl, d.fleet->relays[i].rooms);
            fl += '}';
        }
        fl += "]}";
    }
    std::string& log = f["log"];
    log += '[';
    for (std::size_t i = 0; i < d.log.size(); ++i) {
        if (i) log += ',';
        putString(log, d.log[i]);
    }
    log += ']';
    f["games"] = "";  // written in place below, the largest part by far
    std::string out;
    out.reserve(256 + d.games.size() * 200 + d.log.size() * 100);
    out += '{';
    bool first = true;
    for (auto& [k, v] : f) {
        if (!first) out += ',';
        first = false;
        putString(out, k);
        out += ':';
        if (k != "games") {
            out += v;
            continue;
        }
        out += '[';
        for (std::size_t i = 0; i < d.games.size(); ++i) {
            if (i) out += ',';
            putRow(out, d.games[i]);
        }
        out += ']';
    }
    out += "}\n";
    return out;
}

}  // namespace panel
