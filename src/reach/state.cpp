// Reachability state and checks: the one record netStatus, the desktop and
// server checks that fill it, the address test and the mapping's removal.
#include "common/log.hpp"
#include "reach/reach.hpp"
#include "reach/upnp_xml.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include <algorithm>
#include <array>

namespace reach {
// Works out how the outside world can reach the relay and keeps the answer in one mutex-guarded
// record. The desktop check gathers the LAN address, gateway, port mapping, router address and
// STUN address one after another, lets judge draw the conclusion and stores it in a single change.
// The server check relies on STUN alone. A gateway is recorded only once it has accepted a
// mapping, and unmap later uses that record to remove it.
netBox netStatus;

namespace {
constexpr auto ssdpWait = std::chrono::seconds(3);
constexpr const char* lanProbe = "8.8.8.8:53";  // only picks a route; nothing is sent

constexpr const char* cgnatStatus =
    "Your internet provider shares one address between many homes (carrier NAT), so phones outside can't reach "
    "this computer. Phones on your own Wi-Fi still can. Ask your provider for a public IPv4 address, or run the "
    "relay on a small cloud server instead";
constexpr const char* mappedStatus = "Your router opened port %d for the relay. Friends anywhere can connect";
// The two sentences for a port the router does not forward: what went wrong
// in a player's words, then what to do about it; the rule's last words are
// this computer's address, when it is known.
constexpr const char* refusedStatus =
    "Your router didn't let the relay open port %d by itself, so friends outside your home can't connect yet. To "
    "let them in, open your router's settings page and add a port forwarding rule there: TCP port %d to this "
    "computer%s";
constexpr const char* noRouterStatus =
    "Couldn't ask your router to open port %d by itself (it needs UPnP, which is off or not offered), so friends "
    "outside your home can't connect yet. To let them in, switch UPnP on in your router's settings page and press "
    "Check again, or add a port forwarding rule there: TCP port %d to this computer%s";
constexpr const char* serverStatus =
    "Server mode. Phones connect to port %d: make sure the cloud firewall allows TCP %d (relay) and %d (this panel)";
constexpr const char* noPublicPrefix = "Couldn't find this server's public address (outgoing UDP blocked?). ";
constexpr const char* publicAddressLine = "This server's public address is %s: the app connects to it, and the "
                                          "panel is https://%s:%d";
constexpr const char* stoppedLine = "Relay stopped";
constexpr const char* unmappedLine = "Relay stopped, and the router's forwarding of port %d was removed";

std::string fill(std::string_view fmt, std::initializer_list<std::string> args) {
    std::vector<std::string> a(args);
    return logs::formatMsg(fmt, a);
}
}  // namespace

// The record starts out as checking, so without this change it would stay that way when no check
// runs.
void skipRouterCheck() {
    netStatus.set([](netState& s) {
        s.status = skippedStatus;
        s.checking = false;
    });
}

bool privateIP(std::span<const std::uint8_t> ip) {
    std::array<std::uint8_t, 4> a;
    if (ip.size() == 4) {
        std::copy(ip.begin(), ip.end(), a.begin());
    } else if (ip.size() == 16) {
        // An IPv4-mapped address is ten zero bytes, two 0xFF bytes, then the IPv4 address in the
        // last four.
        bool mapped = std::all_of(ip.begin(), ip.begin() + 10, [](auto b) { return b == 0; }) && ip[10] == 0xFF &&
                      ip[11] == 0xFF;
        if (!mapped) return true;
        std::copy(ip.begin() + 12, ip.end(), a.begin());
    } else {
        return true;  // no address, or not an address at all
    }
    if (a[0] == 10) return true;
    // The mask keeps the upper four bits of the second byte, so 172.16 to 172.31 match: 31 & 0xF0
    // is 16, while 32 & 0xF0 is 32.
    if (a[0] == 172 && (a[1] & 0xF0) == 16) return true;
    if (a[0] == 192 && a[1] == 168) return true;
    if (a[0] == 127) return true;
    if (a[0] == 169 && a[1] == 254) return true;
    if (a == std::array<std::uint8_t, 4>{0, 0, 0, 0}) return true;
    if (a[0] == 100 && a[1] >= 64 && a[1] <= 127) return true;  // carrier-grade NAT shared space
    return false;
}

verdict judge(bool found, bool mapped, const std::string& lan, std::string routerIP, const std::string& stunIP,
              int relayPort) {
    // Only a plain IPv4 or IPv6 text counts; a zone suffix does not parse.
    bool priv = true;
    if (!routerIP.empty()) {
        if (auto v4 = boost::urls::parse_ipv4_address(routerIP)) {
            auto b = v4->to_bytes();
            std::array<std::uint8_t, 16> mapped16{};
            mapped16[10] = mapped16[11] = 0xFF;
            std::copy(b.begin(), b.end(), mapped16.begin() + 12);
            priv = privateIP(mapped16);
        } else if (!boost::urls::parse_ipv6_address(routerIP)) {
            routerIP.clear();
        }  // any IPv6 text counts as private
    }
    verdict v;
    if (!routerIP.empty() && priv) {
        // A private router address is never shown; STUN seeing another one means carrier NAT.
        v.cgnat = !stunIP.empty() && stunIP != routerIP;
        routerIP.clear();
    }
    v.publicIP = !routerIP.empty() ? routerIP : stunIP;
    const std::string port = std::to_string(relayPort);
    if (v.cgnat) v.status = cgnatStatus;
    else if (mapped) v.status = fill(mappedStatus, {port});
    else {
        const std::string at = lan.empty() ? "" : " (" + lan + ")";
        v.status = fill(found ? refusedStatus : noRouterStatus, {port, port, at});
    }
    return v;
}

std::string serverMessage(const std::string& stunIP, int relayPort, int panelPort) {
    const std::string relay = std::to_string(relayPort);
    // The relay port fills two placeholders: relay 7000 and panel 7001 give "port 7000", "TCP 7000
    // (relay)" and "7001 (this panel)".
    std::string text = fill(serverStatus, {relay, relay, std::to_string(panelPort)});
    return stunIP.empty() ? noPublicPrefix + text : text;
}

io::awaitable<void> netCheck(int relayPort) {
    netStatus.set([](netState& s) {
        s.checking = true;
        s.status = checkingStatus;
    });
    std::string lan = co_await localIP(lanProbe);
    gatewayRef found = co_await findGateway(ssdpWait);
    bool mapped = false;
    if (found && !found->localIP.empty()) {
        lan = found->localIP;
        mapped = co_await mapPort(found, relayPort);
    }
    std::string routerIP;
    if (found) routerIP = co_await externalIP(found);
    std::string stunIP = co_await stunPublicIP();

    verdict v = judge(found != nullptr, mapped, lan, routerIP, stunIP, relayPort);
    netStatus.set([&](netState& s) {
        s.publicIP = v.publicIP;
        s.lanIP = lan;
        s.status = v.status;
        s.forwarded = mapped;
        s.cgnat = v.cgnat;
        s.checking = false;
        if (mapped) s.gw = found;  // an earlier gateway stays recorded otherwise
    });
    // Whatever keeps friends outside from connecting is worth a look.
    logs::logAt(mapped && !v.cgnat ? logs::level::info : logs::level::warning, "%s", v.status);
}

io::awaitable<void> serverCheck(int relayPort, int panelPort) {
    std::string stunIP = co_await stunPublicIP();
    std::string msg = serverMessage(stunIP, relayPort, panelPort);
    netStatus.set([&](netState& s) {
        s.publicIP = stunIP;
        s.status = msg;
        s.forwarded = !stunIP.empty();
        s.checking = false;
    });
    if (stunIP.empty()) {
        logs::warnf("%s", msg);
        logs::warnf("%s", unknownPublicAddress);
    } else {
        logs::logf("%s", msg);
        logs::logf(publicAddressLine, stunIP, stunIP, panelPort);
    }
}

io::awaitable<bool> unmap(int relayPort) {
    auto gw = netStatus.gateway();
    if (!gw) co_return false;
    // A router answers a deletion it made with a SOAP body; any failure is
    // an empty reply, and nothing more can be done at exit.
    std::string reply = co_await soap(gw, "DeletePortMapping", deleteArgs(relayPort));
    co_return !reply.empty();
}

std::string stoppedMessage(bool unmapped, int relayPort) {
    return unmapped ? fill(unmappedLine, {std::to_string(relayPort)}) : stoppedLine;
}
}  // namespace reach
