// The relay's last 15 minutes, one sample a second: the players, hosts
// counted as the page counts them, and the bytes relayed in that second,
// kept for the page's chart so that a page opened later sees the past too.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace panel {
inline constexpr std::size_t historySeconds = 900;

// The ring of samples. Pure: the sampler feeds it, the route reads it.
class history {
public:
    struct sample {
        std::int64_t players, bytes;
    };
    // The state at the end of one more second: players now, and the bytes
    // relayed since the start (the first call only sets the base).
    void add(std::int64_t players, std::int64_t bytesTotal);
    // {"bytes":[...],"players":[...],"step":1}: one value a second, the
    // oldest first and the last the latest second.
    std::string json() const;
    // The samples, oldest first, and the total the next second counts from
    // (negative before the first): what a handover carries.
    std::vector<sample> samples() const;
    std::int64_t lastTotal() const;
    // Puts samples (oldest first; the newest historySeconds of them) and
    // the total in place of the ring's.
    void restore(const std::vector<sample>& v, std::int64_t lastTotal);

private:
    mutable std::mutex mu_;
    std::vector<sample> ring_;  // mu_; historySeconds at most
    std::size_t next_ = 0;      // mu_: where the next sample goes once the ring is full
    std::int64_t lastTotal_ = -1;
};

// Samples the relay every second on the process-wide context; started once
// with the panel.
void startHistory();
const history& relayHistory();
// The ring a handover brought, before the sampler starts.
void restoreHistory(const std::vector<history::sample>& v, std::int64_t lastTotal);
}  // namespace panel
