// Log lines that someone outside can cause as often as they like (refused
// requests, games opened or joined in a loop), held to a few per host and
// minute so that a flood of them cannot bury the log: a host's first lines
// of a kind are logged in full, the rest are counted and summed in one line
// once the minute is over, "... and 4,280 more JOINs for unknown codes from
// 203.0.113.x in the last minute". Hosts are told apart by their limitKey.
#pragma once
#include "common/log.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace logs {
using steady = std::chrono::steady_clock;

inline constexpr auto repeatWindow = std::chrono::seconds(60);

// What a summary calls its events, and how many are logged in full.
struct repeatKind {
    std::string_view many;  // "JOINs for unknown codes"
    std::string_view one;   // "JOIN for an unknown code"
    int fullPerHost;        // lines logged in full per host and minute
    std::size_t hosts;      // hosts counted one by one at most
    // What comes from hosts beyond them: summed together ("from other
    // addresses") for refusals; logged in full for events that many hosts
    // cause in the normal course (games opened), so that a busy relay's
    // log stays whole.
    bool sumOthers = true;
    level lv = level::info;  // of the summaries, as of the lines in full
};

// One kind of repeatable log line. An object at namespace scope is summed
// by flushRepeats for the life of the process.
class repeats {
public:
    explicit repeats(repeatKind k);
    ~repeats();
    repeats(const repeats&) = delete;
    repeats& operator=(const repeats&) = delete;

    // Counts one event of the host with this key; true when its line is
    // to be logged in full, false when the event goes into a summary.
    bool note(const std::string& key, steady::time_point now = steady::now());
    // The summary lines of the minutes that are over by now. A host whose
    // events keep coming stays summed; one that was quiet for a whole
    // minute is forgotten, and its next line is logged in full again.
    std::vector<std::string> due(steady::time_point now);
    level lv() const { return k_.lv; }

private:
    struct tally {
        steady::time_point since;  // start of its minute
        int full = 0;              // lines logged in full in it
        std::int64_t more = 0;     // events summed in it
    };
    const repeatKind k_;
    std::mutex mu_;  // for a lookup, or one pass of due
    std::unordered_map<std::string, tally> hosts_;
    tally others_{};  // the events of hosts beyond k_.hosts
    bool othersOpen_ = false;
};

// "... and N more MANY from WHO in the last minute"; ONE for N = 1.
std::string repeatSummary(const repeatKind& k, std::int64_t n, std::string_view who);

// Logs the summaries that are due of every kind at namespace scope.
void flushRepeats();
}  // namespace logs
