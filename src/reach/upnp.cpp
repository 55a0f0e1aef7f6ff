// UPnP gateway client: the SSDP search, the device description, SOAP
// actions on the router's WAN connection service, and the local address
// toward a host. Plain HTTP over TCP, one whole-exchange limit per request.
#include "common/hostport.hpp"
#include "common/http_client.hpp"
#include "common/race.hpp"
#include "common/resolve.hpp"
#include "reach/reach.hpp"
#include "reach/upnp_xml.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace reach {
namespace asio = io::asio;
using io::udp;

namespace {
constexpr auto descriptionLimit = std::chrono::seconds(4);  // whole exchange
constexpr auto soapLimit = std::chrono::seconds(5);         // whole exchange
constexpr auto localIPLimit = std::chrono::seconds(2);      // name lookup toward the host
constexpr std::size_t bodyMax = 1 << 20;                    // bytes kept of a reply body
constexpr std::size_t datagramMax = 2048;                   // one SSDP reply
constexpr const char* defaultPort = "80";
constexpr int fallbackLease = 7200;  // seconds, when the router refuses an unlimited lease

// Sends req to url (plain http); the reply, or none when nothing could be
// sent or no reply header arrived within limit. A body cut short by an
// error or by the limit keeps what was read.
io::awaitable<std::optional<net::httpReply>> exchange(std::string url, net::httpRequest req,
                                                      io::clock::duration limit) {
    const net::httpLimits limits{limit, bodyMax};
    net::httpReply r = co_await net::httpFetch(std::move(url), std::move(req), net::scheme::http, limits);
    if (r.status == 0) co_return std::nullopt;
    co_return r;
}
}  // namespace

io::awaitable<std::string> localIP(std::string host) {
    if (host.find(':') == std::string::npos) host += std::string(":") + defaultPort;
    auto split = net::splitHostPort(host);
    if (!split) co_return std::string();
    auto found = co_await net::resolveWithin(split->host, split->port, true, io::clock::now() + localIPLimit);
    auto eps = net::asUdp(found);
    if (eps.empty()) co_return std::string();
    // Connecting a datagram socket only picks the route: nothing is sent.
    udp::socket s(co_await asio::this_coro::executor);
    io::error_code ec;
    s.open(udp::v4(), ec);
    if (!ec) s.connect(eps.front(), ec);
    if (ec) co_return std::string();
    auto local = s.local_endpoint(ec);
    if (ec) co_return std::string();
    co_return local.address().to_string();
}

io::awaitable<std::string> ssdp(io::clock::duration wait) {
    auto ex = co_await asio::this_coro::executor;
    udp::socket s(ex);
    io::error_code ec;
    s.open(udp::v4(), ec);
    if (!ec) s.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) co_return std::string();
    s.non_blocking(true, ec);
    const udp::endpoint group(asio::ip::make_address_v4(ssdpGroup), ssdpPort);
    for (auto target : searchTargets) s.send_to(asio::buffer(searchRequest(target)), group, 0, ec);  // errors ignored

    const auto deadline = io::clock::now() + wait;
    asio::steady_timer t(ex, deadline);
    std::vector<char> buf(io::datagramRoom);
    udp::endpoint from;
    while (io::clock::now() < deadline) {
        auto r = co_await (s.async_receive_from(asio::buffer(buf), from, io::use) || t.async_wait(io::use));
        if (r.index() != 0) break;
        auto [rec, n] = std::get<0>(r);
        if (rec) break;
        // Whoever sent it and whatever it answers: the first LOCATION wins,
        // from the first datagramMax bytes of a reply.
        std::string_view reply(buf.data(), std::min(n, datagramMax));
        if (auto loc = ssdpLocation(reply); !loc.empty()) co_return loc;
    }
    co_return std::string();
}

io::awaitable<gatewayRef> findGateway(io::clock::duration wait) {
    std::string location = co_await ssdp(wait);
    if (location.empty()) co_return nullptr;
    net::httpRequest get;
    auto desc = co_await exchange(location, std::move(get), descriptionLimit);
    if (!desc) co_return nullptr;  // the status is not examined: the body is the description
    auto cp = pickService(desc->body, location);
    if (!cp) co_return nullptr;
    std::string lan = co_await localIP(hostAndPort(cp->control));
    gateway g;
    g.control = std::move(cp->control);
    g.service = std::move(cp->service);
    g.localIP = std::move(lan);
    co_return std::make_shared<const gateway>(std::move(g));
}

io::awaitable<std::string> soap(gatewayRef gw, std::string action, std::string args) {
    if (!gw) co_return std::string();
    net::httpRequest req;
    req.method = "POST";
    req.fields = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                  // Written in the UPnP spelling: some routers match this name case-sensitively.
                  {"SOAPAction", soapAction(gw->service, action)}};
    req.body = soapEnvelope(action, gw->service, args);
    auto r = co_await exchange(gw->control, std::move(req), soapLimit);
    if (!r || r->status != 200) co_return std::string();
    co_return std::move(r->body);
}

io::awaitable<bool> addMapping(gatewayRef gw, int port, int lease) {
    if (!gw) co_return false;
    std::string reply = co_await soap(gw, "AddPortMapping", mappingArgs(port, gw->localIP, lease));
    co_return reply.find("AddPortMappingResponse") != std::string::npos;
}

io::awaitable<bool> mapPort(gatewayRef gw, int port) {
    // Each co_await a statement of its own: g++ 12 gets || and a co_await
    // in a condition wrong here.
    bool mapped = co_await addMapping(gw, port, 0);
    if (!mapped) mapped = co_await addMapping(gw, port, fallbackLease);
    co_return mapped;
}

io::awaitable<std::string> externalIP(gatewayRef gw) {
    std::string reply = co_await soap(gw, "GetExternalIPAddress", "");
    co_return trim(tag(reply, "NewExternalIPAddress"));
}
}  // namespace reach
