// Pure text rules of the relay protocol.
#include "relay/text.hpp"

#include "common/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace relay {
namespace {
// Compared byte for byte, so "Name" is not "name". parseInfo drops a key missing here, so gameLine
// can read only names in this list.
constexpr std::string_view infoKeys[] = {"name", "host", "players", "max", "proto", "mode", "dedicated", "locked", "auth"};

using utf8::decode;
using utf8::encode;
using utf8::rune;
using utf8::spaceAt;

// Unicode's simple upper-case mapping, from one generated table, so that a
// code upper-cases the same on every system: the C libraries' own mappings
// differ (Windows leaves µ, ı, ſ, ς and others as they are).
struct caseRun {
    // Both ends belong to the run. With 0x101 to 0x12F, step 2 and delta -1, 0x103 becomes 0x102,
    // while 0x102 lies between steps and stays.
    char32_t first, last;
    char32_t step;
    std::int32_t delta;
};
// Has to be sorted by first, without overlaps: toUpper searches it by halves and looks at a single
// run.
constexpr caseRun upperRuns[] = {
#include "relay/upper_table.inc"
};

char32_t toUpper(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 32 : c;
    // Finds the first run that begins after c, so the one before it, if there is one, is the only
    // run that can hold c.
    auto it = std::upper_bound(std::begin(upperRuns), std::end(upperRuns), c,
                               [](char32_t v, const caseRun& r) { return v < r.first; });
    if (it == std::begin(upperRuns)) return c;
    const caseRun& r = *--it;
    if (c > r.last || (c - r.first) % r.step != 0) return c;
    return static_cast<char32_t>(static_cast<std::int32_t>(c) + r.delta);
}
}  // namespace

// The fields are views into s and live no longer than its bytes. start is npos between fields, so
// repeated or outer white space makes no empty field.
std::vector<std::string_view> splitFields(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        if (std::size_t w = spaceAt(s, i)) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
            i += w;
        } else {
            if (start == std::string_view::npos) start = i;
            ++i;
        }
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

std::string upper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        rune r = decode(s, i);
        encode(out, toUpper(r.c));
        i += r.len;
    }
    return out;
}

// Keywords match in upper case only. JOIN or ACCEPT without its argument still sets cmd, with an
// empty text that valid and parseID refuse.
request parseFirstLine(std::string_view line) {
    request q;
    auto f = splitFields(line);
    if (f.size() < 2 || f[0] != magic) return q;
    if (f[1] == "HOST") {
        q.cmd = command::host;
        bool haveCode = false;
        // PUBLIC may stand before or after the code, and the first other field wins: "ABC234
        // PUBLIC XYZ" gives listed and ABC234. The code keeps its case, unlike JOIN's.
        for (std::size_t i = 2; i < f.size(); ++i) {
            if (f[i] == "PUBLIC") q.listed = true;
            else if (!haveCode) q.code = std::string(f[i]), haveCode = true;
        }
    } else if (f[1] == "JOIN") {
        q.cmd = command::join;
        if (f.size() > 2) q.code = upper(f[2]);
    } else if (f[1] == "LIST") {
        q.cmd = command::list;
    } else if (f[1] == "ACCEPT") {
        q.cmd = command::accept;
        if (f.size() > 2) q.id = std::string(f[2]);
    }
    return q;
}

// Counts bytes, which is enough as the alphabet is ASCII. Lower case fails, and so do 0, 1, I, L
// and O.
bool valid(std::string_view code) {
    if (code.size() != codeLen) return false;
    for (char c : code)
        if (codeAlphabet.find(c) == std::string_view::npos) return false;
    return true;
}

std::optional<std::uint64_t> parseID(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as the result would wrap. With v at 1844674407370955161, d =
        // 5 just fits (UINT64_MAX), while d = 6 lowers the bound by one and is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Control characters and | would break the line gameLine writes. Only kept characters count
// towards the limit; trimming comes last, so outer spaces use up some of it.
std::string cleanInfo(std::string_view v) {
    std::string kept;
    std::size_t count = 0;
    for (std::size_t i = 0; i < v.size() && count < infoValueMax;) {
        rune r = decode(v, i);
        i += r.len;
        if (r.c < 0x20 || r.c == 0x7F || r.c == '|') continue;
        encode(kept, r.c);
        ++count;
    }
    return std::string(utf8::trimSpace(kept));
}

infoTable parseInfo(std::string_view payload) {
    infoTable t;
    std::size_t start = 0;
    for (;;) {
        std::size_t tab = payload.find('\t', start);
        std::string_view part = payload.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        std::size_t eq = part.find('=');
        // Only the first = splits, so "name=a=b" holds "a=b"; a part without a key is skipped.
        if (eq != std::string_view::npos && eq > 0) {
            std::string_view key = utf8::trimSpace(part.substr(0, eq));
            bool known = false;
            for (auto k : infoKeys) known = known || k == key;
            if (known && !infoGet(t, key)) t.emplace_back(std::string(key), cleanInfo(part.substr(eq + 1)));
        }
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return t;
}

const std::string* infoGet(const infoTable& info, std::string_view key) {
    for (auto& [k, v] : info)
        if (k == key) return &v;
    return nullptr;
}

std::int64_t infoInt(const infoTable& info, std::string_view key, std::int64_t def) {
    const std::string* v = infoGet(info, key);
    if (!v || v->empty()) return def;
    std::string_view s = *v;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return def;
    // Accumulate as a negative number so INT64_MIN fits.
    std::int64_t acc = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return def;
        int d = c - '0';
        // The division rounds towards zero, so acc at -922337203685477580 still takes d = 8
        // (INT64_MIN), but 9 gives def.
        if (acc < (INT64_MIN + d) / 10) return def;
        acc = acc * 10 - d;
    }
    if (!neg) {
        if (acc == INT64_MIN) return def;
        return -acc;
    }
    return acc;
}

// The LF does not count against room: with room 5, "abcde\n" takes 6 bytes and ends, "abcde" takes
// 5 without ending, and "abcdef" is too long.
lineTake scanLine(std::string_view peeked, std::size_t room) {
    std::size_t lf = peeked.find('\n');
    if (lf == std::string_view::npos) {
        if (peeked.size() > room) return {0, false, true};
        return {peeked.size(), false, false};
    }
    return {lf + 1, true, false};
}

// Values that went through parseInfo hold no | or LF, which keeps the fields apart; code and
// region go in as given.
std::string gameLine(std::string_view code, const infoTable& info, int players, std::string_view region) {
    auto text = [&](std::string_view key) -> std::string_view {
        const std::string* v = infoGet(info, key);
        return v ? std::string_view(*v) : std::string_view();
    };
    auto is = [&](std::string_view key, std::string_view want) {
        const std::string* v = infoGet(info, key);
        return v && *v == want;
    };
    std::string_view name = text("name");
    if (name.empty()) name = "Co-op game";
    std::string line = "GAME ";
    line.append(code).append("|").append(name).append("|").append(text("host")).append("|");
    line += std::to_string(infoInt(info, "players", players + 1));
    line += '|';
    line += std::to_string(infoInt(info, "max", 4));
    line += '|';
    line += std::to_string(infoInt(info, "proto", 0));
    line += '|';
    line.append(text("mode")).append("|");
    // Each flag needs this exact value; "true" sets nothing. Several join in this order, as DLO,
    // and none leaves the field empty.
    if (is("dedicated", "1")) line += 'D';
    if (is("locked", "1")) line += 'L';
    if (is("auth", "online")) line += 'O';
    line += '|';
    line.append(region);
    line += '\n';
    return line;
}
}  // namespace relay
