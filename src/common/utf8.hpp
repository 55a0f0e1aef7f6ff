// UTF-8, decoded strictly: overlong forms, surrogates and values past
// U+10FFFF are invalid, and an invalid sequence takes one byte.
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
}  // namespace utf8
