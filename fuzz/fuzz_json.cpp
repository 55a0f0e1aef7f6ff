// The panel's page-safe JSON: whatever the strings hold, the text parses as
// JSON, gives back each string (invalid UTF-8 bytes as U+FFFD), keeps the
// status object's keys in byte order, and carries no <, >, &, U+2028 or
// U+2029 that a page could trip on.
#include "check.hpp"
#include "panel/json.hpp"

#include <boost/json.hpp>
#include <fuzzer/FuzzedDataProvider.h>

using fz::require;
namespace json = boost::json;

namespace {
void checkSafe(const std::string& out) {
    // The first LF found must be the last byte, which rules out a raw LF inside a string.
    require(!out.empty() && out.back() == '\n' && out.find('\n') == out.size() - 1, "pageSafe: not one line");
    // The round-trip comparisons in the entry point keep these from simply being dropped, so they
    // have to be written as escapes.
    require(out.find_first_of("<>&") == std::string::npos, "pageSafe: <, > or & in the text");
    require(out.find("\xE2\x80\xA8") == std::string::npos && out.find("\xE2\x80\xA9") == std::string::npos,
            "pageSafe: raw line or paragraph separator");
    require(fz::validUTF8(out), "pageSafe: invalid UTF-8");
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and fail
    // the comparison.
    for (char c : out) require(static_cast<unsigned char>(c) >= 0x20 || c == '\n', "pageSafe: control byte");
}

// The closing LF is white space to the JSON parser, so the text is parsed whole, as it would be
// sent.
json::value parsed(const std::string& out) {
    json::error_code ec;
    json::value v = json::parse(out, ec);
    require(!ec, "pageSafe: output does not parse as JSON");
    return v;
}

// The bytes are arbitrary and often not UTF-8. Once the input is used up this gives empty strings,
// and the ranges below give their minimum.
std::string str(FuzzedDataProvider& p) { return p.ConsumeRandomLengthString(64); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
    FuzzedDataProvider p(d, n);
    // A bare string first: the plainest round trip.
    std::string s = str(p);
    std::string out = panel::pageSafe(json::value(s));
    checkSafe(out);
    json::value v = parsed(out);
    // Each bad byte becomes its own U+FFFD: a string of just E2 80 must come back as two of them.
    require(v.is_string() && std::string_view(v.get_string()) == fz::replaceInvalid(s), "pageSafe: string changed");

    panel::statusData st;
    // The order of these reads decides which input bytes fill which field, so changing it alters
    // what every saved input means.
    st.port = p.ConsumeIntegral<int>();
    st.uptime = p.ConsumeIntegral<std::int64_t>();
    st.publicIp = str(p);
    st.lanIp = str(p);
    st.status = str(p);
    st.forwarded = p.ConsumeBool();
    st.cgnat = p.ConsumeBool();
    st.bytes = p.ConsumeIntegral<std::int64_t>();
    for (int i = p.ConsumeIntegralInRange(0, 3); i > 0; --i) {
        panel::gameRow r;
        r.Code = str(p);
        r.Host = str(p);
        r.Name = str(p);
        r.Age = p.ConsumeIntegral<std::int64_t>();
        r.Players = p.ConsumeIntegral<std::int32_t>();
        r.Bytes = p.ConsumeIntegral<std::int64_t>();
        // Halving keeps the difference of the two times within 64 bits: at the extremes, 2^62 - 1
        // minus -2^62 is 2^63 - 1.
        r.Idle = panel::idleSeconds(p.ConsumeIntegral<std::int64_t>() / 2, p.ConsumeIntegral<std::int64_t>() / 2);
        r.Locked = p.ConsumeBool();
        st.games.push_back(std::move(r));
    }
    for (int i = p.ConsumeIntegralInRange(0, 3); i > 0; --i) st.log.push_back(str(p));

    json::value want = panel::statusValue(st);
    out = panel::pageSafe(want);
    checkSafe(out);
    v = parsed(out);
    require(v.is_object(), "pageSafe: status is not an object");
    const json::object& o = v.get_object();
    std::string_view prev;
    for (auto& kv : o) {
        // The comparison is strict, so a repeated key fails as well as a misplaced one.
        require(prev < kv.key(), "statusValue: keys out of byte order");
        prev = kv.key();
    }
    auto same = [](const json::value& a, std::string_view b) {
        return a.is_string() && std::string_view(a.get_string()) == fz::replaceInvalid(b);
    };
    // at() throws on an absent key; nothing catches it, so a missing field also ends the run as a
    // failure.
    require(same(o.at("publicIp"), st.publicIp) && same(o.at("lanIp"), st.lanIp) && same(o.at("status"), st.status),
            "pageSafe: status text changed");
    // The inputs span the whole 64-bit range, so values past 2^53 must come back exact rather than
    // rounded to a double.
    require(o.at("uptime") == json::value(st.uptime) && o.at("bytes") == json::value(st.bytes), "pageSafe: number changed");
    const json::array& games = o.at("games").get_array();
    require(games.size() == st.games.size(), "pageSafe: rows lost");
    for (std::size_t i = 0; i < games.size(); ++i) {
        const json::object& g = games[i].get_object();
        const panel::gameRow& r = st.games[i];
        require(same(g.at("code"), r.Code) && same(g.at("host"), r.Host) && same(g.at("name"), r.Name),
                "pageSafe: row text changed");
        require(g.at("age") == json::value(r.Age) && g.at("idle") == json::value(r.Idle), "pageSafe: row number changed");
        // The exact count means that a field added to or taken from a row needs this number
        // changed too.
        require(g.size() == 11 && !g.contains("opened"), "rowValue: fields");
    }
    const json::array& log = o.at("log").get_array();
    require(log.size() == st.log.size(), "pageSafe: log lines lost");
    for (std::size_t i = 0; i < log.size(); ++i) require(same(log[i], st.log[i]), "pageSafe: log line changed");
    // With valid UTF-8 throughout, the parsed text is the value itself.
    if (fz::validUTF8(json::serialize(want))) require(v == want, "pageSafe: value changed");
    return 0;
}
