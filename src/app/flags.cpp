// Command-line flags.
#include "app/flags.hpp"

#include <charconv>
#include <limits>

namespace app {
// PORT ends at 65534 because the panel takes the port after it and 65535 is the last there is. The
// default port and password path are written out here as plain text, so a change to either default
// has to be repeated in this text.
const std::string_view helpText =
    "Usage:\n"
    "  VantorelRelay [PORT] [--no-upnp] [--no-browser] [--server] [--password-file=PATH]\n"
    "                [--fleet=URL --node-address=HOST:PORT --fleet-key-file=PATH] [--proxy-from=IP,...]\n"
    "  VantorelRelay password | metrics-token | install | uninstall\n"
    "  VantorelRelay --version | --help\n"
    "\n"
    "  PORT                  relay port, 1 to 65534 (default 47620); the panel uses PORT + 1\n"
    "  --no-upnp             do not ask the home router to forward the port\n"
    "  --no-browser          do not open the panel in the browser at start\n"
    "  --server              server mode: no router check, no browser, HTTPS panel behind a password\n"
    "  --password-file=PATH  the panel password file of server mode\n"
    "                        (default /var/lib/vantorel-relay/panel-password)\n"
    "  --fleet=URL           server mode: one relay of a fleet whose directory is the Redis server\n"
    "                        at redis://HOST:PORT or redis+unix:///PATH (Linux)\n"
    "  --node-address=HOST:PORT  where the fleet's other relays reach this relay's port\n"
    "  --fleet-key-file=PATH the fleet's shared key, 32 bytes or more, the same on every relay\n"
    "  --proxy-from=IP,...   server mode: connections from these proxies begin with a PROXY\n"
    "                        protocol v2 header that carries the client's address\n"
    "  password              print the panel password of the installed service\n"
    "  metrics-token         print the token a scraper sends for /metrics (server mode)\n"
    "  install               install and start the relay as a Linux service (as root)\n"
    "  uninstall             stop and remove the service (as root)\n"
    "  --version             print the version\n"
    "  --help                print this\n";

// Gives 0 for whatever is not a usable port, which lets parseFlags try it on any argument left
// over. A sign is allowed in front: "+47620" gives 47620, while "-5" gives 0.
int portArg(std::string_view a) {
    std::size_t i = 0;
    bool neg = false;
    if (i < a.size() && (a[i] == '+' || a[i] == '-')) neg = a[i++] == '-';
    // An empty argument or a lone sign has no digits to read.
    if (i == a.size()) return 0;
    long long v = 0;
    for (; i < a.size(); ++i) {
        if (a[i] < '0' || a[i] > '9') return 0;
        v = v * 10 + (a[i] - '0');
        if (v > maxRelayPort) return 0;  // also stops overflow on long runs of digits
    }
    // The sign is judged only after the digits. Zero is refused too, which keeps 0 free to mean
    // "no port".
    if (neg || v < 1) return 0;
    return static_cast<int>(v);
}

// One pass from left to right in which a later value replaces an earlier one: "47000 48000" leaves
// 48000. An argument that no branch matches, such as the word "install", is passed over without an
// error. Values are copied into strings, so the result does not depend on the argument views
// staying alive.
flags parseFlags(std::span<const std::string_view> args, std::string defaultPasswordFile) {
    constexpr std::string_view pwPrefix = "--password-file=";
    constexpr std::string_view fleetPrefix = "--fleet=", nodePrefix = "--node-address=",
                               keyPrefix = "--fleet-key-file=", proxyPrefix = "--proxy-from=";
    flags f;
    f.passwordFile = std::move(defaultPasswordFile);
    for (auto a : args) {
        if (a == "--server") {
            // No branch sets routerCheck or openBrowser back to true, so --server has the same
            // effect wherever it stands among the flags.
            f.serverMode = true;
            f.routerCheck = false;
            f.openBrowser = false;
        } else if (a.starts_with(pwPrefix)) {
            // Nothing after the equals sign replaces the default path with an empty one.
            f.passwordFile = std::string(a.substr(pwPrefix.size()));
        } else if (a.starts_with(fleetPrefix)) {
            f.fleet = std::string(a.substr(fleetPrefix.size()));
            // Set by each of the three fleet flags, even with an empty value, so that a flag given
            // without a value still differs from one not given.
            f.fleetAsked = true;
        } else if (a.starts_with(nodePrefix)) {
            f.nodeAddress = std::string(a.substr(nodePrefix.size()));
            f.fleetAsked = true;
        } else if (a.starts_with(keyPrefix)) {
            f.fleetKeyFile = std::string(a.substr(keyPrefix.size()));
            f.fleetAsked = true;
        } else if (a.starts_with(proxyPrefix)) {
            f.proxyFrom = std::string(a.substr(proxyPrefix.size()));
            f.proxyAsked = true;
        } else if (a == "--no-browser") {
            f.openBrowser = false;
        } else if (a == "--no-upnp") {
            f.routerCheck = false;
        } else if (a.starts_with(handoverFlag)) {
            int fd = -1;
            auto v = a.substr(handoverFlag.size());
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), fd);
            // The whole value must be a number of 0 or more: "7" gives 7, while "7x", "-3" and an
            // empty value give -1, which the next step turns into the largest int.
            f.handoverFd = ec == std::errc() && end == v.data() + v.size() && fd >= 0 ? fd : -1;
            // A malformed value is no channel either: the take-over says so.
            if (f.handoverFd < 0) f.handoverFd = std::numeric_limits<int>::max();
        } else if (a == "--version" || a == "--help") {
            // The first of the two wins: "--help --version" asks for help. The arguments after it
            // are still parsed.
            if (f.asked == flags::ask::run) f.asked = a == "--version" ? flags::ask::version : flags::ask::help;
        } else if (int p = portArg(a); p != 0) {
            // Both ports change together, and only for a valid port, so a mistyped one leaves the
            // pair as it was.
            f.relayPort = p;
            f.panelPort = panelPortOf(p);
        }
    }
    return f;
}
}  // namespace app
