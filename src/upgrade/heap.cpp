#include "upgrade/heap.hpp"

#include <cstdlib>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace upgrade {
namespace {
constexpr std::size_t block = std::size_t(8) << 20;  // below the largest allocation the heap itself serves
constexpr std::size_t page = 4096;
constexpr int usualLimit = 128 * 1024;  // the C library's own for both thresholds
}  // namespace

void warmHeap(std::size_t n) {
#ifdef __GLIBC__
    // Allocations up to the block come from the heap rather than from maps
    // of their own, and what is freed stays.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(block * 2));
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    std::vector<void*> blocks;
    for (std::size_t done = 0; done < n; done += block) {
        void* raw = std::malloc(block);
        if (!raw) break;
        auto* p = static_cast<volatile char*>(raw);  // written for good, not left out as unused
        for (std::size_t i = 0; i < block; i += page) p[i] = 0;
        blocks.push_back(raw);
    }
    for (void* p : blocks) std::free(p);
#else
    (void)n;
#endif
}

void settleHeap() {
#ifdef __GLIBC__
    ::mallopt(M_TRIM_THRESHOLD, usualLimit);
    ::mallopt(M_MMAP_THRESHOLD, usualLimit);
    ::malloc_trim(0);
#endif
}
}  // namespace upgrade
