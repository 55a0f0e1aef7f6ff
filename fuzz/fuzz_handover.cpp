// The successor's reading of a relay's state in an upgrade in place: any
// bytes, with any number of descriptors beside them, are read or refused
// with a reason, never a crash, a read past the input or an allocation the
// input did not pay for. The first two bytes say how many descriptors came.
#include "app/app.hpp"
#include "check.hpp"
#include "upgrade/format.hpp"
#include "upgrade/parts.hpp"

#include <cstdint>
#include <string>

namespace {
net::hostSlot noSlot(std::string) { return {}; }

const carry::parts& allParts() {
    static const carry::parts parts = [] {
        carry::parts p{app::carryPart()};
        for (auto& q : upgrade::subsystemParts(noSlot)) p.push_back(q);
        return p;
    }();
    return parts;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t fds = data[0] | std::size_t(data[1]) << 8;
    std::string_view state(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::vector<bool> loaded;
    std::string why = upgrade::readState(allParts(), state, fds, loaded);
    // A state that reads once reads again the same way: the parts keep
    // nothing of an earlier reading.
    std::vector<bool> again;
    fz::require(upgrade::readState(allParts(), state, fds, again) == why && again == loaded,
                "readState: a second reading differs");
    return 0;
}
