// The allocator's settings and its trim, for glibc; other C libraries
// (Windows' heap among them) are left to their own ways.
#include "common/memory.hpp"

#include <cstddef>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace mem {
#if defined(__GLIBC__)
namespace {
// Free bytes in the heaps, beyond those there after the last trim, that
// make the next trim worth its walk over the heaps.
constexpr std::size_t trimAfter = 4 * 1024 * 1024;
// Blocks from this size on get pages of their own, given back when freed:
// so the TLS buffers of the panel's connections (about 17 kB each, four to
// a connection) never lie in the heaps, where a small block kept for good
// beside them would pin their pages once they are freed.
constexpr int mmapFrom = 16 * 1024;

std::size_t freeAfterTrim = 0;  // giveBack runs in one task only
}  // namespace

void tune() {
    // A fixed threshold also keeps glibc from raising it to the size of each
    // large block freed (a big status reply), and from keeping such blocks,
    // and twice as much at the top of each heap, from then on.
    mallopt(M_MMAP_THRESHOLD, mmapFrom);
}

void giveBack() {
    std::size_t now = mallinfo2().fordblks;
    if (now < freeAfterTrim) freeAfterTrim = now;
    if (now - freeAfterTrim < trimAfter) return;
    malloc_trim(0);
    freeAfterTrim = mallinfo2().fordblks;
}
#else
void tune() {}
void giveBack() {}
#endif
}  // namespace mem
