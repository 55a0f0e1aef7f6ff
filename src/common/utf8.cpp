// Strict UTF-8 decoding and encoding.
#include "common/utf8.hpp"

namespace utf8 {
// Decodes one character at a time, and finds and trims white space on top of that. The lead byte
// picks the sequence's length, cont checks the bytes that follow, and whatever fits no branch
// falls through to the one-byte failure at the end. An invalid byte is therefore never white
// space, and trimming stops at it.
rune decode(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c0 = b(i);
    if (c0 < 0x80) return {c0, 1, true};
    std::size_t n = s.size() - i;
    // k < n is tested first, so a sequence cut off by the end of s fails without a read past it.
    auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return k < n && b(i + k) >= lo && b(i + k) <= hi;
    };
    // C0 and C1 are left out, as they could only begin overlong forms of values below 0x80. C3 A9
    // gives 3 << 6 | 0x29, which is U+00E9.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        if (cont(1)) return {char32_t((c0 & 0x1F) << 6 | (b(i + 1) & 0x3F)), 2, true};
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        // E0 would be overlong below A0, ED a surrogate from A0.
        unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80, hi = c0 == 0xED ? 0x9F : 0xBF;
        if (cont(1, lo, hi) && cont(2))
            return {char32_t((c0 & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F)), 3, true};
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        // F0 would be overlong below 90, F4 past U+10FFFF from 90.
        unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80, hi = c0 == 0xF4 ? 0x8F : 0xBF;
        if (cont(1, lo, hi) && cont(2) && cont(3))
            return {char32_t((c0 & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F)), 4,
                    true};
    }
    return {replacement, 1, false};
}

// The caller passes a valid code point, as c is not checked here. U+20AC takes the three-byte
// branch and becomes E2 82 AC.
void encode(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | c >> 12);
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | c >> 18);
        out += char(0x80 | (c >> 12 & 0x3F));
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

bool isSpace(char32_t c) {
    switch (c) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::size_t spaceAt(std::string_view s, std::size_t i) {
    rune r = decode(s, i);
    return r.ok && isSpace(r.c) ? r.len : 0;
}

std::string_view trimSpace(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        std::size_t w = spaceAt(s, b);
        if (!w) break;
        b += w;
    }
    std::size_t e = s.size();
    while (e > b) {
        // Step back over the last character: at most 4 bytes of UTF-8.
        std::size_t k = e - 1;
        while (k > b && e - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        rune r = decode(s, k);
        // The length check catches stray continuation bytes: in a space followed by 80, k steps
        // back to the space, whose length 1 does not reach e, so both bytes stay.
        if (k + r.len != e || !r.ok || !isSpace(r.c)) break;
        e = k;
    }
    return s.substr(b, e - b);
}
}  // namespace utf8
