// The descriptors of a handover.
#include "common/carry.hpp"

#include <unistd.h>

namespace carry {
// Each slot's descriptor has one owner: take leaves -1 behind, so the destructor closes only the
// rest.
inFds::~inFds() {
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);
}

int inFds::take(std::uint32_t i) {
    if (i >= fds_.size()) return -1;
    int fd = fds_[i];
    fds_[i] = -1;
    return fd;
}

std::uint32_t fdIndex(wire::reader& r, std::size_t fdCount, bool orNone) {
    std::uint32_t i = r.u32();
    // Tested first, since noFd would fail the range check below.
    if (orNone && i == noFd) return i;
    if (i >= fdCount) r.fail("a descriptor that did not come with the state");
    return i;
}
}  // namespace carry
