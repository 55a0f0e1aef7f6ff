// The text side of the UPnP client: the SSDP LOCATION pattern, the element
// search, the choice of WAN service in a description and the URL host part.
#include "check.hpp"
#include "reach/upnp_xml.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>

using fz::require;

namespace {
constexpr std::string_view names[] = {"URLBase", "controlURL", "serviceType", "service", "NewExternalIPAddress",
                                      "errorCode", "device", "s:Envelope"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void checkLocation(std::string_view dgram) {
    std::string url = reach::ssdpLocation(dgram);
    if (url.empty()) return;
    // The pattern's \s and \S are RE2's: space, tab, CR, LF and form feed
    // (a vertical tab is not white space to them).
    require(url.find_first_of(" \t\r\n\f") == std::string::npos, "ssdpLocation: white space in the URL");
    require(dgram.find(url) != std::string_view::npos, "ssdpLocation: URL not in the datagram");
    // It follows a CR LF and "location:" in any letter case.
    std::string low(dgram);
    std::transform(low.begin(), low.end(), low.begin(), lower);
    require(low.find("\r\nlocation:") != std::string::npos, "ssdpLocation: no header");
}

void checkTag(std::string_view text, std::string_view name) {
    std::string got = reach::tag(text, name);
    if (got.empty()) return;
    require(text.find(got) != std::string_view::npos, "tag: content not in the text");
    std::string low(text), lname(name);
    std::transform(low.begin(), low.end(), low.begin(), lower);
    std::transform(lname.begin(), lname.end(), lname.begin(), lower);
    require(low.find("</") != std::string::npos && low.find(lname) != std::string::npos, "tag: no such element");
}

void checkPick(std::string_view desc, std::string_view location) {
    auto cp = reach::pickService(desc, location);
    if (!cp) return;
    require(std::find(reach::serviceTypes.begin(), reach::serviceTypes.end(), cp->service) != reach::serviceTypes.end(),
            "pickService: unknown service type");
    require(desc.find(cp->service) != std::string_view::npos, "pickService: type not in the description");
    require(boost::urls::parse_uri(cp->control).has_value(), "pickService: control URL is not absolute");
    std::string hp = reach::hostAndPort(cp->control);
    require(cp->control.find(hp) != std::string::npos, "hostAndPort: not part of the URL");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
    if (n < 1) return 0;
    std::string_view text = fz::text(d + 1, n - 1);
    checkLocation(text);
    checkTag(text, names[d[0] % std::size(names)]);
    reach::trim(text);
    // The description is taken as fetched from a fixed location, or from the
    // text's first line when the selector's top bit is set.
    std::string_view location = "http://192.168.1.1:5000/rootDesc.xml";
    std::string_view desc = text;
    if (d[0] & 0x80) {
        auto nl = text.find('\n');
        location = text.substr(0, nl);
        desc = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    checkPick(desc, location);
    reach::hostAndPort(text);
    return 0;
}
