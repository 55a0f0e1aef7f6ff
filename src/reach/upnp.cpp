// UPnP gateway client: the SSDP search, the device description, SOAP
// actions on the router's WAN connection service, and the local address
// toward a host. Plain HTTP over TCP, one whole-exchange limit per request.
#include "app/config.hpp"
#include "reach/reach.hpp"
#include "reach/resolve.hpp"
#include "reach/upnp_xml.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <array>
#include <optional>

namespace reach {
namespace asio = io::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using io::tcp;
using io::udp;

namespace {
constexpr auto descriptionLimit = std::chrono::seconds(4);  // whole exchange
constexpr auto soapLimit = std::chrono::seconds(5);         // whole exchange
constexpr auto localIPLimit = std::chrono::seconds(2);      // name lookup toward the host
constexpr std::size_t bodyMax = 1 << 20;                    // bytes kept of a reply body
constexpr std::size_t readBufMax = 64 * 1024;               // header and unparsed bytes
constexpr std::size_t datagramMax = 2048;                   // one SSDP reply
constexpr const char* defaultPort = "80";

// "host:port" or "[v6]:port"; false when the text has no port or too many colons.
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
    std::size_t colon;
    if (!s.empty() && s.front() == '[') {
        auto close = s.find(']');
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
        host = s.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = s.find(':');
        if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return false;
        host = s.substr(0, colon);
    }
    port = s.substr(colon + 1);
    return true;
}

struct httpReply {
    unsigned status = 0;
    std::string body;  // at most bodyMax bytes
};

// Sends req to url (plain http) and reads the reply; none when nothing
// could be sent or no reply header arrived within limit. A body cut short
// by an error or by the limit keeps what was read. Every context is run by
// one thread, so the stream's timeout handler never runs beside its
// operations.
io::awaitable<std::optional<httpReply>> exchange(std::string url, http::request<http::string_body> req,
                                                 io::clock::duration limit) {
    const auto deadline = io::clock::now() + limit;
    auto u = urls::parse_uri(url);
    if (!u || u->scheme_id() != urls::scheme::http || !u->has_authority()) co_return std::nullopt;
    std::string host = u->host_type() == urls::host_type::ipv6 ? u->host_ipv6_address().to_string() : u->host_address();
    std::string port = u->has_port() ? std::string(u->port()) : defaultPort;
    std::string target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
    if (u->has_query()) target += "?" + std::string(u->encoded_query());
    req.target(target);
    req.set(http::field::host, u->encoded_host_and_port());
    req.prepare_payload();

    auto eps = co_await resolveWithin<tcp>(host, port, false, deadline);
    if (eps.empty()) co_return std::nullopt;
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_at(deadline);  // covers connect, write and read alike
    auto [cec, ep] = co_await stream.async_connect(eps, io::use);
    if (cec) co_return std::nullopt;
    auto [wec, wn] = co_await http::async_write(stream, req, io::use);
    if (wec) co_return std::nullopt;

    beast::flat_buffer buf(readBufMax);
    http::response_parser<http::buffer_body> p;
    p.body_limit(std::numeric_limits<std::uint64_t>::max());  // we stop at bodyMax ourselves
    auto [hec, hn] = co_await http::async_read_header(stream, buf, p, io::use);
    if (hec) co_return std::nullopt;
    httpReply r;
    r.status = p.get().result_int();
    std::vector<char> chunk(16 * 1024);
    while (!p.is_done() && r.body.size() < bodyMax) {
        p.get().body().data = chunk.data();
        p.get().body().size = chunk.size();
        auto [ec, n] = co_await http::async_read(stream, buf, p, io::use);
        r.body.append(chunk.data(), chunk.size() - p.get().body().size);
        if (ec && ec != http::error::need_buffer) break;
    }
    if (r.body.size() > bodyMax) r.body.resize(bodyMax);
    io::error_code ignore;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignore);
    stream.close();
    co_return r;
}
}  // namespace

io::awaitable<std::string> localIP(std::string host) {
    if (host.find(':') == std::string::npos) host += std::string(":") + defaultPort;
    std::string name, port;
    if (!splitHostPort(host, name, port)) co_return std::string();
    auto eps = co_await resolveWithin<udp>(name, port, true, io::clock::now() + localIPLimit);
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
    std::array<char, datagramMax> buf;
    udp::endpoint from;
    while (io::clock::now() < deadline) {
        auto r = co_await (s.async_receive_from(asio::buffer(buf), from, io::use) || t.async_wait(io::use));
        if (r.index() != 0) break;
        auto [rec, n] = std::get<0>(r);
        if (rec) break;
        // Whoever sent it and whatever it answers: the first LOCATION wins.
        if (auto loc = ssdpLocation(std::string_view(buf.data(), n)); !loc.empty()) co_return loc;
    }
    co_return std::string();
}

io::awaitable<gatewayRef> findGateway(io::clock::duration wait) {
    std::string location = co_await ssdp(wait);
    if (location.empty()) co_return nullptr;
    http::request<http::string_body> req(http::verb::get, "/", 11);
    auto desc = co_await exchange(location, std::move(req), descriptionLimit);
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
    http::request<http::string_body> req(http::verb::post, "/", 11);
    req.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
    // Written in the UPnP spelling: some routers match this name case-sensitively.
    req.set("SOAPAction", soapAction(gw->service, action));
    req.body() = soapEnvelope(action, gw->service, args);
    auto r = co_await exchange(gw->control, std::move(req), soapLimit);
    if (!r || r->status != 200) co_return std::string();
    co_return std::move(r->body);
}

io::awaitable<bool> addMapping(gatewayRef gw, int lease) {
    if (!gw) co_return false;
    std::string reply = co_await soap(gw, "AddPortMapping", mappingArgs(app::relayPort, gw->localIP, lease));
    co_return reply.find("AddPortMappingResponse") != std::string::npos;
}

io::awaitable<std::string> externalIP(gatewayRef gw) {
    std::string reply = co_await soap(gw, "GetExternalIPAddress", "");
    co_return trim(tag(reply, "NewExternalIPAddress"));
}
}  // namespace reach
