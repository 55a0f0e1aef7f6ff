// Network reachability: the one record of how the outside world can reach
// the relay, the checks that fill it, and the router's port mapping.
#pragma once
#include "common/io.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace reach {

// A router that answered the UPnP search, as found by findGateway.
struct gateway {
    std::string controlURL;
    std::string serviceType;
    std::string localIP;  // this computer's address toward the router
};

struct netState {
    std::string publicIP;
    std::string lanIP;
    std::string status = "Checking your router...";
    bool forwarded = false;
    bool checking = true;
    bool cgnat = false;
    std::shared_ptr<const gateway> gw;
};

class netBox {
public:
    void set(const std::function<void(netState&)>& change) {
        std::lock_guard lock(mu_);
        change(s_);
    }
    netState get() {
        std::lock_guard lock(mu_);
        return s_;
    }
    std::shared_ptr<const reach::gateway> gateway() {
        std::lock_guard lock(mu_);
        return s_.gw;
    }

private:
    std::mutex mu_;
    netState s_;
};

extern netBox netStatus;

inline constexpr const char* skippedStatus = "Router check skipped (--no-upnp)";
// The change applied at start with --no-upnp outside server mode.
void skipRouterCheck();

// Asks the router to forward the relay port for lease seconds (0: no limit).
io::awaitable<bool> addMapping(std::shared_ptr<const gateway> gw, int lease);
// Removes the port mapping made on the recorded gateway, if any.
io::awaitable<void> unmap();
io::awaitable<void> netCheck();
io::awaitable<void> serverCheck();

// STUN probe: the public IPv4 address in dotted form, or empty.
io::awaitable<std::string> stunPublicIP();

}  // namespace reach
