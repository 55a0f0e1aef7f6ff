// Helpers the fuzzers share: a failed property aborts with its message, so
// libFuzzer keeps the input; and a strict UTF-8 reader written apart from
// the product's own.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fz {

inline void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}

inline std::string_view text(const std::uint8_t* d, std::size_t n) {
    return std::string_view(reinterpret_cast<const char*>(d), n);
}

// Length of the well-formed UTF-8 sequence at s[i] (Unicode table 3-7), or 0.
inline std::size_t utf8At(std::string_view s, std::size_t i, char32_t* cp = nullptr) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const std::size_t left = s.size() - i;
    unsigned c = b(i);
    std::size_t len;
    unsigned lo = 0x80, hi = 0xBF;
    char32_t v;
    if (c < 0x80) {
        if (cp) *cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2, v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, v = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, v = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (left < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        unsigned x = b(i + k);
        if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) return 0;
        v = v << 6 | (x & 0x3F);
    }
    if (cp) *cp = v;
    return len;
}

inline bool validUTF8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8At(s, i);
        if (!n) return false;
        i += n;
    }
    return true;
}

// s with every byte that starts no well-formed sequence replaced by U+FFFD.
inline std::string replaceInvalid(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8At(s, i);
        if (!n) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Unicode White_Space, the set the first line splits at.
inline bool whiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True when s holds a white-space character anywhere.
inline bool hasWhiteSpace(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t c;
        std::size_t n = utf8At(s, i, &c);
        if (n && whiteSpace(c)) return true;
        i += n ? n : 1;
    }
    return false;
}

}  // namespace fz
