#pragma once
// UPnP IGD port mapping, the fallback of NAT-PMP: find the router's WAN connection
// service with SSDP, read its description, then read, remove and add port mappings
// with SOAP. Every call is synchronous and made from the maintenance thread.
//
// Flow of one request_mapping:
//   1. the gateway found last (IGD_CACHE) is asked first;
//   2. when it is unreachable, or none is cached, SSDP discovery runs, towards the
//      default gateway first, then on the whole LAN;
//   3. ensure_mapping keeps our own entry ("VQ Dax") or adds it, 3600 s then 0 s.
// A failed call leaves one note (LAST_FAILURE) for the caller's log line.
//
// Only the default gateway is believed when it is known; without one, only a private
// address inside one of the host's own subnets. The description and control URLs must
// be plain http on that same address, so no LAN host can send the daemon elsewhere.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upnp/upnp_text.h"
#include "vq/common/error.h"

namespace vq::upnp {

inline constexpr std::chrono::milliseconds kSsdpWait{2000};
inline constexpr std::chrono::milliseconds kSsdpReceiveLimit{700};
inline constexpr uint32_t kLeaseSecs = 3600;
inline constexpr uint32_t kRenewWithinSecs = 600;

// The gateway to talk to.
struct Igd {
    std::string control_url;   // absolute, http on the responder's address
    std::string service_type;  // as the description writes it
    friend bool operator==(const Igd&, const Igd&) = default;
};

// A failed SOAP exchange; shown as its bare message.
struct SoapErr {
    enum class Kind {
        Refused,      // the router answered, with an error or without adding the mapping
        Unreachable,  // no exchange took place, or no local IPv4 route towards it
    };
    Kind kind = Kind::Unreachable;
    std::string message;
    static SoapErr refused(std::string m) { return {Kind::Refused, std::move(m)}; }
    static SoapErr unreachable(std::string m) { return {Kind::Unreachable, std::move(m)}; }
};
template <typename T>
using SoapResult = std::expected<T, SoapErr>;

// One IPv4 subnet of the host, host byte order.
struct Subnet {
    uint32_t addr = 0;
    uint32_t mask = 0;
};

// Whether an SSDP answer from `source` may be followed: from the gateway when one is
// known, otherwise from a private address inside one of `subnets`.
bool responder_allowed(uint32_t source, std::optional<uint32_t> gateway,
                       const std::vector<Subnet>& subnets);
// The host's own IPv4 subnets, loopback left out.
std::vector<Subnet> host_subnets();

// The mapping of `internal_port` to `external_port` ("UDP" or "TCP") on the router:
// the external port when it is in place after the call, nothing otherwise, and then
// the reason is in the note. `gateway` is the default gateway, none without a default
// route.
std::optional<uint16_t> request_mapping(std::optional<uint32_t> gateway, uint16_t internal_port,
                                        uint16_t external_port, std::string_view protocol);

// The note of the last failed request_mapping, emptied; "no attempt recorded" when
// there is none.
std::string take_last_failure();

// Searches from `local` (host byte order; 0 for any) on the multicast group and, when
// `ask_gateway` is given, at that gateway too. Answers count only from responders
// allowed by `trusted_gateway` (see responder_allowed). A gateway that refuses the
// search sent to it sets `gateway_refused` when given; the wait for answers to the
// group's goes on.
std::optional<Igd> probe_ssdp(uint32_t local, std::optional<uint32_t> ask_gateway,
                              std::optional<uint32_t> trusted_gateway,
                              bool* gateway_refused = nullptr);

// The Igd an SSDP answer from `source` leads to: its description fetched and checked.
std::optional<Igd> igd_from_answer(std::string_view datagram, uint32_t source);

SoapResult<void> ensure_mapping(const Igd& igd, uint16_t internal_port, uint16_t external_port,
                                std::string_view protocol);
SoapResult<void> add_port_mapping(const Igd& igd, uint32_t internal_client, uint16_t internal_port,
                                  uint16_t external_port, std::string_view protocol,
                                  uint32_t lease_secs);
SoapResult<void> delete_port_mapping(const Igd& igd, uint16_t external_port,
                                     std::string_view protocol);
// The response body of one action, or why there is none.
SoapResult<std::string> soap_call(const Igd& igd, std::string_view action,
                                  std::string_view arguments);

// Replaces the note; control characters in router text become visible escapes, since
// the note goes to the log.
void note_failure(std::string_view text);

}  // namespace vq::upnp
