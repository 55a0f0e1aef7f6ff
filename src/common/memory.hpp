// Giving freed memory back to the system. The C library keeps what it has
// freed for later use: after a flood of connections the relay would hold
// the flood's memory for good.
#pragma once

namespace mem {
// Sets up the allocator, once at start, before any thread is made.
void tune();
// Gives the heaps' free pages back to the system when enough memory has
// been freed since the last time; called every few seconds.
void giveBack();
}  // namespace mem
