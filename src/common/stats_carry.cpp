// The counts' part of an upgrade in place: every counter's cells summed at
// the freeze, and the process's CPU time and start, so that no counter a
// scraper reads goes down across a handover.
#include "common/carry.hpp"
#include "common/process.hpp"
#include "common/stats.hpp"

#include <optional>

namespace stats {
namespace {
// Carries the counters across a handover as named groups of cells. save sums the blocks of all
// threads and writes the groups, then the process figures; load checks such a record and parks it
// in incoming; adopt adds what is parked to the live counts. load has to run before adopt, and
// until then the live counts are untouched, so a record that fails halfway changes nothing.
static_assert(groups.back().first + groups.back().size == cell::total, "every cell belongs to a group");

constexpr std::size_t maxName = 64;
constexpr std::size_t maxGroups = 256;
constexpr std::size_t maxCells = 1024;

struct loaded {
    totals counts;
    std::int64_t cpuMicros = 0, startMicros = -1;
};
std::optional<loaded> incoming;

std::string save(wire::writer& w, carry::outFds&) {
    totals t = sum();
    w.u32(static_cast<std::uint32_t>(groups.size()));
    for (const group& g : groups) {
        w.text(g.name);
        w.u32(static_cast<std::uint32_t>(g.size));
        for (std::size_t i = 0; i < g.size; ++i) w.i64(t.cells[g.first + i]);
    }
    proc::figures f = proc::now();
    w.i64(f.cpuMicros);
    w.i64(f.startMicros);
    return {};
}

const group* groupNamed(std::string_view name) {
    for (const group& g : groups)
        if (name == g.name) return &g;
    return nullptr;
}

// A group missing from the record is no error: its cells stay at zero.
bool load(wire::reader& r, std::uint16_t, std::size_t) {
    incoming.reset();
    loaded l;
    std::size_t n = r.count(maxGroups, 5);
    std::vector<bool> seen(groups.size());
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        std::string name = r.text(maxName);
        std::size_t cells = r.count(maxCells, 8);
        const group* g = groupNamed(name);
        // A count this program has no cell for would be dropped.
        if (!g) r.fail("counts of a kind this version does not keep: " + name);
        else if (g->histogram ? cells != g->size : cells > g->size) r.fail("counts of " + name + " in another form");
        else if (seen[static_cast<std::size_t>(g - groups.data())]) r.fail("the counts of " + name + " twice");
        // g is null after an unknown name, so the loop has to end before g is used below.
        if (!r.ok()) break;
        seen[static_cast<std::size_t>(g - groups.data())] = true;
        for (std::size_t c = 0; c < cells && r.ok(); ++c) {
            std::int64_t v = r.i64();
            if (v < 0) r.fail("a negative count");
            l.counts.cells[g->first + c] = v;
        }
    }
    l.cpuMicros = r.i64();
    l.startMicros = r.i64();
    // The partly filled l is dropped here, and incoming stays empty from the reset at the top.
    if (!r.ok()) return false;
    incoming = l;
    return true;
}

std::string adopt(carry::inFds&) {
    if (!incoming) return {};
    addCarried(incoming->counts);
    // A negative CPU time counts as none, while the start is handed on as it was read.
    proc::carryOver(std::max<std::int64_t>(incoming->cpuMicros, 0), incoming->startMicros);
    // Emptied so that a second adopt adds nothing twice.
    incoming.reset();
    return {};
}
}  // namespace

carry::part carryPart() {
    return {
        .name = "stats",
        .save = save,
        .load = load,
        .adopt = adopt,
    };
}
}  // namespace stats
