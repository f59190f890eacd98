#pragma once
// The identity of one flow through the exit NAT and the reports its threads send.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vq/common/sockaddr.h"

namespace vq::usernat {

using vq::net::SockAddr;

inline constexpr uint8_t kFlowTcp = 1;
inline constexpr uint8_t kFlowUdp = 0;

struct FlowKey {
    SockAddr src;  // the client: source address and port of the peer's packet
    SockAddr dst;  // the destination the packet names
    uint8_t proto = kFlowUdp;

    friend bool operator==(const FlowKey& a, const FlowKey& b) {
        return a.proto == b.proto && a.src == b.src && a.dst == b.dst;
    }
};

struct FlowKeyHash {
    size_t operator()(const FlowKey& k) const noexcept {
        size_t h = k.src.hash();
        h ^= k.dst.hash() + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h ^ k.proto;
    }
};

// A report from a relay thread to the engine.
struct FromReal {
    enum class Kind : uint8_t {
        TcpClosed,  // the flow is over
    };
    Kind kind = Kind::TcpClosed;
    // Which TCP flow: a client may use the same ports again once a flow has ended,
    // while the old flow's end is still on its way.
    uint64_t flow = 0;
};

// An address without its port, IPv4 as ::ffff:a.b.c.d, for tables keyed by host.
using IpKey = std::array<uint8_t, 16>;
IpKey ip_key(const SockAddr& a);

}  // namespace vq::usernat
