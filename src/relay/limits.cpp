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
    hits& h = hits_[key];
    if (h.minute != minute) h = {minute, 0};
    std::int64_t n = ++h.count;
    if (hits_.size() > prune) std::erase_if(hits_, [minute](const auto& e) { return e.second.minute != minute; });
    return n;
}

std::int64_t minuteCounts::count(const std::string& key, std::int64_t minute) {
    std::lock_guard lock(mu_);
    auto it = hits_.find(key);
    return it != hits_.end() && it->second.minute == minute ? it->second.count : 0;
}
std::vector<minuteCount> minuteCounts::entries() {
    std::lock_guard lock(mu_);
    std::vector<minuteCount> out;
    out.reserve(hits_.size());
    for (auto& [key, h] : hits_) out.push_back({key, h.minute, h.count});
    return out;
}

void minuteCounts::restore(const std::vector<minuteCount>& all) {
    std::lock_guard lock(mu_);
    hits_.clear();
    for (auto& c : all) hits_[c.key] = {c.minute, c.count};
}
}  // namespace relay
