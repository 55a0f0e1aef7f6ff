// The ring of per-second samples and the sampler that fills it.
#include "panel/history.hpp"

#include "common/io.hpp"
#include "common/stats.hpp"
#include "common/task.hpp"
#include "relay/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <charconv>

namespace panel {
namespace asio = io::asio;

// Stores the growth of a running total, not the total itself: calls with 1000 and then 1500 leave
// one sample of 500 bytes, since the first only sets the base.
void history::add(std::int64_t players, std::int64_t bytesTotal) {
    std::lock_guard lock(mu_);
    std::int64_t last = lastTotal_;
    lastTotal_ = bytesTotal;
    if (last < 0) return;
    sample s{players, bytesTotal - last};
    if (ring_.size() < historySeconds) {
        ring_.push_back(s);
    } else {
        // In a full ring next_ is the oldest sample, so it is the one overwritten; after index 899
        // it wraps to 0.
        ring_[next_] = s;
        next_ = (next_ + 1) % historySeconds;
    }
}

std::vector<history::sample> history::samples() const {
    std::vector<sample> v;
    std::lock_guard lock(mu_);
    v.reserve(ring_.size());
    // Until the ring is full next_ stays 0, and this copies everything while the next insert adds
    // nothing. With next_ at 3 in a full ring, 3..899 come first, then 0..2.
    v.insert(v.end(), ring_.begin() + static_cast<std::ptrdiff_t>(next_), ring_.end());
    v.insert(v.end(), ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(next_));
    return v;
}

std::int64_t history::lastTotal() const {
    std::lock_guard lock(mu_);
    return lastTotal_;
}

void history::restore(const std::vector<sample>& v, std::int64_t lastTotal) {
    std::lock_guard lock(mu_);
    auto from = v.size() > historySeconds ? v.end() - static_cast<std::ptrdiff_t>(historySeconds) : v.begin();
    ring_.assign(from, v.end());
    // Right for both cases: a full ring now has its oldest sample at 0, and a shorter one appends
    // until it is full.
    next_ = 0;
    lastTotal_ = lastTotal;
}

std::string history::json() const {
    // One copy serves both lists, so they match in length and second, and the lock is not held
    // while the text is built.
    std::vector<sample> v = samples();
    std::string out;
    out.reserve(32 + v.size() * 16);
    auto list = [&](auto field) {
        out += '[';
        char buf[24];
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            auto r = std::to_chars(buf, buf + sizeof buf, field(v[i]));
            out.append(buf, r.ptr);
        }
        out += ']';
    };
    out += "{\"bytes\":";
    list([](const sample& s) { return s.bytes; });
    out += ",\"players\":";
    list([](const sample& s) { return s.players; });
    out += ",\"step\":1}\n";
    return out;
}

namespace {
history samples;

// A tick a second on the steady clock, each at a fixed time after the
// last, so that the seconds do not drift with the work between them.
io::awaitable<void> sampler() {
    asio::steady_timer t(co_await asio::this_coro::executor);
    auto next = io::clock::now();
    for (;;) {
        std::int64_t hosts = relay::tallyRooms().open();
        samples.add(relay::playersNow.load(std::memory_order_relaxed) + hosts, stats::sum().relayedBytes());
        // Counted from the last due time, not from now: after a late tick the next expiry may
        // already be past and fires at once, catching up.
        next += std::chrono::seconds(1);
        t.expires_at(next);
        co_await t.async_wait(io::use);
    }
}
}  // namespace

// A second call would run another sampler into the same ring, giving two samples a second.
void startHistory() { asio::co_spawn(io::context(), sampler(), io::taskEnd{"the history sampler"}); }

const history& relayHistory() { return samples; }

void restoreHistory(const std::vector<history::sample>& v, std::int64_t lastTotal) { samples.restore(v, lastTotal); }
}  // namespace panel
