// Repeatable log lines, counted per host and summed once a minute.
#include "common/repeats.hpp"

#include "common/log.hpp"

#include <algorithm>
#include <utility>

namespace logs {
namespace {
struct registry {
    std::mutex mu;
    std::vector<repeats*> kinds;
};
// Built on first use, so a repeats object at namespace scope can register during static
// initialization whatever the order of the source files; being complete before that object's
// constructor ends, the registry is also destroyed after it.
registry& known() {
    static registry r;
    return r;
}
}  // namespace

repeats::repeats(repeatKind k) : k_(k) {
    auto& r = known();
    std::lock_guard lock(r.mu);
    r.kinds.push_back(this);
}

repeats::~repeats() {
    auto& r = known();
    std::lock_guard lock(r.mu);
    std::erase(r.kinds, this);
}

bool repeats::note(const std::string& key, steady::time_point now) {
    std::lock_guard lock(mu_);
    auto it = hosts_.find(key);
    if (it == hosts_.end()) {
        // The cap bars only new keys: a host already in the map keeps its own tally when the map
        // is full. due makes room by erasing quiet hosts.
        if (hosts_.size() >= k_.hosts) {
            if (!k_.sumOthers) return true;
            if (!othersOpen_) others_ = {now, 0, 0};
            othersOpen_ = true;
            ++others_.more;
            return false;
        }
        it = hosts_.emplace(key, tally{now, 0, 0}).first;
    }
    tally& t = it->second;
    // With fullPerHost 3, five events in one window return true three times, then false twice,
    // leaving more at 2 for due to report.
    if (t.full < k_.fullPerHost) {
        ++t.full;
        return true;
    }
    ++t.more;
    return false;
}

std::vector<std::string> repeats::due(steady::time_point now) {
    // Counted under the lock, worded after it.
    std::vector<std::pair<std::string, std::int64_t>> ended;
    std::int64_t others = 0;
    {
        std::lock_guard lock(mu_);
        for (auto it = hosts_.begin(); it != hosts_.end();) {
            tally& t = it->second;
            if (now - t.since < repeatWindow) {
                ++it;
            } else if (t.more == 0) {
                // Nothing was held back since the window began, so the host is dropped and its
                // next event starts a new tally with full lines.
                it = hosts_.erase(it);
            } else {
                ended.emplace_back(it->first, t.more);
                // Still flooding: the next minute is summed from its start.
                t = {now, k_.fullPerHost, 0};
                ++it;
            }
        }
        // The shared window runs from the first event that found the map full; once closed here,
        // note starts it afresh.
        if (othersOpen_ && now - others_.since >= repeatWindow) {
            others = others_.more;
            othersOpen_ = false;
        }
    }
    std::vector<std::string> out;
    out.reserve(ended.size() + 1);
    for (auto& [key, n] : ended) out.push_back(repeatSummary(k_, n, mask(key)));
    if (others > 0) out.push_back(repeatSummary(k_, others, "other addresses"));
    return out;
}

std::string repeatSummary(const repeatKind& k, std::int64_t n, std::string_view who) {
    std::string s = "... and ";
    s += thousands(n);
    s += " more ";
    s += n == 1 ? k.one : k.many;
    s += " from ";
    s += who;
    s += " in the last minute";
    return s;
}

void flushRepeats() {
    // The pointers are copied so that the registry's lock is not held while due takes each
    // object's own lock and the lines are logged. The objects must therefore outlive this call.
    std::vector<repeats*> kinds;
    {
        auto& r = known();
        std::lock_guard lock(r.mu);
        kinds = r.kinds;
    }
    auto now = steady::now();
    for (repeats* k : kinds)
        for (auto& line : k->due(now)) logText(line, k->lv());
}
}  // namespace logs
