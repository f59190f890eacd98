#pragma once
// Outcomes of the protocol engine. The error names are stable texts: the session
// wrapper matches some of them to decide which rejections stay off the error output.

#include <cstdint>
#include <span>
#include <string_view>

namespace vq::wg::noise {

enum class WireGuardError : uint8_t {
    DestinationBufferTooSmall,
    IncorrectPacketLength,
    UnexpectedPacket,  // well-formed, addressed to us, but not expected in this state
    WrongPacketType,
    WrongIndex,  // receiver index belongs to another session
    WrongKey,    // an initiation from a static key that is not this tunnel's peer
    InvalidTai64nTimestamp,
    WrongTai64nTimestamp,  // not newer than the last accepted initiation
    InvalidMac,
    InvalidAeadTag,
    InvalidCounter,
    DuplicateCounter,
    InvalidPacket,
    NoCurrentSession,   // no usable keys for this message
    ConnectionExpired,  // keys older than the reject limit
    UnderLoad,          // handshake refused for lack of a valid cookie
    LowOrderPoint,
};

constexpr std::string_view error_name(WireGuardError e) {
    switch (e) {
        case WireGuardError::DestinationBufferTooSmall:
            return "DestinationBufferTooSmall";
        case WireGuardError::IncorrectPacketLength:
            return "IncorrectPacketLength";
        case WireGuardError::UnexpectedPacket:
            return "UnexpectedPacket";
        case WireGuardError::WrongPacketType:
            return "WrongPacketType";
        case WireGuardError::WrongIndex:
            return "WrongIndex";
        case WireGuardError::WrongKey:
            return "WrongKey";
        case WireGuardError::InvalidTai64nTimestamp:
            return "InvalidTai64nTimestamp";
        case WireGuardError::WrongTai64nTimestamp:
            return "WrongTai64nTimestamp";
        case WireGuardError::InvalidMac:
            return "InvalidMac";
        case WireGuardError::InvalidAeadTag:
            return "InvalidAeadTag";
        case WireGuardError::InvalidCounter:
            return "InvalidCounter";
        case WireGuardError::DuplicateCounter:
            return "DuplicateCounter";
        case WireGuardError::InvalidPacket:
            return "InvalidPacket";
        case WireGuardError::NoCurrentSession:
            return "NoCurrentSession";
        case WireGuardError::ConnectionExpired:
            return "ConnectionExpired";
        case WireGuardError::UnderLoad:
            return "UnderLoad";
        case WireGuardError::LowOrderPoint:
            return "LowOrderPoint";
    }
    return "Unknown";
}

struct TunnResult {
    enum class Kind : uint8_t { Done, Err, WriteToNetwork, WriteToTunnelV4, WriteToTunnelV6 };
    Kind kind = Kind::Done;
    WireGuardError error{};
    std::span<uint8_t> packet;  // a view into the caller's destination buffer

    static TunnResult done() { return {}; }
    static TunnResult err(WireGuardError e) { return {Kind::Err, e, {}}; }
    static TunnResult network(std::span<uint8_t> p) { return {Kind::WriteToNetwork, {}, p}; }
    static TunnResult tunnel_v4(std::span<uint8_t> p) { return {Kind::WriteToTunnelV4, {}, p}; }
    static TunnResult tunnel_v6(std::span<uint8_t> p) { return {Kind::WriteToTunnelV6, {}, p}; }
    bool is_err() const { return kind == Kind::Err; }
};

}  // namespace vq::wg::noise
