// The log's part of an upgrade in place: the lines kept for the panel.
#include "common/carry.hpp"
#include "common/log.hpp"

namespace logs {
namespace {
constexpr std::size_t maxLines = 10000;   // a later version may keep more; the newest logKeep stay
constexpr std::size_t maxLineBytes = 1 << 16;

std::vector<std::string> incoming;

std::string save(wire::writer& w, carry::outFds&) {
    auto lines = logSnapshot();
    w.u32(static_cast<std::uint32_t>(lines.size()));
    for (auto& l : lines) w.text(l);
    return {};
}

bool load(wire::reader& r, std::uint16_t, std::size_t) {
    incoming.clear();
    std::size_t n = r.count(maxLines, 4);
    for (std::size_t i = 0; i < n && r.ok(); ++i) incoming.push_back(r.text(maxLineBytes));
    return r.ok();
}

std::string adopt(carry::inFds&) {
    setLogLines(incoming);
    incoming.clear();
    return {};
}
}  // namespace

carry::part carryPart() {
    return {
        .name = "log",
        .save = save,
        .load = load,
        .adopt = adopt,
    };
}
}  // namespace logs
