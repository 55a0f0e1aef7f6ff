// UTF-8, decoded strictly: overlong forms, surrogates and values past
// U+10FFFF are invalid, and an invalid sequence takes one byte. And
// Unicode white space, which every text read from outside is trimmed of.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {
inline constexpr char32_t replacement = 0xFFFD;

struct rune {
    char32_t c;       // replacement when not ok
    std::size_t len;  // bytes taken; 1 for an invalid byte
    bool ok;
};

// The character that starts at byte i of s (i < s.size()).
rune decode(std::string_view s, std::size_t i);
// Appends c in UTF-8.
void encode(std::string& out, char32_t c);
// Unicode white space: TAB, LF, VT, FF, CR, the space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool isSpace(char32_t c);
// Length of the white-space character that starts at byte i, or 0.
std::size_t spaceAt(std::string_view s, std::size_t i);
// The text without Unicode white space at either end.
std::string_view trimSpace(std::string_view s);
}  // namespace utf8
