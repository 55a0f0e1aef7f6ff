// The metrics text: its families and samples in the text format's shape,
// histograms cumulative, label values escaped, and the families that show
// in one mode only.
#include "panel/metrics.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {
// What parse collects from one metrics text; the tests look series up by the exact text printed,
// labels included.
struct parsed {
    std::map<std::string, std::string> types;       // family -> type
    std::map<std::string, std::string> samples;     // name{labels} -> value
    // Also takes lines of a good shape that come under the wrong family or repeat an earlier one.
    std::vector<std::string> bad;                    // lines of no known shape
};

// Every sample must follow the HELP and TYPE of its family; a family is
// introduced once.
parsed parse(const std::string& text) {
    parsed p;
    std::istringstream in(text);
    std::string line, family;
    static const std::regex help(R"(# HELP ([a-z_]+) \S.*)"), type(R"(# TYPE ([a-z_]+) (counter|gauge|histogram))");
    // Groups: the name, the whole label block with its braces (empty without labels), the value.
    // Inside a label value a backslash takes the next character with it, so an escaped quote does
    // not end the value. The whole line must match, so anything after the value makes it bad.
    static const std::regex sample(R"(([a-z_]+)(\{[a-z_]+="(?:[^"\\\n]|\\.)*"(?:,[a-z_]+="(?:[^"\\\n]|\\.)*")*\})? (\S+))");
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, help)) {
            family = m[1];
        } else if (std::regex_match(line, m, type)) {
            // A TYPE must name the family of the latest HELP. The emplace fails on a family
            // already typed, which is how a second introduction is caught.
            if (m[1] != family || !p.types.emplace(m[1], m[2]).second) p.bad.push_back(line);
        } else if (std::regex_match(line, m, sample)) {
            std::string name = m[1];
            // Only a histogram may add a suffix to its family's name; a counter or gauge sample
            // must carry the name itself.
            bool ours = name == family ||
                        (p.types[family] == "histogram" && (name == family + "_bucket" || name == family + "_sum" ||
                                                            name == family + "_count"));
            // Keyed by name and labels together: one name may come with many label sets, but the
            // same series twice is bad.
            if (!ours || !p.samples.emplace(name + m[2].str(), m[3]).second) p.bad.push_back(line);
        } else {
            p.bad.push_back(line);
        }
    }
    return p;
}

panel::metricsData sample() {
    panel::metricsData d;
    // Holds a quote, a backslash and a newline; left unescaped, the newline would split the sample
    // into two lines for parse.
    d.version = "v1.0-2-gabc\"q\\\n";
    d.poller = "epoll";
    d.process.cpuMicros = 1'500'000;
    d.process.residentBytes = 1 << 20;
    // The final 1 shows whether the seconds keep their microsecond: 1700000000.000001.
    d.process.startMicros = 1'700'000'000'000'001;
    d.counts.cells[stats::at(stats::joinResult::full)] = 3;
    d.counts.cells[stats::cell::relayed] = 1000;
    // The cells count each bucket alone, while the text adds them up: 2 at 0.005, still 2 at
    // 0.025, 3 at 0.05 and at 15, then 7 at +Inf with the four above the last bound.
    d.counts.cells[stats::cell::joinWait + 0] = 2;        // <= 5 ms
    d.counts.cells[stats::cell::joinWait + 3] = 1;        // <= 50 ms
    d.counts.cells[stats::cell::joinWait + 12] = 4;       // above 15 s
    // In microseconds. Four waits above 15 s would come to over 60 s, so 2.5 in the text can only
    // come from this cell.
    d.counts.cells[stats::cell::joinWait + 13] = 2500000;  // the sum, 2.5 s
    d.rooms.unlisted = 5;
    d.rooms.listed[1] = 2;   // ME
    d.rooms.listed[11] = 7;  // no region
    d.players = 9;
    return d;
}

