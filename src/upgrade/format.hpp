// The handover's state as bytes: a header with the format's version, then
// one section per part, each with the part's name, version and length.
// Pure code (no I/O): the successor's reading of it is fuzzed.
#pragma once
#include "common/carry.hpp"

#include <string>
#include <string_view>

namespace upgrade {
// The framing's version. Sections carry versions of their own; this one
// changes only with the framing itself.
inline constexpr std::uint32_t formatVersion = 1;

// Writes every part's section; the first failure's text, or empty.
std::string writeState(const carry::parts& parts, wire::writer& w, carry::outFds& fds);

// Reads the sections with the parts' loads (fdCount descriptors came with
// them); the reason to refuse, or empty. A section of no part here, one of
// a newer version than its part reads, one given twice, one not read to its
// end and a state with more after its last section are all refused.
// loaded[i] tells whether parts[i] had a section (an older relay may not
// write one: that part then adopts nothing and starts afresh).
std::string readState(const carry::parts& parts, std::string_view bytes, std::size_t fdCount,
                      std::vector<bool>& loaded);
}  // namespace upgrade
