// The relay protocol's pure text rules: first-line grammar, game codes,
// INFO parsing and cleaning, and the GAME line of the public list.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay {

inline constexpr std::string_view magic = "VNTREL1";
inline constexpr std::string_view codeAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
inline constexpr std::size_t codeLen = 6;
inline constexpr std::size_t infoValueMax = 40;  // characters kept of an INFO value

enum class command { none, host, join, list, accept };

// What a first line asks for. none: close without a reply.
struct request {
    command cmd = command::none;
    std::string code;  // HOST: the requested code; JOIN: the code, upper-cased
    bool listed = false;  // HOST: PUBLIC was given
    std::string id;  // ACCEPT: the join id text
};

// Splits at runs of Unicode white space.
std::vector<std::string_view> splitFields(std::string_view line);
request parseFirstLine(std::string_view line);
// Unicode upper-casing; invalid UTF-8 bytes become U+FFFD.
std::string upper(std::string_view s);

// Exactly six characters of the code alphabet.
bool valid(std::string_view code);

// An ACCEPT id: digits only, fitting in 64 bits.
std::optional<std::uint64_t> parseID(std::string_view s);

// A room's game information: at most the nine known keys, first one wins.
using infoTable = std::vector<std::pair<std::string, std::string>>;
infoTable parseInfo(std::string_view payload);
std::string cleanInfo(std::string_view value);
const std::string* infoGet(const infoTable& info, std::string_view key);
// The value read as a signed 64-bit decimal; def when missing or not one.
std::int64_t infoInt(const infoTable& info, std::string_view key, std::int64_t def);

// How much of the bytes a connection holds belongs to the line being read,
// when room more bytes fit before the limit. peeked holds at most room + 1
// bytes: with no LF among them and more than room, the line is too long;
// otherwise take is the count up to and including the first LF (ends set),
// or all of them when there is none.
struct lineTake {
    std::size_t take = 0;
    bool ends = false;
    bool tooLong = false;
};
lineTake scanLine(std::string_view peeked, std::size_t room);

// One "GAME ...\n" line of the list for a room with this info.
std::string gameLine(std::string_view code, const infoTable& info, int players, std::string_view region);

}  // namespace relay
