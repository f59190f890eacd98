// The UPnP text layer as tables: SSDP answers, descriptions, URLs, SOAP bodies.
#include <gtest/gtest.h>

#include "upnp/upnp.h"
#include "upnp/upnp_text.h"

namespace vq::upnp {
namespace {

using std::nullopt;
using std::optional;
using std::string;

TEST(UpnpText, TagValue) {
    struct Case {
        const char* text;
        const char* tag;
        optional<string> want;
    } cases[] = {
        {"<a>x</a>", "a", "x"},         {"<a>\r\n  x y \t</a>", "a", "x y"},
        {"<a></a>", "a", ""},           {"<a>1</a><a>2</a>", "a", "1"},
        {"</a><a>x</a>", "a", "x"},     {"<a>x", "a", nullopt},
        {"x</a>", "a", nullopt},        {"<a attr=\"1\">x</a>", "a", nullopt},
        {"<m:a>x</m:a>", "a", nullopt}, {"<ab>x</ab>", "a", nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tag_value(c.text, c.tag), c.want) << c.text;
}

TEST(UpnpText, SearchRequestIsExact) {
    EXPECT_EQ(search_request("239.255.255.250:1900"),
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
              "MX: 2\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
}

TEST(UpnpText, LocationOfAnAnswer) {
    struct Case {
        const char* name;
        string datagram;
        optional<string> want;
    } cases[] = {
        {"usual", "HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1:5000/rootDesc.xml\r\n\r\n",
         "http://10.0.0.1:5000/rootDesc.xml"},
        {"capitals, lf only", "HTTP/1.1 200 OK\nLOCATION:http://a/x\n", "http://a/x"},
        {"blanks before the colon", "HTTP/1.1 200 OK\r\nLocation \t : http://a/x  \r\n",
         "http://a/x"},
        {"lower case", "HTTP/1.1 200 OK\r\nlocation: http://a/x\r\n", "http://a/x"},
        {"first of two", "location: http://a/1\r\nLOCATION: http://a/2\r\n", "http://a/1"},
        {"other headers first",
         "HTTP/1.1 200 OK\r\nSERVER: Linux/5 UPnP/1.1 MiniUPnPd/2.3\r\nX-LOCATION: http://x/\r\n"
         "ST: upnp:rootdevice\r\nLocation: http://a/x\r\n",
         "http://a/x"},
        {"no location", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n", nullopt},
        {"empty", "", nullopt},
        {"invalid utf-8 replaced", "LOCATION: http://a/\xff\r\n", "http://a/\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(location_of(c.datagram), c.want) << c.name;
}

string service(const string& type, const string& control) {
    string s = "<service>";
    if (!type.empty()) s += "<serviceType>" + type + "</serviceType>";
    s += "<serviceId>urn:upnp-org:serviceId:x</serviceId>";
    if (!control.empty()) s += "<controlURL>" + control + "</controlURL>";
    return s + "<SCPDURL>/x.xml</SCPDURL></service>";
}

TEST(UpnpText, ServiceChoice) {
    const string ip = "urn:schemas-upnp-org:service:WANIPConnection:1";
    const string ip2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
    const string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
    const string common = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";
    struct Case {
        const char* name;
        string description;
        optional<ServiceChoice> want;
    } cases[] = {
        {"ip alone", "<serviceList>" + service(ip, "/ctl/IPConn") + "</serviceList>",
         ServiceChoice{ip, "/ctl/IPConn"}},
        {"ppp before ip", service(common, "/c") + service(ppp, "/ppp") + service(ip2, "/ip"),
         ServiceChoice{ip2, "/ip"}},
        {"ppp alone", service(common, "/c") + service(ppp, "/ppp"), ServiceChoice{ppp, "/ppp"}},
        {"ip block without controlURL", service(ip, "") + service(ppp, "/ppp"),
         ServiceChoice{ppp, "/ppp"}},
        {"block without serviceType", service("", "/x") + service(ip, "/ip"),
         ServiceChoice{ip, "/ip"}},
        {"unclosed last block",
         service(common, "/c") + "<service><serviceType>" + ip +
             "</serviceType><controlURL>/open</controlURL>",
         ServiceChoice{ip, "/open"}},
        {"no wan service", service(common, "/c"), nullopt},
        {"empty", "", nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_service(c.description), c.want) << c.name;
}

TEST(UpnpText, ControlUrlResolution) {
    struct Case {
        const char* description_url;
        const char* control;
        optional<string> want;
    } cases[] = {
        {"http://10.0.0.1:5000/rootDesc.xml", "/ctl/IPConn", "http://10.0.0.1:5000/ctl/IPConn"},
        {"http://10.0.0.1:5000/rootDesc.xml", "ctl/IPConn", "http://10.0.0.1:5000/ctl/IPConn"},
        {"http://10.0.0.1:5000/deep/path/desc.xml", "ctl", "http://10.0.0.1:5000/ctl"},
        {"http://10.0.0.1:5000", "ctl", "http://10.0.0.1:5000/ctl"},
        {"http://10.0.0.1/d.xml", "/ctl", "http://10.0.0.1/ctl"},
        {"http://10.0.0.1:5000/d.xml", "http://10.0.0.9:80/c", "http://10.0.0.9:80/c"},
        {"http://10.0.0.1:5000/d.xml", "https://10.0.0.1/c", "https://10.0.0.1/c"},
        {"10.0.0.1:5000/d.xml", "/ctl", nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_control_url(c.description_url, c.control), c.want)
            << c.description_url << " + " << c.control;
}

TEST(UpnpText, HttpUrlParts) {
    struct Case {
        const char* url;
        optional<HttpUrl> want;
    } cases[] = {
        {"http://10.0.0.1:5000/ctl", HttpUrl{"10.0.0.1", 5000, "/ctl"}},
        {"http://10.0.0.1/ctl", HttpUrl{"10.0.0.1", 80, "/ctl"}},
        {"http://10.0.0.1", HttpUrl{"10.0.0.1", 80, ""}},
        {"HTTP://10.0.0.1:81/", HttpUrl{"10.0.0.1", 81, "/"}},
        {"http://router.lan:49000/x", HttpUrl{"router.lan", 49000, "/x"}},
        {"https://10.0.0.1/ctl", nullopt},
        {"ftp://10.0.0.1/ctl", nullopt},
        {"http://user@10.0.0.1/ctl", nullopt},
        {"http:///ctl", nullopt},
        {"http://10.0.0.1:/ctl", nullopt},
        {"http://10.0.0.1:0/ctl", nullopt},
        {"http://10.0.0.1:65536/ctl", nullopt},
        {"http://10.0.0.1:+80/ctl", nullopt},
        {"http://[::1]:80/ctl", nullopt},
        {"http://10.0.0.1/a b", nullopt},
        {"http://10.0.0.1/a\r\nX: y", nullopt},
        {"http://10.0.0.1/\xC3\xA9", nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_http_url(c.url), c.want) << c.url;
}

TEST(UpnpText, MappingEntry) {
    auto body = [](const string& fields) {
        return "<?xml version=\"1.0\"?><s:Envelope><s:Body>"
               "<u:GetSpecificPortMappingEntryResponse>" +
               fields + "</u:GetSpecificPortMappingEntryResponse></s:Body></s:Envelope>";
    };
    const string full =
        "<NewInternalPort>51820</NewInternalPort>"
        "<NewInternalClient>10.0.0.2</NewInternalClient>"
        "<NewEnabled>1</NewEnabled><NewPortMappingDescription>VQ Dax"
        "</NewPortMappingDescription><NewLeaseDuration>3000</NewLeaseDuration>";
    struct Case {
        const char* name;
        string body;
        optional<Mapping> want;
    } cases[] = {
        {"full", body(full), Mapping{"10.0.0.2", 51820, true, 3000, "VQ Dax"}},
        {"enabled 0", body("<NewInternalClient>a</NewInternalClient><NewEnabled>0</NewEnabled>"),
         Mapping{"a", 0, false, 0, ""}},
        {"enabled false",
         body("<NewInternalClient>a</NewInternalClient><NewEnabled>false</NewEnabled>"),
         Mapping{"a", 0, true, 0, ""}},
        {"enabled absent", body("<NewInternalClient>a</NewInternalClient>"),
         Mapping{"a", 0, true, 0, ""}},
        {"numbers that do not fit",
         body("<NewInternalClient>a</NewInternalClient><NewInternalPort>65536</NewInternalPort>"
              "<NewLeaseDuration>4294967296</NewLeaseDuration>"),
         Mapping{"a", 0, true, 0, ""}},
        {"numbers that are not numbers",
         body("<NewInternalClient>a</NewInternalClient><NewInternalPort>80x</NewInternalPort>"
              "<NewLeaseDuration>-1</NewLeaseDuration>"),
         Mapping{"a", 0, true, 0, ""}},
        {"no internal client", body("<NewInternalPort>51820</NewInternalPort>"), nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_mapping(c.body), c.want) << c.name;
}

TEST(UpnpText, ErrorCode) {
    EXPECT_EQ(error_code_of("<s:Fault><detail><UPnPError><errorCode>718</errorCode>"
                            "<errorDescription>ConflictInMappingEntry</errorDescription>"
                            "</UPnPError></detail></s:Fault>"),
              "718");
    EXPECT_EQ(error_code_of("Internal Server Error"), "?");
}

TEST(UpnpText, SoapRequestIsExact) {
    const string type = "urn:schemas-upnp-org:service:WANIPConnection:1";
    EXPECT_EQ(
        soap_envelope(type, "DeletePortMapping", entry_arguments(443, "TCP")),
        R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
        R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>)"
        R"(<u:DeletePortMapping xmlns:u="urn:schemas-upnp-org:service:WANIPConnection:1">)"
        R"(<NewRemoteHost></NewRemoteHost><NewExternalPort>443</NewExternalPort>)"
        R"(<NewProtocol>TCP</NewProtocol></u:DeletePortMapping></s:Body></s:Envelope>)");
    EXPECT_EQ(add_arguments(51820, "UDP", 51821, "10.0.0.2", 3600),
              "<NewRemoteHost></NewRemoteHost><NewExternalPort>51820</NewExternalPort>"
              "<NewProtocol>UDP</NewProtocol><NewInternalPort>51821</NewInternalPort>"
              "<NewInternalClient>10.0.0.2</NewInternalClient><NewEnabled>1</NewEnabled>"
              "<NewPortMappingDescription>VQ Dax</NewPortMappingDescription>"
              "<NewLeaseDuration>3600</NewLeaseDuration>");
    EXPECT_EQ(
        soap_headers(type, "AddPortMapping"),
        (std::vector<string>{
            "Content-Type: text/xml; charset=\"utf-8\"",
            "SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\""}));
}

TEST(UpnpText, WhoMayAnswerASearch) {
    const std::vector<Subnet> lan = {{0x0A580002, 0xFFFFFF00}, {0xC6336402, 0xFFFFFF00}};
    struct Case {
        const char* name;
        uint32_t source;
        optional<uint32_t> gateway;
        bool want;
    } cases[] = {
        {"the gateway", 0x0A580001, 0x0A580001, true},
        {"another LAN host while the gateway is known", 0x0A580003, 0x0A580001, false},
        {"LAN host without a gateway", 0x0A580003, nullopt, true},
        {"private, not on our subnets", 0x0A590003, nullopt, false},
        {"our subnet but public", 0xC6336401, nullopt, false},
        {"loopback", 0x7F000001, nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(responder_allowed(c.source, c.gateway, lan), c.want) << c.name;
}

TEST(UpnpText, FailureNoteIsTakenOnceAndEscaped) {
    note_failure("fresh map (http://10.0.0.1/c): http 500 (upnp errorCode 7\r\n[1] x\x1b)");
    EXPECT_EQ(take_last_failure(),
              "fresh map (http://10.0.0.1/c): http 500 (upnp errorCode 7\\r\\n[1] x\\x1b)");
    EXPECT_EQ(take_last_failure(), "no attempt recorded");
}

}  // namespace
}  // namespace vq::upnp