TEST(Metrics, FamiliesSamplesAndValues) {
    auto d = sample();
    d.reach = panel::reachState::forwarded;
    auto p = parse(panel::metricsText(d));
    EXPECT_TRUE(p.bad.empty()) << p.bad.front();
    struct {
        std::string series, value;
    } cases[] = {
        {R"(vantorel_relay_build_info{version="v1.0-2-gabc\"q\\\n",poller="epoll",mode="desktop"})", "1"},
        {"process_cpu_seconds_total", "1.5"},
        {"process_resident_memory_bytes", "1048576"},
        {"process_start_time_seconds", "1700000000.000001"},
        {R"(vantorel_relay_joins_total{result="full"})", "3"},
        {R"(vantorel_relay_joins_total{result="busy"})", "0"},
        {R"(vantorel_relay_relayed_bytes_total{direction="to_host"})", "1000"},
        {R"(vantorel_relay_join_wait_seconds_bucket{le="0.005"})", "2"},
        {R"(vantorel_relay_join_wait_seconds_bucket{le="0.025"})", "2"},
        {R"(vantorel_relay_join_wait_seconds_bucket{le="0.05"})", "3"},
        {R"(vantorel_relay_join_wait_seconds_bucket{le="15"})", "3"},
        {R"(vantorel_relay_join_wait_seconds_bucket{le="+Inf"})", "7"},
        {"vantorel_relay_join_wait_seconds_count", "7"},
        {"vantorel_relay_join_wait_seconds_sum", "2.5"},
        {R"(vantorel_relay_rooms_open{listed="false",region="none"})", "5"},
        {R"(vantorel_relay_rooms_open{listed="true",region="ME"})", "2"},
        {R"(vantorel_relay_rooms_open{listed="true",region="none"})", "7"},
        {R"(vantorel_relay_rooms_open{listed="true",region="NA-WEST"})", "0"},
        {"vantorel_relay_players", "9"},
        {R"(vantorel_relay_reachability{state="forwarded"})", "1"},
        {R"(vantorel_relay_reachability{state="checking"})", "0"},
    };
    // A missing series reads as an empty string, which equals none of the wanted values, so it
    // fails here too.
    for (auto& c : cases) EXPECT_EQ(p.samples[c.series], c.value) << c.series;
    EXPECT_EQ(p.types["vantorel_relay_join_wait_seconds"], "histogram");
    EXPECT_EQ(p.types["vantorel_relay_relayed_bytes_total"], "counter");
    EXPECT_EQ(p.types["vantorel_relay_rooms_open"], "gauge");
    // What the system does not tell is left out.
    EXPECT_EQ(p.types.count("process_open_fds"), 0u);
    EXPECT_EQ(p.types.count("process_max_fds"), 0u);
    // Sign-ins are server mode's, reachability the desktop's.
    EXPECT_EQ(p.types.count("vantorel_relay_panel_sign_ins_total"), 0u);
}

TEST(Metrics, ServerModeShowsSignInsAndNoReachability) {
    auto d = sample();
    d.serverMode = true;
    auto p = parse(panel::metricsText(d));
    EXPECT_TRUE(p.bad.empty()) << p.bad.front();
    // A result with no sign-ins still has its sample, at 0.
    EXPECT_EQ(p.samples[R"(vantorel_relay_panel_sign_ins_total{result="wrong_password"})"], "0");
    EXPECT_EQ(p.types.count("vantorel_relay_reachability"), 0u);
    EXPECT_EQ(p.samples[R"(vantorel_relay_build_info{version="v1.0-2-gabc\"q\\\n",poller="epoll",mode="server"})"], "1");
}

// No label holds anything but the names of its closed set (and the version).
TEST(Metrics, LabelValuesAreClosedNames) {
    auto p = parse(panel::metricsText(sample()));
    // The raw string needs its own delimiter because the pattern itself contains a parenthesis
    // followed by a quote.
    static const std::regex label(R"re(([a-z_]+)="([^"]*)")re");
    std::set<std::string> keys;
    for (auto& [series, value] : p.samples) {
        // The version is free text with an escaped quote, where the label pattern would stop
        // short.
        if (series.starts_with("vantorel_relay_build_info")) continue;
        for (std::sregex_iterator it(series.begin(), series.end(), label), end; it != end; ++it) {
            keys.insert((*it)[1]);
            EXPECT_TRUE(std::regex_match((*it)[2].str(), std::regex(R"([a-z_]+|[A-Z-]+|[0-9.]+|\+Inf)"))) << series;
        }
    }
    // Equality fails on a new label as well as on a lost one. No "state" here: this sample leaves
    // reach at its default, unlike the first test.
    EXPECT_EQ(keys, (std::set<std::string>{"command", "direction", "le", "listed", "reason", "region", "result"}));
}
}  // namespace
