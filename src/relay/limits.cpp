// Per-host counts in calendar minutes.
#include "relay/limits.hpp"

#include <chrono>

namespace relay {
std::int64_t currentMinute() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() / 60;
}

std::int64_t minuteCounts::add(const std::string& key, std::int64_t minute) {
    std::lock_guard lock(mu_);
    // One pass a minute at most: a table full of the current minute's hosts
    // is not walked again at every new one.
    if (hits_.size() >= prune && prunedIn_ != minute) {
        std::erase_if(hits_, [minute](const auto& e) { return e.second.minute != minute; });
        prunedIn_ = minute;
    }
    auto it = hits_.find(key);
    if (it == hits_.end()) {
        if (hits_.size() >= maxHosts) {
            if (others_.minute != minute) others_ = {minute, 0};
            return ++others_.count;
        }
        it = hits_.emplace(key, hits{minute, 0}).first;
    }
    hits& h = it->second;
    if (h.minute != minute) h = {minute, 0};
    return ++h.count;
}

std::int64_t minuteCounts::count(const std::string& key, std::int64_t minute) {
    std::lock_guard lock(mu_);
    auto it = hits_.find(key);
    if (it != hits_.end()) return it->second.minute == minute ? it->second.count : 0;
    return hits_.size() >= maxHosts && others_.minute == minute ? others_.count : 0;
}
std::vector<minuteCount> minuteCounts::entries() {
    std::lock_guard lock(mu_);
    std::vector<minuteCount> out;
    out.reserve(hits_.size() + 1);
    for (auto& [key, h] : hits_) out.push_back({key, h.minute, h.count});
    // No host's key is empty: the empty key carries the shared count.
    if (others_.count) out.push_back({std::string(), others_.minute, others_.count});
    return out;
}

void minuteCounts::restore(const std::vector<minuteCount>& all) {
    std::lock_guard lock(mu_);
    hits_.clear();
    others_ = {};
    for (auto& c : all) {
        if (c.key.empty()) others_ = {c.minute, c.count};
        else if (hits_.size() < maxHosts) hits_[c.key] = {c.minute, c.count};
    }
}
}  // namespace relay
