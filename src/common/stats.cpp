// The per-thread blocks of counts: handed out, taken back when a thread
// ends, and summed for a reader.
#include "common/stats.hpp"

#include <mutex>
#include <vector>

namespace stats {
thread_local constinit block* mine = nullptr;
std::atomic<std::int64_t> connectionsCounted{0};

namespace {
// Every block ever made, and those whose thread has ended, which the next
// new thread takes over with their counts: a count never goes down. Never
// destroyed, so a thread that ends during the process's exit still finds
// them.
std::mutex blocksMu;
auto& all = *new std::vector<block*>;    // blocksMu
auto& spare = *new std::vector<block*>;  // blocksMu

// Gives the thread's block back when the thread ends. The lock orders the
// ended thread's last writes before the next owner's first.
struct giveBack {
    ~giveBack() {
        if (!mine) return;
        std::lock_guard lock(blocksMu);
        spare.push_back(mine);
        mine = nullptr;
    }
};

template <std::size_t N>
void observe(std::size_t first, const std::array<std::int64_t, N>& bounds, std::chrono::steady_clock::duration d) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    if (us < 0) us = 0;
    std::size_t b = 0;
    while (b < N && us > bounds[b]) ++b;
    add(first + b);
    add(first + N + 1, us);
}
}  // namespace

block& claim() {
    thread_local giveBack atEnd;  // made on the thread's first count
    std::lock_guard lock(blocksMu);
    if (spare.empty()) {
        all.push_back(new block);
        mine = all.back();
    } else {
        mine = spare.back();
        spare.pop_back();
    }
    return *mine;
}

void joinWaited(std::chrono::steady_clock::duration d) { observe(cell::joinWait, joinWaitBounds, d); }
void playerStayed(std::chrono::steady_clock::duration d) { observe(cell::stay, stayBounds, d); }

void addCarried(const totals& t) {
    auto* b = new block;
    for (std::size_t i = 0; i < cell::total; ++i) b->cells[i].store(t.cells[i], std::memory_order_relaxed);
    std::lock_guard lock(blocksMu);
    all.push_back(b);
}

totals sum() {
    totals t;
    std::lock_guard lock(blocksMu);
    for (const block* b : all)
        for (std::size_t i = 0; i < cell::total; ++i) t.cells[i] += b->cells[i].load(std::memory_order_relaxed);
    return t;
}
}  // namespace stats
