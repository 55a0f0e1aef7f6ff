// Counts per host (by limitKey) and calendar minute, for the limits that
// allow so many requests a minute: LIST calls, and JOINs that find no game.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace relay {
// The current Unix time in whole seconds divided by 60: minutes of UTC.
std::int64_t currentMinute();

// One key's count in its minute, as a handover carries it.
struct minuteCount {
    std::string key;
    std::int64_t minute = 0, count = 0;
};

class minuteCounts {
public:
    // Adds one for key in this minute; the count so far, this one included.
    std::int64_t add(const std::string& key, std::int64_t minute = currentMinute());
    // The count for key in this minute; nothing is added.
    std::int64_t count(const std::string& key, std::int64_t minute = currentMinute());
    // Every entry, and the table made of such entries (a handover's).
    std::vector<minuteCount> entries();
    void restore(const std::vector<minuteCount>& all);

    // Hosts counted one by one within a minute; those beyond them (many
    // /64s of one network) share one count, so the limit holds them
    // together and the table stays small.
    static constexpr std::size_t maxHosts = 65536;

private:
    // Entries before the table drops those of earlier minutes, at most once
    // a minute; it then holds little more than the hosts of the current one.
    static constexpr std::size_t prune = 4096;
    struct hits {
        std::int64_t minute = 0;
        std::int64_t count = 0;
    };
    std::mutex mu_;  // for one update and its pruning
    std::unordered_map<std::string, hits> hits_;
    std::int64_t prunedIn_ = -1;  // the minute of the last pruning
    hits others_;                 // the hosts beyond maxHosts
};
}  // namespace relay
