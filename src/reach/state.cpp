// Reachability state and checks.
#include "reach/reach.hpp"

namespace reach {
netBox netStatus;

void skipRouterCheck() {
    netStatus.set([](netState& s) {
        s.status = skippedStatus;
        s.checking = false;
    });
}

// The router client is not built yet: nothing is ever mapped, so there is
// no gateway to renew or to unmap.
io::awaitable<bool> addMapping(std::shared_ptr<const gateway>, int) { co_return false; }
io::awaitable<void> unmap() {
    auto gw = netStatus.gateway();
    if (!gw) co_return;
}
io::awaitable<void> netCheck() { co_return; }
io::awaitable<void> serverCheck() { co_return; }
}  // namespace reach
