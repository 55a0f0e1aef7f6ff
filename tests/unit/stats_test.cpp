// The per-thread counts: sums across threads and across a thread's end,
// the histograms' bucket rule, and the process's own figures.
#include "common/process.hpp"
#include "common/stats.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>
#ifdef __linux__
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
using namespace std::chrono;
using stats::direction;

TEST(Stats, ThreadsCountAloneAndTheSumSeesThemAll) {
    constexpr int threads = 8, rounds = 200000;
    auto before = stats::sum();
    std::atomic<bool> done{false};
    // A reader sums while the writers run: no cell ever goes down.
    std::thread reader([&] {
        auto last = stats::sum();
        while (!done) {
            auto now = stats::sum();
            for (std::size_t i = 0; i < stats::cell::total; ++i) ASSERT_GE(now.cells[i], last.cells[i]) << i;
            last = now;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < rounds; ++i) stats::relayed(t % 2 ? direction::toPlayer : direction::toHost, 3, i % 4 == 0);
            stats::count(stats::joinResult::full);
        });
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    auto after = stats::sum();
    const std::int64_t each = std::int64_t{threads / 2} * rounds * 3;
    EXPECT_EQ(after.relayed(direction::toHost) - before.relayed(direction::toHost), each);
    EXPECT_EQ(after.relayed(direction::toPlayer) - before.relayed(direction::toPlayer), each);
    EXPECT_EQ(after.spliced(direction::toHost) - before.spliced(direction::toHost), each / 4);
    EXPECT_EQ(after.relayedBytes() - before.relayedBytes(), 2 * each);
    EXPECT_EQ(after.of(stats::joinResult::full) - before.of(stats::joinResult::full), threads);
}

// A thread that ends leaves its block, counts and all, to the next one.
TEST(Stats, CountsOutliveTheirThread) {
    auto before = stats::sum();
    for (int i = 0; i < 50; ++i) std::thread([] { stats::count(stats::listResult::refused); }).join();
    EXPECT_EQ(stats::sum().of(stats::listResult::refused) - before.of(stats::listResult::refused), 50);
}

// A value goes into the first bucket whose bound it does not exceed; the
// last cell takes what is above every bound; the sum is in microseconds.
TEST(Stats, HistogramBuckets) {
    struct {
        microseconds d;
        std::size_t bucket;
    } cases[] = {
        {0us, 0}, {5000us, 0}, {5001us, 1}, {1s, 7}, {15s, 11}, {15s + 1us, 12}, {-3s, 0},
    };
    for (auto& c : cases) {
        auto before = stats::sum();
        stats::joinWaited(c.d);
        auto after = stats::sum();
        for (std::size_t b = 0; b <= stats::joinWaitBounds.size(); ++b) {
            std::size_t i = stats::cell::joinWait + b;
            EXPECT_EQ(after.cells[i] - before.cells[i], b == c.bucket ? 1 : 0) << c.d.count() << " bucket " << b;
        }
        std::size_t sum = stats::cell::joinWait + stats::joinWaitBounds.size() + 1;
        EXPECT_EQ(after.cells[sum] - before.cells[sum], std::max<std::int64_t>(c.d.count(), 0)) << c.d.count();
    }
    auto before = stats::sum();
    stats::playerStayed(3h);
    auto after = stats::sum();
    EXPECT_EQ(after.cells[stats::cell::stay + 11] - before.cells[stats::cell::stay + 11], 1);  // 7200 s < 3 h <= 14400 s
}

TEST(Process, FiguresOfThisProcess) {
    auto f = proc::now();
    EXPECT_GE(f.cpuMicros, 0);
    auto wall = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GT(f.startMicros, wall - 3'600'000'000);
    EXPECT_LE(f.startMicros, wall);
#ifdef __linux__
    EXPECT_GT(f.residentBytes, 1 << 20);
    rlimit rl{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    EXPECT_EQ(f.maxFds, static_cast<std::int64_t>(rl.rlim_cur));
    EXPECT_GT(f.openFds, 2);
    // Where the kernel gives the count at once (Linux 6.2 on) it follows
    // every descriptor; before, the listed count is kept for a second.
    struct stat st{};
    if (::stat("/proc/self/fd", &st) == 0 && st.st_size > 0) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        EXPECT_EQ(proc::now().openFds, f.openFds + 2);
        ::close(fds[0]);
        ::close(fds[1]);
        EXPECT_EQ(proc::now().openFds, f.openFds);
    }
#endif
}
}  // namespace
