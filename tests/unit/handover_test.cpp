// The framing of a handover's state: every part's section comes back to
// the part of its name, and the successor refuses what it cannot take
// over whole (a part it does not know, of a newer version, twice, not read
// to its end, more after the last part, another format). Parts of its own
// stand in for the subsystems. The counts' part comes back added to the
// successor's, and refuses a form it would drop counts of.
#include "common/carry.hpp"
#include "common/stats.hpp"
#include "upgrade/format.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {
// What the fake parts saw.
std::string readA, readB;
std::uint16_t versionA = 0;

std::string saveA(wire::writer& w, carry::outFds& fds) {
    w.text("alpha");
    w.u32(fds.add(7));
    return {};
}
bool loadA(wire::reader& r, std::uint16_t v, std::size_t fdCount) {
    readA = r.text(64);
    carry::fdIndex(r, fdCount);
    versionA = v;
    return r.ok();
}
std::string saveB(wire::writer& w, carry::outFds&) {
    w.u64(42);
    return {};
}
bool loadB(wire::reader& r, std::uint16_t, std::size_t) {
    readB = std::to_string(r.u64());
    return r.ok();
}
std::string saveFails(wire::writer&, carry::outFds&) { return "cannot carry that"; }

carry::parts twoParts(std::uint16_t version = 2) {
    carry::part a;
    a.name = "alpha";
    a.version = version;
    a.save = saveA;
    a.load = loadA;
    carry::part b;
    b.name = "beta";
    b.save = saveB;
    b.load = loadB;
    return {a, b};
}

std::string stateOf(const carry::parts& parts, carry::outFds& fds) {
    wire::writer w;
    EXPECT_EQ(upgrade::writeState(parts, w, fds), "");
    return w.take();
}

TEST(HandoverFormat, EachSectionToItsPart) {
    carry::outFds fds;
    std::string state = stateOf(twoParts(), fds);
    ASSERT_EQ(fds.all(), std::vector<int>{7});
    std::vector<bool> loaded;
    EXPECT_EQ(upgrade::readState(twoParts(), state, 1, loaded), "");
    EXPECT_EQ(loaded, (std::vector<bool>{true, true}));
    EXPECT_EQ(readA, "alpha");
    EXPECT_EQ(versionA, 2);
    EXPECT_EQ(readB, "42");
}

TEST(HandoverFormat, OlderSectionsAndMissingParts) {
    carry::outFds fds;
    // A relay of an older version: its alpha is version 1, and it has no beta.
    carry::parts older = twoParts(1);
    older.pop_back();
    std::string state = stateOf(older, fds);
    std::vector<bool> loaded;
    EXPECT_EQ(upgrade::readState(twoParts(2), state, 1, loaded), "");
    EXPECT_EQ(versionA, 1);
    EXPECT_EQ(loaded, (std::vector<bool>{true, false}));
}

TEST(HandoverFormat, Refusals) {
    carry::outFds fds;
    std::string good = stateOf(twoParts(), fds);
    std::string newer = stateOf(twoParts(3), fds);
    struct {
        const char* name;
        std::string state;
        carry::parts parts;
        std::size_t fdCount;
        std::string why;
    } cases[] = {
        {"empty", "", twoParts(), 1, "the state is not a relay's"},
        {"another magic", "XXXXXXXX" + good.substr(8), twoParts(), 1, "the state is not a relay's"},
        {"another format", good.substr(0, 8) + std::string("\x09\0\0\0", 4) + good.substr(12), twoParts(), 1,
         "the state is in format 9, this version reads 1"},
        {"a part it does not know", good, {twoParts()[1]}, 1, "the state holds a part this version does not know: alpha"},
        {"a newer version", newer, twoParts(2), 1,
         "the part alpha is of version 3, which this one does not read (it reads up to 2)"},
        {"a descriptor that did not come", good, twoParts(), 0,
         "the part alpha: a descriptor that did not come with the state"},
        {"more after the last part", good + "x", twoParts(), 1, "the state holds more after its last part"},
        {"cut short", good.substr(0, good.size() - 3), twoParts(), 1, "the state ends too soon"},
    };
    for (auto& c : cases) {
        std::vector<bool> loaded;
        EXPECT_EQ(upgrade::readState(c.parts, c.state, c.fdCount, loaded), c.why) << c.name;
    }
}

