// Texts of the UPnP client: the search datagram, the LOCATION header, the
// element search over XML, the choice of WAN service and the SOAP bodies.
#include "reach/upnp_xml.hpp"

#include <re2/re2.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>


namespace reach {
namespace urls = boost::urls;

namespace {
// Compiled once at start and only read afterwards, so tasks share it freely.
// RE2 matches in time linear in the text, so no reply can make a search slow.
const RE2 locationPattern("(?i)\\r\\nlocation:\\s*(\\S+)");

constexpr std::string_view soapEnvNS = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view soapEncNS = "http://schemas.xmlsoap.org/soap/encoding/";
// Sent to the router as the description of the mapping.
constexpr std::string_view mappingDescription = "Vantorel relay";

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

std::string searchRequest(std::string_view target) {
    // MX asks devices to answer within 2 seconds, which fits inside the 3 seconds netCheck waits.
    // HOST repeats ssdpGroup and ssdpPort as literal text, so a change there must be made here
    // too.
    std::string m = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ";
    m += target;
    m += "\r\n\r\n";
    return m;
}

std::string ssdpLocation(std::string_view datagram) {
    std::string url;
    // The captured URL ends at the first whitespace, normally the header's own CR.
    if (RE2::PartialMatch(re2::StringPiece(datagram.data(), datagram.size()), locationPattern, &url)) return url;
    return {};
}

// The name goes into the pattern unescaped, so it must hold no regex characters. The word boundary
// keeps a search for "service" from matching "serviceType", and the lazy group stops at the first
// closing tag. Entities in the content are not decoded.
std::string tag(std::string_view text, std::string_view name) {
    std::string n(name);
    // (?is): any letter case, and "." also matches line breaks.
    std::string pattern = "(?is)<(?:[a-z0-9]+:)?" + n + "\\b[^>]*>(.*?)</(?:[a-z0-9]+:)?" + n + ">";
    RE2::Options opt;
    // A pattern that fails to compile is noticed through re.ok() and gives an empty result,
    // without RE2 logging it.
    opt.set_log_errors(false);
    RE2 re(pattern, opt);
    std::string content;
    if (re.ok() && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &content)) return content;
    return {};
}

std::string trim(std::string_view s) {
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

std::optional<controlPoint> pickService(std::string_view description, std::string_view location) {
    std::optional<urls::url> base;
    if (auto u = urls::parse_uri(location)) base.emplace(*u);
    // A URLBase that parses replaces the location as base; a missing or malformed one leaves the
    // location in force. emplace makes an owning copy, needed because the parsed view points into
    // b, which is gone after this statement.
    if (auto b = trim(tag(description, "URLBase")); !b.empty())
        if (auto u = urls::parse_uri(b)) base.emplace(*u);
    if (!base) return std::nullopt;

    for (std::string_view type : serviceTypes) {
        // This is a plain text search for the first occurrence. The section begins at the type
        // itself, so the controlURL is found only if it comes after it.
        auto at = description.find(type);
        if (at == std::string_view::npos) continue;
        auto section = description.substr(at);
        // The service's own block ends at its closing tag; without one it runs on.
        if (auto end = section.find("</service>", 1); end != std::string_view::npos) section = section.substr(0, end);
        auto ctl = trim(tag(section, "controlURL"));
        // A type without a usable control URL is passed over and the next preferred type is tried.
        if (ctl.empty()) continue;
        auto ref = urls::parse_uri_reference(ctl);
        if (!ref) continue;
        urls::url dest;
        if (!urls::resolve(*base, *ref, dest)) continue;
        return controlPoint{std::string(dest.buffer()), std::string(type)};
    }
    return std::nullopt;
}

std::string hostAndPort(std::string_view url) {
    auto u = urls::parse_uri(url);
    if (!u) return {};
    return std::string(u->encoded_host_and_port());
}

// All three parts are inserted as they are, so args must already be well-formed XML. The action
// name has to be the same in the opening and closing tags, and soap passes the same service and
// action to soapAction for the header.
std::string soapEnvelope(std::string_view action, std::string_view service, std::string_view args) {
    std::string b = "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"";
    b += soapEnvNS;
    b += "\" s:encodingStyle=\"";
    b += soapEncNS;
    b += "\"><s:Body><u:";
    b += action;
    b += " xmlns:u=\"";
    b += service;
    b += "\">";
    b += args;
    b += "</u:";
    b += action;
    b += "></s:Body></s:Envelope>";
    b += "\r\n";
    return b;
}

// The result has the form "service#action", with the quotes being part of the value.
std::string soapAction(std::string_view service, std::string_view action) {
    std::string v = "\"";
    v += service;
    v += '#';
    v += action;
    v += '"';
    return v;
}

std::string mappingArgs(int port, std::string_view internalClient, int lease) {
    const std::string p = std::to_string(port);
    // An empty NewRemoteHost means any remote host in UPnP. The same port is used outside and
    // inside.
    std::string a = "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + p +
                    "</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalPort>" + p +
                    "</NewInternalPort><NewInternalClient>";
    a += internalClient;
    a += "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>";
    a += mappingDescription;
    a += "</NewPortMappingDescription><NewLeaseDuration>" + std::to_string(lease) + "</NewLeaseDuration>";
    return a;
}

std::string deleteArgs(int port) {
    // Remote host, external port and protocol together identify a mapping, so these values must
    // match what mappingArgs sent.
    return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(port) +
           "</NewExternalPort><NewProtocol>TCP</NewProtocol>";
}
}  // namespace reach
