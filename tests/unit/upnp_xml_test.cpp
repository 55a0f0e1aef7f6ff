// Texts of the UPnP client: SSDP replies, element search, the choice of the
// WAN service in device descriptions, SOAP bodies.
#include "reach/upnp_xml.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace reach;

namespace {
// Binary mode keeps the CRLF line ends of recorded replies as they were captured. A file that
// cannot be opened gives an empty string rather than an error, so a missing fixture shows up as a
// failed comparison in the row that uses it.
std::string fixture(const std::string& name) {
    std::ifstream f(std::string(FIXTURES_DIR) + "/upnp/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A description with the given services, each a (type, controlURL) pair.
std::string description(std::initializer_list<std::pair<std::string, std::string>> services,
                        const std::string& extra = "") {
    // The extra text lands between the root tag and the device, which is where the URLBase rows
    // need their element. Nothing is escaped here, so arguments must already be valid as XML text.
    std::string d = "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + extra +
                    "<device><serviceList>";
    for (const auto& [type, ctl] : services)
        d += "<service><serviceType>" + type + "</serviceType><controlURL>" + ctl + "</controlURL></service>\n";
    return d + "</serviceList></device></root>";
}
const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
const std::string ip2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
const std::string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
const std::string loc = "http://192.168.77.1:5000/rootDesc.xml";
}  // namespace

TEST(Ssdp, SearchDatagram) {
    // Compared byte for byte, including the blank line that ends the header block. The expected ST
    // line also pins which target comes first in searchTargets.
    EXPECT_EQ(searchRequest(searchTargets[0]),
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
              "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
}

// The header name must follow a line break, match whole and may be in any letter case. White space
// skipped before the value includes line ends, so "LOCATION:\r\nST: y" yields "ST:", the next run
// of non-space characters. The garbage row passes an explicit length because its leading NUL would
// otherwise end the string at once.
TEST(Ssdp, LocationTable) {
    struct {
        const char* what;
        std::string in, want;
    } cases[] = {
        {"real daemon's reply", fixture("ssdp-reply.txt"), "http://192.168.77.1:5000/rootDesc.xml"},
        {"mixed case, no space", "HTTP/1.1 200 OK\r\nLocation:http://10.1.1.1/d.xml\r\n\r\n", "http://10.1.1.1/d.xml"},
        {"tabs before the URL", "HTTP/1.1 200 OK\r\nlocation: \t http://h/x\r\nST: y\r\n", "http://h/x"},
        {"first line only cannot match", "LOCATION: http://h/x\r\n\r\n", ""},
        {"no location header", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n", ""},
        {"header name longer", "HTTP/1.1 200 OK\r\nXLOCATION: http://h/x\r\n", ""},
        {"empty value runs on to the next line", "HTTP/1.1 200 OK\r\nLOCATION:\r\nST: y\r\n", "ST:"},
        {"URL stops at white space", "X\r\nLOCATION: http://h/a b\r\n", "http://h/a"},
        {"binary garbage", std::string("\0\xff\r\n\x01location:", 13), ""},
        {"empty", "", ""},
    };
    // The streamed label names the failing row, and EXPECT lets the remaining rows run.
    for (const auto& c : cases) EXPECT_EQ(ssdpLocation(c.in), c.want) << c.what;
}

// Names match whole, without regard to prefix or letter case, and the content ends at the nearest
// closing tag. It comes back raw: entities stay encoded and white space is kept, so trimming is
// left to the caller. An empty result can mean a missing, unclosed or empty element.
TEST(Tag, Table) {
    struct {
        const char* what;
        std::string text, name, want;
    } cases[] = {
        {"plain", "<a><controlURL>/ctl</controlURL></a>", "controlURL", "/ctl"},
        {"prefix and attributes, other closing prefix", "<s:controlURL x=\"1\">/c</t:controlURL>", "controlURL", "/c"},
        {"letter case ignored", "<CONTROLurl>/c</controlurl>", "controlURL", "/c"},
        {"longer name not taken", "<controlURLs>/no</controlURLs><controlURL>/yes</controlURL>", "controlURL",
         "/yes"},
        {"shortest content", "<x>1</x><x>2</x>", "x", "1"},
        {"across lines, raw", "<x>\r\n  a &amp; b\n</x>", "x", "\r\n  a &amp; b\n"},
        {"no closing tag", "<x>open", "x", ""},
        {"empty element", "<NewExternalIPAddress></NewExternalIPAddress>", "NewExternalIPAddress", ""},
        {"real reply", fixture("soap-GetExternalIPAddress.txt"), "NewExternalIPAddress", "100.128.0.2"},
        {"missing", "<a>b</a>", "URLBase", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tag(c.text, c.name), c.want) << c.what;
}

TEST(Tag, HostileInputEndsEmpty) {
    // Many openings that never close, in the size of a whole description.
    std::string s;
    while (s.size() < (1u << 20)) s += "<URLBase>xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
    // No opening finds its end, so a search that rescans the rest of the text for each one would
    // take time quadratic in the size. Such a regression would show as a very slow run, not as a
    // wrong value.
    EXPECT_EQ(tag(s, "URLBase"), "");
}

TEST(PickService, Table) {
    struct {
        const char* what;
        std::string desc, location;
        std::string control, service;  // control empty: none
    } cases[] = {
        {"real IGDv2", fixture("rootDesc-igd2.xml"), loc, "http://192.168.77.1:5000/ctl/IPConn", ip2},
        {"real IGDv1", fixture("rootDesc-igd1.xml"), loc, "http://192.168.77.1:5000/ctl/IPConn", ip1},
        {"PPP listed first, IP preferred", description({{ppp, "/ppp"}, {ip1, "/ip1"}}), loc,
         "http://192.168.77.1:5000/ip1", ip1},
        {"v2 over v1", description({{ip1, "/ip1"}, {ip2, "/ip2"}}), loc, "http://192.168.77.1:5000/ip2", ip2},
        {"v2 with empty controlURL falls back to v1", description({{ip2, "  "}, {ip1, "/ip1"}}), loc,
         "http://192.168.77.1:5000/ip1", ip1},
        {"PPP alone", description({{ppp, "/ppp"}}), loc, "http://192.168.77.1:5000/ppp", ppp},
        {"absolute controlURL used unchanged", description({{ip1, "http://10.0.0.1:80/c"}}), loc, "http://10.0.0.1:80/c",
         ip1},
        {"relative to the location's directory", description({{ip1, "ctl/x"}}), loc, "http://192.168.77.1:5000/ctl/x",
         ip1},
        {"URLBase wins", description({{ip1, "/ctl/IPConn"}}, "<URLBase> http://192.168.1.254:49152/ </URLBase>"), loc,
         "http://192.168.1.254:49152/ctl/IPConn", ip1},
        {"invalid URLBase ignored", description({{ip1, "/c"}}, "<URLBase>::not a url</URLBase>"), loc,
         "http://192.168.77.1:5000/c", ip1},
        {"no closing service: first controlURL after the type",
         "<serviceType>" + ip1 + "</serviceType><other><controlURL>/later</controlURL>", loc,
         "http://192.168.77.1:5000/later", ip1},
        {"section stops at its own </service>",
         "<service><serviceType>" + ip1 + "</serviceType></service><service><controlURL>/x</controlURL></service>", loc,
         "", ""},
        {"no WAN service", description({{"urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3f"}}), loc, "", ""},
        {"controlURL that is no reference", description({{ip1, "http://[bad/"}}), loc, "", ""},
        {"type text is case-sensitive", description({{"urn:schemas-upnp-org:service:wanipconnection:1", "/c"}}), loc,
         "", ""},
        {"garbage", std::string(5000, '\xfe'), loc, "", ""},
    };
    for (const auto& c : cases) {
        auto got = pickService(c.desc, c.location);
        // Rows without an expected control URL want no result at all, so the loop moves on before
        // anything is dereferenced.
        if (c.control.empty()) {
            EXPECT_FALSE(got) << c.what;
            continue;
        }
        // ASSERT rather than EXPECT, because the next lines dereference the result. A failure here
        // also ends the test and leaves the later rows unrun.
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(got->control, c.control) << c.what;
        EXPECT_EQ(got->service, c.service) << c.what;
    }
}

// The only usable service comes after 5000 unrelated ones, so the search has to reach the end of a
// long text. The device and root elements stay open, which shows that a complete document is not
// required.
TEST(PickService, ThousandsOfServices) {
    std::string d = "<root><device><serviceList>";
    for (int i = 0; i < 5000; ++i)
        d += "<service><serviceType>urn:x:service:Other:" + std::to_string(i) +
             "</serviceType><controlURL>/o</controlURL></service>";
    d += "<service><serviceType>" + ppp + "</serviceType><controlURL>/last</controlURL></service></serviceList>";
    auto got = pickService(d, loc);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->control, "http://192.168.77.1:5000/last");
}

// The port appears only if the URL spells it out: none is filled in for plain http, and an
// explicit 80 is kept. IPv6 hosts keep their brackets, and text that is no URL gives an empty
// string.
TEST(HostAndPort, Table) {
    struct {
        std::string url, want;
    } cases[] = {
        {"http://192.168.77.1:5000/ctl/IPConn", "192.168.77.1:5000"},
        {"http://192.168.77.1/ctl", "192.168.77.1"},
        {"http://[fe80::1]:80/c", "[fe80::1]:80"},
        {"not a url", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(hostAndPort(c.url), c.want) << c.url;
}

TEST(Soap, EnvelopeBytes) {
    // The action names the body element, and the service type becomes its namespace. The empty
    // third argument leaves nothing between the opening and closing action tags.
    EXPECT_EQ(soapEnvelope("GetExternalIPAddress", ip2, ""),
              "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:GetExternalIPAddress "
              "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:2\"></u:GetExternalIPAddress></s:Body>"
              "</s:Envelope>\r\n");
    // The double quotes are part of the returned value. Note the argument order: service then
    // action here, but action then service in soapEnvelope.
    EXPECT_EQ(soapAction(ip1, "AddPortMapping"), "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
}

TEST(Soap, Arguments) {
    // One port number fills both the external and the internal field, so the two cannot differ.
    // The remote host element is written even though it is empty, which in UPnP means any remote
    // host. The lease is in seconds, so 7200 is two hours.
    EXPECT_EQ(mappingArgs(47620, "192.168.77.10", 7200),
              "<NewRemoteHost></NewRemoteHost><NewExternalPort>47620</NewExternalPort><NewProtocol>TCP</NewProtocol>"
              "<NewInternalPort>47620</NewInternalPort><NewInternalClient>192.168.77.10</NewInternalClient>"
              "<NewEnabled>1</NewEnabled><NewPortMappingDescription>Vantorel relay</NewPortMappingDescription>"
              "<NewLeaseDuration>7200</NewLeaseDuration>");
    // The same three elements that open mappingArgs, which together identify a mapping on the
    // gateway. A change to the host or protocol there has to be made here too, or the deletion
    // would no longer match.
    EXPECT_EQ(deleteArgs(47630),
              "<NewRemoteHost></NewRemoteHost><NewExternalPort>47630</NewExternalPort><NewProtocol>TCP</NewProtocol>");
}
