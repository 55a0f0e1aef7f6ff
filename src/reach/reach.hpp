// Network reachability: the one record of how the outside world can reach
// the relay, the checks that fill it, the router's port mapping over UPnP
// and the public address over STUN.
#pragma once
#include "common/io.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace carry {
struct part;
}

namespace reach {

// A router that answered the UPnP search, as found by findGateway. Never
// changed after it is made, so it is shared without a lock.
struct gateway {
    std::string control;  // absolute URL of the WAN connection service's control point
    std::string service;  // the service type found there
    std::string localIP;  // this computer's address toward the router; may be empty
};
using gatewayRef = std::shared_ptr<const gateway>;

struct netState {
    std::string publicIP;
    std::string lanIP;
    std::string status = "Checking your router...";
    bool forwarded = false;
    bool checking = true;
    bool cgnat = false;
    gatewayRef gw;
};

class netBox {
public:
    // A change only assigns fields: it never blocks and never calls back in.
    void set(const std::function<void(netState&)>& change) {
        std::lock_guard lock(mu_);
        change(s_);
    }
    netState get() {
        std::lock_guard lock(mu_);
        return s_;
    }
    gatewayRef gateway() {
        std::lock_guard lock(mu_);
        return s_.gw;
    }

private:
    std::mutex mu_;
    netState s_;
};

extern netBox netStatus;

// Reachability's part of an upgrade in place: the whole record, the
// recorded router (whose mapping the successor keeps and renews) included.
// A check under way is not carried: the successor's start-up makes it again.
carry::part carryPart();

inline constexpr const char* checkingStatus = "Checking your router...";
inline constexpr const char* skippedStatus = "Router check skipped (--no-upnp)";
// The change applied at start with --no-upnp outside server mode.
void skipRouterCheck();

// Desktop check: router mapping of relayPort, router and STUN addresses,
// carrier NAT.
io::awaitable<void> netCheck(int relayPort);
// Server-mode check: STUN only.
io::awaitable<void> serverCheck(int relayPort, int panelPort);
// Removes the mapping of relayPort made on the recorded gateway, if any;
// true when the router said it did.
io::awaitable<bool> unmap(int relayPort);
// The last log line: the relay stopped, and whether unmap removed the
// router's forwarding.
std::string stoppedMessage(bool unmapped, int relayPort);

// What to do when this server's public address could not be learned: one
// line for the log and the installer.
inline constexpr const char* unknownPublicAddress =
    "This server's public address is not known yet: your cloud provider's console shows it (the machine's public "
    "or external IP), or run on the server:  curl -4 https://ifconfig.me";

// True for no address (empty), anything that is not IPv4 (a 16-byte form
// counts as IPv4 only when it is IPv4-mapped), and IPv4 addresses that are
// private, loopback, link-local, unspecified or carrier-NAT shared space.
bool privateIP(std::span<const std::uint8_t> ip);

// What a desktop check concludes from its steps' results.
struct verdict {
    std::string publicIP;
    std::string status;
    bool cgnat = false;
};
// found: a gateway was found; mapped: it accepted the mapping; lan: this
// computer's address; routerIP: the router's external address as it wrote
// it; stunIP: the STUN result; relayPort goes into the message.
verdict judge(bool found, bool mapped, const std::string& lan, std::string routerIP, const std::string& stunIP,
              int relayPort);
// The server check's sentence for a STUN result.
std::string serverMessage(const std::string& stunIP, int relayPort, int panelPort);

// UPnP gateway client. None of these logs or throws; failures are empty.

// This computer's IPv4 address toward host ("host" or "host:port", port 80
// by default); nothing is sent.
io::awaitable<std::string> localIP(std::string host);
// Multicast search for an IGD; the LOCATION URL of the first reply that has one.
io::awaitable<std::string> ssdp(io::clock::duration wait);
io::awaitable<gatewayRef> findGateway(io::clock::duration wait);
// One SOAP action; the reply body when the status is 200, else empty.
io::awaitable<std::string> soap(gatewayRef gw, std::string action, std::string args);
// Asks the router to forward TCP port (outside and inside alike) to this
// computer for lease seconds (0: no limit).
io::awaitable<bool> addMapping(gatewayRef gw, int port, int lease);
// The mapping as every caller makes it: without a limit first, and for two
// hours when the router refuses that. True when either was accepted.
io::awaitable<bool> mapPort(gatewayRef gw, int port);
// The router's external address as the router wrote it, trimmed; or empty.
io::awaitable<std::string> externalIP(gatewayRef gw);

// STUN probe: the public IPv4 address in dotted form, or empty.
io::awaitable<std::string> stunPublicIP();

}  // namespace reach
