// The process's own figures, as the standard process metrics name them,
// read from the system when asked.
#pragma once
#include <cstdint>

namespace proc {
// Negative where the system does not tell. Times are whole microseconds.
struct figures {
    std::int64_t cpuMicros = -1;  // user and system time since the start
    std::int64_t residentBytes = -1;
    std::int64_t openFds = -1;
    std::int64_t maxFds = -1;       // the soft limit
    std::int64_t startMicros = -1;  // Unix time
};
figures now();
// In a relay that took over from another (an upgrade in place): the CPU
// time its predecessors spent and the first one's start, so that the
// process's counter goes on from theirs. Set once, before serving.
void carryOver(std::int64_t cpuMicrosBefore, std::int64_t startMicros);
}  // namespace proc
