// The process's own figures, as the standard process metrics name them,
// read from the system when asked.
#pragma once
#include <cstdint>

namespace proc {
// Negative where the system does not tell.
struct figures {
    double cpuSeconds = -1;  // user and system time since the start
    std::int64_t residentBytes = -1;
    std::int64_t openFds = -1;
    std::int64_t maxFds = -1;  // the soft limit
    double startTime = -1;     // Unix time in seconds
};
figures now();
}  // namespace proc
