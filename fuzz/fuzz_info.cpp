// INFO payloads: the table parseInfo builds, the cleaned values, the
// integers read from them, and the GAME line written from them.
#include "check.hpp"
#include "common/utf8.hpp"
#include "relay/text.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

using fz::require;

namespace {
// The known keys, listed here separately so that the parser's table is checked against an
// independent copy. No key may appear twice in the result, so a table has nine entries at most.
constexpr std::string_view keys[] = {"name", "host", "players", "max", "proto", "mode", "dedicated", "locked", "auth"};

// Cleaned values end up in a line split at bars and closed by a newline, so neither may remain in
// them.
void checkClean(std::string_view in) {
    std::string v = relay::cleanInfo(in);
    require(fz::validUTF8(v), "cleanInfo: invalid UTF-8");
    std::size_t chars = 0;
    // Counts characters, not bytes. The UTF-8 check above ensures that n is never 0 and the loop
    // moves on.
    for (std::size_t i = 0; i < v.size(); ++chars) {
        char32_t c;
        std::size_t n = fz::utf8At(v, i, &c);
        require(c >= 0x20 && c != 0x7F && c != '|', "cleanInfo: control character or bar kept");
        i += n;
    }
    require(chars <= relay::infoValueMax, "cleanInfo: longer than 40 characters");
    require(std::string(utf8::trimSpace(v)) == v, "cleanInfo: white space at an end");
    require(relay::cleanInfo(v) == v, "cleanInfo: not idempotent");
    // Valid text without bars or control characters may only be trimmed or cut, so the result must
    // be one unbroken piece of the input.
    if (fz::validUTF8(in)) require(in.find(v) != std::string_view::npos || in.find('|') != std::string_view::npos ||
                                       std::any_of(in.begin(), in.end(), [](char c) {
                                           return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
                                       }),
                                   "cleanInfo: clean valid text changed");
}

// The integer reading by the standard library: optional sign, digits, all of it.
std::int64_t refInt(const relay::infoTable& t, std::string_view key, std::int64_t def) {
    const std::string* v = relay::infoGet(t, key);
    if (!v) return def;
    std::string_view s = *v;
    // from_chars takes a minus sign but no plus, so the plus is removed first. A minus after it is
    // refused here, or "+-5" would read as -5.
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s[0] == '-') return def;
    }
    std::int64_t out;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // Empty text, trailing characters as in "12x" and numbers beyond 64 bits all give the default.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return def;
    return out;
}

// Rebuilds the expected fields from the table and compares them with the line. Code and region are
// fixed, so only the table and the player count vary.
void checkGameLine(const relay::infoTable& t, int players) {
    std::string g = relay::gameLine("ABCDEF", t, players, "EU");
    require(g.starts_with("GAME ABCDEF|") && g.ends_with("|EU\n"), "gameLine: frame");
    require(std::count(g.begin(), g.end(), '\n') == 1, "gameLine: more than one line");
    require(std::count(g.begin(), g.end(), '|') == 8, "gameLine: not nine fields");
    std::vector<std::string_view> f;
    // Drops the five characters of "GAME " and the final newline, leaving the nine fields: f[0] is
    // the code and f[8] the region.
    std::string_view rest = std::string_view(g).substr(5, g.size() - 6);
    for (std::size_t bar; (bar = rest.find('|')) != std::string_view::npos; rest.remove_prefix(bar + 1))
        f.push_back(rest.substr(0, bar));
    f.push_back(rest);
    auto num = [&](std::string_view s, std::int64_t want) {
        std::int64_t v;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        require(ec == std::errc() && p == s.data() + s.size() && v == want, "gameLine: number field");
    };
    // Without a usable players value the line shows one more than the count passed in: 3 gives 4.
    num(f[3], refInt(t, "players", players + 1));
    num(f[4], refInt(t, "max", 4));
    num(f[5], refInt(t, "proto", 0));
    require(!f[1].empty(), "gameLine: empty name");
    const std::string* name = relay::infoGet(t, "name");
    // A missing name and an empty one both fall back to the same default.
    require(f[1] == (name && !name->empty() ? std::string_view(*name) : std::string_view("Co-op game")), "gameLine: name");
    std::string_view flags = f[7];
    std::string want;
    auto is = [&](std::string_view k, std::string_view v) {
        auto p = relay::infoGet(t, k);
        return p && *p == v;
    };
    // The order is part of the check: a locked game with online auth must give "LO", not "OL".
    if (is("dedicated", "1")) want += 'D';
    if (is("locked", "1")) want += 'L';
    if (is("auth", "online")) want += 'O';
    require(flags == want, "gameLine: flags");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
    if (n == 0) return 0;
    // The first byte picks a player count from 0 to 5; the rest is the payload.
    int players = d[0] % 6;
    std::string_view payload = fz::text(d + 1, n - 1);
    relay::infoTable t = relay::parseInfo(payload);
    require(t.size() <= std::size(keys), "parseInfo: more than the known keys");
    for (std::size_t i = 0; i < t.size(); ++i) {
        require(std::find(std::begin(keys), std::end(keys), t[i].first) != std::end(keys), "parseInfo: unknown key");
        for (std::size_t j = 0; j < i; ++j) require(t[i].first != t[j].first, "parseInfo: key twice");
        // Compares addresses, so infoGet must return the table's own entry and not merely an equal
        // value.
        require(relay::infoGet(t, t[i].first) == &t[i].second, "infoGet: not the first");
    }
    // Each item on its own: the first occurrence of a key gives its value.
    std::size_t start = 0;
    // Keys already met. The loop below splits the payload again by itself and expects the first
    // value of each known key to win.
    std::vector<std::string> seen;
    for (;;) {
        std::size_t tab = payload.find('\t', start);
        std::string_view item = payload.substr(start, tab == std::string_view::npos ? tab : tab - start);
        checkClean(item);
        std::size_t eq = item.find('=');
        // An item without '=' or with nothing before it has no key. Only the first '=' splits, so
        // "name=a=b" gives the value "a=b".
        if (eq != std::string_view::npos && eq > 0) {
            std::string key(utf8::trimSpace(item.substr(0, eq)));
            if (std::find(std::begin(keys), std::end(keys), key) != std::end(keys) &&
                std::find(seen.begin(), seen.end(), key) == seen.end()) {
                // Marked even if the value cleans to nothing, so a later item with the same key
                // must not replace it.
                seen.push_back(key);
                const std::string* v = relay::infoGet(t, key);
                require(v && *v == relay::cleanInfo(item.substr(eq + 1)), "parseInfo: first value not kept");
            }
        }
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    // Each seen key was found in the table and the table has no duplicates, so equal sizes mean it
    // holds nothing else.
    require(seen.size() == t.size(), "parseInfo: entries without an item");
    // Runs over all known keys, so absent and non-numeric values are compared along with the real
    // numbers.
    for (auto k : keys) require(relay::infoInt(t, k, -7) == refInt(t, k, -7), "infoInt: differs from from_chars");
    checkGameLine(t, players);
    return 0;
}
