// The first line of a relay connection: the white-space split, the command
// grammar, game codes, join ids, upper-casing and trimming, and the log's
// escapes of what a code brings.
#include "check.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "relay/text.hpp"

#include <algorithm>
#include <charconv>

using fz::require;

namespace {
// The fields are views into the line, so their addresses can be compared. The pointer moves past
// each field in turn, and whatever it jumps over must trim to nothing; thus no text can be lost
// between fields.
void checkFields(std::string_view line, const std::vector<std::string_view>& f) {
    const char* at = line.data();
    for (auto field : f) {
        require(!field.empty(), "splitFields: empty field");
        require(!fz::hasWhiteSpace(field), "splitFields: field holds white space");
        require(field.data() >= at && field.data() + field.size() <= line.data() + line.size(),
                "splitFields: fields out of order or outside the line");
        // What lies between two fields is white space alone.
        require(utf8::trimSpace(std::string_view(at, field.data() - at)).empty(), "splitFields: non-space between fields");
        at = field.data() + field.size();
    }
    require(utf8::trimSpace(std::string_view(at, line.data() + line.size() - at)).empty(),
            "splitFields: non-space after the last field");
}

// Trimming must return a view of the same text, and splitting before or after it must give the
// same fields.
void checkTrim(std::string_view s) {
    auto t = utf8::trimSpace(s);
    require(t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size(), "trimSpace: not a part of its text");
    require(utf8::trimSpace(t) == t, "trimSpace: not idempotent");
    auto f = relay::splitFields(s), g = relay::splitFields(t);
    require(f == g, "trimSpace: changes the fields");
    // An all-space text has no first or last field to look at.
    if (!t.empty()) {
        // Compares addresses, not contents: an equal word elsewhere in the text would not do.
        require(f.size() >= 1 && f.front().data() == t.data(), "trimSpace: first field does not start the trimmed text");
        require(f.back().data() + f.back().size() == t.data() + t.size(), "trimSpace: last field does not end it");
    }
}

// Works out the expected answer with from_chars: digits alone, and a value that fits 64 bits. So
// 18446744073709551615 must be accepted and 18446744073709551616 refused, while leading zeros are
// allowed.
void checkID(std::string_view s) {
    auto id = relay::parseID(s);
    std::uint64_t want = 0;
    bool digits = !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    bool fits = false;
    if (digits) {
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), want);
        fits = ec == std::errc() && p == s.data() + s.size();
    }
    require(id.has_value() == (digits && fits), "parseID: accepts or refuses wrongly");
    if (id) require(*id == want, "parseID: wrong value");
}

void checkUpper(std::string_view s) {
    std::string u = relay::upper(s);
    require(fz::validUTF8(u), "upper: invalid UTF-8 out");
    for (char c : u) require(!(c >= 'a' && c <= 'z'), "upper: ASCII lower case left");
    // Only pure ASCII without lower-case letters must come back unchanged; other characters may
    // have an upper-case form of their own, and invalid bytes can't survive the UTF-8 check above.
    if (fz::validUTF8(s) && s.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string_view::npos &&
        std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        require(u == s, "upper: changes upper-case ASCII");
}
// The text as the log shows it: valid UTF-8 without any control
// character, and the text itself when it had none to escape.
void checkVisible(std::string_view s) {
    std::string v = logs::visible(s);
    require(fz::validUTF8(v), "visible: invalid UTF-8 out");
    for (std::size_t i = 0; i < v.size();) {
        auto r = utf8::decode(v, i);
        // Tested on decoded characters, not bytes: U+00C9 is encoded as C3 89, and its second byte
        // lies in the 0x80 to 0x9F range without being a control character.
        require(r.c >= 0x20 && r.c != 0x7F && (r.c < 0x80 || r.c > 0x9F), "visible: a control character left");
        i += r.len;
    }
    // A backslash in the output may mean an escape was written, so the comparison is made only
    // without one. A text that brings its own backslash is passed over as well.
    bool plain = fz::validUTF8(s) && v.find('\\') == std::string::npos;
    if (plain) require(v == s, "visible: changed a text without control characters");
}
}  // namespace

// The splitter is checked first, because the checks on parseFirstLine take its fields as the
// reference.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
    std::string_view line = fz::text(d, n);
    auto f = relay::splitFields(line);
    checkFields(line, f);
    checkTrim(line);
    checkUpper(line);
    checkVisible(line);

    relay::request q = relay::parseFirstLine(line);
    // Needs two fields, so f[1] exists wherever the cases below read it: every command but none
    // has been shown to imply magic.
    bool magic = f.size() >= 2 && f[0] == relay::magic;
    if (!magic) require(q.cmd == relay::command::none, "parseFirstLine: a command without the magic word");
    require(!fz::hasWhiteSpace(q.code) && !fz::hasWhiteSpace(q.id), "parseFirstLine: white space in an argument");
    switch (q.cmd) {
        case relay::command::host:
            require(f[1] == "HOST", "parseFirstLine: HOST");
            require(q.code != "PUBLIC", "parseFirstLine: PUBLIC taken as the code");
            // The search starts at the third field, after the magic word and the command, and
            // PUBLIC may stand at any place from there on.
            require(q.listed == (std::find(f.begin() + 2, f.end(), "PUBLIC") != f.end()), "parseFirstLine: listed flag");
            break;
        case relay::command::join:
            require(f[1] == "JOIN", "parseFirstLine: JOIN");
            // The code is compared upper-cased, whereas an ACCEPT id must be kept as sent. A
            // missing argument gives an empty string in both cases.
            require(q.code == (f.size() > 2 ? relay::upper(f[2]) : std::string()), "parseFirstLine: JOIN code");
            break;
        case relay::command::accept:
            require(f[1] == "ACCEPT", "parseFirstLine: ACCEPT");
            require(q.id == (f.size() > 2 ? std::string(f[2]) : std::string()), "parseFirstLine: ACCEPT id");
            break;
        case relay::command::list:
            require(f[1] == "LIST" && q.code.empty() && q.id.empty(), "parseFirstLine: LIST");
            break;
        case relay::command::none:
            // The reverse of the cases above: with the magic word in place, none is right only if
            // the second field is not exactly one of the four commands.
            require(!magic || (f[1] != "HOST" && f[1] != "JOIN" && f[1] != "LIST" && f[1] != "ACCEPT"),
                    "parseFirstLine: a known command refused");
            break;
    }

    // Every field is tried as an id and as a code, whatever its place in the line.
    for (auto field : f) {
        checkID(field);
        if (relay::valid(field)) {
            require(field.size() == relay::codeLen, "valid: length");
            for (char c : field) require(relay::codeAlphabet.find(c) != std::string_view::npos, "valid: alphabet");
        }
    }
    // The whole line can be empty or hold white space, which no single field can.
    checkID(line);
    return 0;
}
