#pragma once
// The text side of UPnP IGD port mapping, apart from sockets and HTTP: the SSDP search
// and its answers, the device description, the SOAP envelope and the router's
// answers. Routers are parsed by substring, as most of them write the same few
// shapes; nothing here does I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::upnp {

inline constexpr std::string_view kSsdpGroup = "239.255.255.250";
inline constexpr uint16_t kSsdpPort = 1900;
inline constexpr std::string_view kSearchTarget =
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
inline constexpr std::string_view kMappingDescription = "VQ Dax";

// An existing mapping entry as the router reports it.
struct Mapping {
    std::string internal_client;
    uint16_t internal_port = 0;  // 0 when absent or not a decimal number that fits
    bool enabled = true;         // false only for exactly "0"
    uint32_t lease = 0;          // seconds; 0 when absent or not a decimal number that fits
    std::string description;
    friend bool operator==(const Mapping&, const Mapping&) = default;
};

// The serviceType and the controlURL (as written) of the chosen WAN connection service.
struct ServiceChoice {
    std::string service_type;
    std::string control_url;
    friend bool operator==(const ServiceChoice&, const ServiceChoice&) = default;
};

// An http URL taken apart; the port is 80 when the URL names none.
struct HttpUrl {
    std::string host;
    uint16_t port = 80;
    std::string path;  // from the first "/" on; empty when there is none
    friend bool operator==(const HttpUrl&, const HttpUrl&) = default;
};

// The text between the first "<tag>" and the next "</tag>" after it, white space
// trimmed at both ends. Tags with attributes or a namespace prefix do not match.
std::optional<std::string> tag_value(std::string_view text, std::string_view tag);

// The M-SEARCH datagram for an InternetGatewayDevice with the given HOST field.
std::string search_request(std::string_view host_field);

// The description URL of an SSDP answer: the value of its first "LOCATION:" line,
// the name in any case and with blanks around it. Invalid UTF-8 is replaced.
std::optional<std::string> location_of(std::string_view datagram);

// The WAN connection service to use: the first service block whose serviceType holds
// "WANIPConnection" and which has a controlURL; failing that the first such
// "WANPPPConnection" block.
std::optional<ServiceChoice> choose_service(std::string_view description);

// The absolute control URL: an absolute controlURL as it is, a relative one on the
// scheme and authority of the description URL. Nothing when the description URL has
// no "://".
std::optional<std::string> resolve_control_url(std::string_view description_url,
                                               std::string_view control_url);

// "http://host[:port][/path]" with a non-empty host, no user part and no control
// characters or blanks; the scheme in any case. Everything else gives nothing.
std::optional<HttpUrl> parse_http_url(std::string_view url);

// The entry a GetSpecificPortMappingEntry answer describes; nothing without a
// NewInternalClient.
std::optional<Mapping> parse_mapping(std::string_view body);

// The errorCode of a SOAP fault, "?" when there is none.
std::string error_code_of(std::string_view body);

// The SOAP 1.1 envelope of one action of `service_type`, on one line; the argument
// XML goes in unchanged.
std::string soap_envelope(std::string_view service_type, std::string_view action,
                          std::string_view arguments);
// The two headers of that request, as "Name: value" lines.
std::vector<std::string> soap_headers(std::string_view service_type, std::string_view action);

// Argument XML of the three actions used.
std::string entry_arguments(uint16_t external_port, std::string_view protocol);
std::string add_arguments(uint16_t external_port, std::string_view protocol, uint16_t internal_port,
                          std::string_view internal_client, uint32_t lease_secs);

// Whether `text` is usable as a header value and an XML attribute value: printable
// ASCII without a double quote.
bool plain_token(std::string_view text);

}  // namespace vq::upnp
