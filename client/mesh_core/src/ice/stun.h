#pragma once
// STUN Binding (RFC 5389): learning this device's server-reflexive address from the
// data plane's own UDP socket, so the mapping seen is that of the WireGuard port.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vq/common/sockaddr.h"

namespace vq::ice {

using vq::net::SockAddr;

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr size_t kStunHeaderLen = 20;

using TransactionId = std::array<uint8_t, 12>;

// Why a datagram is not a usable Binding success response.
struct StunError {
    enum class Kind { TooShort, NotAStunMessage, UnexpectedMessageType, NoMappedAddress };
    Kind kind = Kind::TooShort;
    uint16_t message_type = 0;  // for UnexpectedMessageType

    // "TooShort", ..., "UnexpectedMessageType(273)".
    std::string debug_text() const;
    friend bool operator==(const StunError&, const StunError&) = default;
};

// The failure of one STUN query.
struct GatherError {
    enum class Kind { Io, Stun, Timeout };
    Kind kind = Kind::Timeout;
    std::string io_text;  // Io
    StunError stun;       // Stun

    static GatherError io(std::string text) { return {Kind::Io, std::move(text), {}}; }
    static GatherError from_stun(StunError e) { return {Kind::Stun, {}, e}; }
    static GatherError timeout() { return {Kind::Timeout, {}, {}}; }

    // "candidate_gatherer: io error: ...", "candidate_gatherer: TooShort",
    // "candidate_gatherer: no response from STUN server (timeout)".
    std::string display() const;
};

// 12 bytes from the operating system's secure random source.
TransactionId new_transaction_id();
// The 20-byte Binding request: type 0x0001, length 0, the cookie, the id.
std::array<uint8_t, kStunHeaderLen> build_binding_request(const TransactionId& id);
// Bytes 8..19 of a datagram of at least 20 bytes.
std::optional<TransactionId> transaction_id_of(std::span<const uint8_t> datagram);

// The XOR-MAPPED-ADDRESS of a Binding success response.
std::expected<SockAddr, StunError> parse_binding_response(std::span<const uint8_t> datagram);

// Sends one Binding request from the UDP socket `fd` to `server` ("host:port" or
// "[v6]:port", resolved with the system resolver) and waits up to `timeout` for the
// answer. Only a datagram from the server's address that carries this request's
// transaction id is taken; anything else is ignored without extending the wait.
// The socket keeps the last receive time-out set here.
std::expected<SockAddr, GatherError> query_stun_server(int fd, std::string_view server,
                                                       std::chrono::nanoseconds timeout);

// The STUN servers the data plane asks, in order ("host:port" texts): the
// comma-separated list in CORVANE_STUN_SERVERS when set and not empty, else the
// built-in public pair.
std::vector<std::string> stun_servers();
std::vector<std::string> default_stun_servers();

}  // namespace vq::ice