TEST(HandoverFormat, ASectionTwiceOrNotReadToItsEnd) {
    // Built by hand: alpha twice; beta with a byte more than beta reads.
    auto section = [](std::string_view name, std::uint16_t v, const std::string& body) {
        wire::writer w;
        w.text(name);
        w.u16(v);
        w.text(body);
        return w.take();
    };
    auto state = [](const std::vector<std::string>& sections) {
        wire::writer w;
        for (char c : std::string_view("VNTRSTAT")) w.u8(static_cast<std::uint8_t>(c));
        w.u32(upgrade::formatVersion);
        w.u32(static_cast<std::uint32_t>(sections.size()));
        std::string out = w.take();
        for (auto& s : sections) out += s;
        return out;
    };
    wire::writer a;
    a.text("alpha");
    a.u32(0);
    wire::writer b;
    b.u64(1);
    b.u8(9);
    std::vector<bool> loaded;
    EXPECT_EQ(upgrade::readState(twoParts(), state({section("alpha", 1, a.bytes()), section("alpha", 1, a.bytes())}), 1,
                                 loaded),
              "the part alpha came twice");
    EXPECT_EQ(upgrade::readState(twoParts(), state({section("beta", 1, b.bytes())}), 1, loaded),
              "the part beta holds more than this version reads");
    EXPECT_EQ(upgrade::readState(twoParts(), state({section("beta", 0, b.bytes())}), 1, loaded),
              "the part beta is of version 0, which this one does not read (it reads up to 1)");
}

TEST(HandoverFormat, APartThatCannotSaveStopsTheHandover) {
    carry::parts parts = twoParts();
    parts[1].save = saveFails;
    wire::writer w;
    carry::outFds fds;
    EXPECT_EQ(upgrade::writeState(parts, w, fds), "beta: cannot carry that");
}
// A counts section of the given groups (name, cells), each cell 1.
std::string countsSection(const std::vector<std::pair<std::string, std::size_t>>& groups) {
    wire::writer w;
    w.u32(static_cast<std::uint32_t>(groups.size()));
    for (auto& [name, cells] : groups) {
        w.text(name);
        w.u32(static_cast<std::uint32_t>(cells));
        for (std::size_t i = 0; i < cells; ++i) w.i64(1);
    }
    w.i64(0);   // CPU time
    w.i64(-1);  // start
    return w.take();
}

TEST(HandoverCounts, ComeBackAddedToTheSuccessors) {
    stats::count(stats::joinResult::full);
    stats::relayed(stats::direction::toHost, 5, false);
    carry::part p = stats::carryPart();
    wire::writer w;
    carry::outFds fds;
    ASSERT_EQ(p.save(w, fds), "");
    auto before = stats::sum();
    wire::reader r(w.bytes());
    ASSERT_TRUE(p.load(r, p.version, 0)) << r.why();
    EXPECT_TRUE(r.atEnd());
    carry::inFds none({});
    ASSERT_EQ(p.adopt(none), "");
    auto after = stats::sum();
    for (std::size_t i = 0; i < stats::cell::total; ++i) EXPECT_EQ(after.cells[i], 2 * before.cells[i]) << i;
}

TEST(HandoverCounts, AFormThatWouldDropCountsIsRefused) {
    constexpr std::size_t joins = stats::cell::size<stats::joinResult>;
    constexpr std::size_t wait = stats::joinWaitBounds.size() + 2;
    struct kase {
        std::vector<std::pair<std::string, std::size_t>> groups;
        bool taken;
    } cases[] = {
        {{{"joins", joins}, {"joinWait", wait}}, true},
        {{{"joins", joins - 1}}, true},  // an older version, before a label was added: the new one starts at zero
        {{{"joins", joins + 1}}, false},  // a label this version lacks
        {{{"joinWait", wait - 1}}, false},  // other buckets
        {{{"gone", 1}}, false},
        {{{"joins", joins}, {"joins", joins}}, false},
    };
    carry::part p = stats::carryPart();
    for (auto& c : cases) {
        std::string bytes = countsSection(c.groups);
        wire::reader r(bytes);
        EXPECT_EQ(p.load(r, p.version, 0), c.taken) << c.groups.front().first << " " << c.groups.size();
    }
    // The last one refused: nothing is kept to adopt.
    auto before = stats::sum();
    carry::inFds none({});
    EXPECT_EQ(p.adopt(none), "");
    EXPECT_EQ(stats::sum().cells, before.cells);
}
}  // namespace
