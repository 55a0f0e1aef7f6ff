// The handover's framing of the parts' sections.
#include "upgrade/format.hpp"

#include <algorithm>

namespace upgrade {
namespace {
constexpr std::string_view magic = "VNTRSTAT";
// This bound and the next are applied by readState; a relay whose parts exceed them writes a state
// its successor refuses.
constexpr std::size_t maxSections = 256;
constexpr std::size_t maxName = 64;
}  // namespace

std::string writeState(const carry::parts& parts, wire::writer& w, carry::outFds& fds) {
    for (char c : magic) w.u8(static_cast<std::uint8_t>(c));
    w.u32(formatVersion);
    w.u32(static_cast<std::uint32_t>(parts.size()));
    for (auto& p : parts) {
        w.text(p.name);
        w.u16(p.version);
        // The section's length is known only once save has run, so its place is kept here and
        // filled in afterwards.
        std::size_t at = w.mark();
        // A failure leaves the section unfinished in w, so what was written must not be sent; hand
        // returns before taking the bytes.
        if (auto e = p.save(w, fds); !e.empty()) return std::string(p.name) + ": " + e;
        w.fill(at);
    }
    return {};
}

std::string readState(const carry::parts& parts, std::string_view bytes, std::size_t fdCount,
                      std::vector<bool>& loaded) {
    // Entries turn true one by one as sections load. After an error, earlier parts have already
    // loaded theirs, so a returned reason refuses the state as a whole, not just one part.
    loaded.assign(parts.size(), false);
    wire::reader r(bytes);
    if (r.bytes(magic.size()) != magic || !r.ok()) return "the state is not a relay's";
    std::uint32_t v = r.u32();
    // Compared before anything further is read, since the layout of the rest depends on it. A
    // state too short to hold the number falls through to the reader's own reason at the end.
    if (r.ok() && v != formatVersion)
        return "the state is in format " + std::to_string(v) + ", this version reads " + std::to_string(formatVersion);
    std::size_t n = r.count(maxSections, 10);
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        std::string name = r.text(maxName);
        std::uint16_t version = r.u16();
        std::uint32_t len = r.u32();
        std::string_view body = r.bytes(len);
        if (!r.ok()) break;
        // Sections are matched by name, so the two relays may list their parts in different
        // orders.
        auto p = std::find_if(parts.begin(), parts.end(), [&](const carry::part& q) { return q.name == name; });
        if (p == parts.end()) return "the state holds a part this version does not know: " + name;
        if (loaded[static_cast<std::size_t>(p - parts.begin())]) return "the part " + name + " came twice";
        // Older sections are accepted and load is told their version: a part at version 3 takes 1
        // to 3 and refuses 0 and 4.
        if (version == 0 || version > p->version)
            return "the part " + name + " is of version " + std::to_string(version) + ", which this one does not read (it reads up to " +
                   std::to_string(p->version) + ")";
        // A reader over this section alone keeps a faulty load from running into the next section,
        // and lets the check below notice bytes it left unread.
        wire::reader section(body);
        bool read = p->load(section, version, fdCount);
        if (!read || !section.ok()) return "the part " + name + ": " + (section.ok() ? "refused" : section.why());
        if (!section.atEnd()) return "the part " + name + " holds more than this version reads";
        loaded[static_cast<std::size_t>(p - parts.begin())] = true;
    }
    // The loop also stops when the bytes run out, so this must come before the check for
    // leftovers.
    if (!r.ok()) return r.why();
    if (!r.atEnd()) return "the state holds more after its last part";
    return {};
}
}  // namespace upgrade
