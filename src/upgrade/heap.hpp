// The memory a handover's pause writes and reads, made ready beforehand:
// page faults of fresh memory would lengthen the pause.
#pragma once
#include <cstddef>

namespace upgrade {
// Makes n bytes of the calling thread's heap resident, and keeps what is
// freed in the process (where the C library allows it) until settleHeap.
void warmHeap(std::size_t n);
// Freed memory goes back to the system again, the heap's spare with it.
void settleHeap();
}  // namespace upgrade
