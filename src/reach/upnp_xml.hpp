// The text side of the UPnP client: SSDP datagrams, the device description,
// SOAP bodies. Pure functions, no sockets.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace reach {

inline constexpr std::string_view ssdpGroup = "239.255.255.250";
inline constexpr unsigned short ssdpPort = 1900;

// Sent in this order, one datagram each.
inline constexpr std::array<std::string_view, 3> searchTargets = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
};
// Tried in this order, whatever their order in the description.
inline constexpr std::array<std::string_view, 3> serviceTypes = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

// The M-SEARCH datagram for one search target.
std::string searchRequest(std::string_view target);
// The URL of the datagram's LOCATION header (preceded by CR LF), or empty.
std::string ssdpLocation(std::string_view datagram);

// The raw content of the first element called name (any namespace prefix,
// any attributes), or empty.
std::string tag(std::string_view text, std::string_view name);
std::string trim(std::string_view s);

struct controlPoint {
    std::string control;  // absolute URL
    std::string service;
};
// The preferred WAN connection service of a description fetched from
// location, with its control URL resolved; none when no type has one.
std::optional<controlPoint> pickService(std::string_view description, std::string_view location);
// "host" or "host:port" of an absolute URL, as written in it; empty when
// the URL does not parse.
std::string hostAndPort(std::string_view url);

// The SOAP request body for action on service with the argument XML args.
std::string soapEnvelope(std::string_view action, std::string_view service, std::string_view args);
// The SOAPAction header's value, double quotes included.
std::string soapAction(std::string_view service, std::string_view action);
std::string mappingArgs(int port, std::string_view internalClient, int lease);
std::string deleteArgs(int port);

}  // namespace reach
