#pragma once
// NAT-PMP (RFC 6886) port mapping on the home router: one request, one answer, no
// state. Renewal is the caller's business, on its own schedule; the lifetime the
// router grants is not read.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "vq/common/sockaddr.h"

namespace vq::natpmp {

inline constexpr uint16_t kServerPort = 5351;
inline constexpr uint8_t kOpMapUdp = 1;
inline constexpr uint8_t kOpMapTcp = 2;
inline constexpr uint32_t kLifetimeSecs = 7200;
inline constexpr std::chrono::milliseconds kAnswerWait{1500};
inline constexpr size_t kRequestLen = 12;
inline constexpr size_t kAnswerLen = 16;

// Version 0, the opcode, two reserved zero bytes, the ports and the lifetime, all
// big-endian.
std::array<uint8_t, kRequestLen> build_request(uint8_t opcode, uint16_t internal_port,
                                               uint16_t suggested_external_port);

// The mapped external port of an answer to a request with `opcode`: at least 16 bytes,
// version 0, opcode + 128, result code 0. Anything else gives nothing.
std::optional<uint16_t> parse_answer(std::span<const uint8_t> answer, uint8_t opcode);

// Asks the gateway (host byte order) at UDP 5351 for a mapping and returns the
// external port it granted, or nothing: no answer within 1.5 s, a refusal, a socket
// error. One request, no retransmission. Blocks for at most about 1.5 s.
std::optional<uint16_t> request_mapping(uint32_t gateway, uint16_t internal_port,
                                        uint16_t suggested_external_port, uint8_t opcode);

// The same exchange with any server address and wait.
std::optional<uint16_t> request_mapping_at(const vq::net::SockAddr& server, uint16_t internal_port,
                                           uint16_t suggested_external_port, uint8_t opcode,
                                           std::chrono::milliseconds wait = kAnswerWait);

}  // namespace vq::natpmp
