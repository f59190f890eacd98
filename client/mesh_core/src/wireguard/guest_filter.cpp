#include "wireguard/guest_filter.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "vq/common/ip_packet.h"
#include "vq/common/overlay.h"

namespace vq::wg::guest_filter {
namespace {

using CapsMap = std::unordered_map<uint32_t, uint32_t>;

// Both tables live for the whole process: a tunnel that is stopped and started again keeps
// the capabilities the application last sent and the refusal rate limit.
struct GuestCaps {
    std::mutex mu;
    std::optional<CapsMap> map;  // absent until the first set_guest_caps
};

struct DropLog {
    std::mutex mu;
    std::optional<std::unordered_map<uint64_t, Instant>> map;
};

GuestCaps& guest_caps() {
    static GuestCaps* g = new GuestCaps();  // never destroyed: packet threads may outlive main
    return *g;
}

DropLog& drop_log() {
    static DropLog* d = new DropLog();
    return *d;
}

constexpr size_t kTcpMinHeader = 20;
constexpr size_t kUdpHeader = 8;

// Ports from 49152 up are ephemeral: replies to the guest's own outgoing traffic and
// peer-to-peer media land there.
constexpr uint16_t kEphemeralPortFloor = 49152;

bool port_granted(uint16_t port, uint32_t caps) {
    switch (port) {
        case kPortRoomChannel:
            return (caps & kCapRoom) != 0;
        case kPortWebdav:
            return (caps & (kCapWebdav | kCapRoom)) != 0;
        case kPortRoomHost:
            return (caps & (kCapRoomHost | kCapRoom)) != 0;
        default:
            return false;
    }
}

uint64_t drop_key(uint32_t addr, uint16_t port) {
    return (static_cast<uint64_t>(addr) << 16) | port;
}

int64_t whole_secs(Duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

void set_guest_caps(std::vector<std::pair<uint32_t, uint32_t>> entries) {
    CapsMap fresh;
    fresh.reserve(entries.size());
    for (const auto& [addr, caps] : entries) fresh[addr] = caps;
    auto& g = guest_caps();
    std::lock_guard lock(g.mu);
    g.map = std::move(fresh);
}

PacketView parse_packet(std::span<const uint8_t> packet) {
    PacketView v;
    if (packet.empty()) return v;
    vq::IpPacketView ip(packet);
    v.version = ip.version();
    if (v.version != 4 && v.version != 6) {
        v.shape = PacketView::Shape::OtherVersion;
        return v;
    }
    if (!ip.v4() && !ip.v6()) {
        v.shape = PacketView::Shape::ShortIp;
        return v;
    }
    if (ip.v4() && ip.header_len() < ip.kV4MinHeader) {
        v.shape = PacketView::Shape::BadIpHeader;
        return v;
    }
    if (ip.v4() && ip.v4_fragment()) {
        v.shape = PacketView::Shape::Fragment;
        return v;
    }
    v.shape = PacketView::Shape::Transport;
    v.protocol = ip.protocol();
    // A header length beyond the packet leaves no transport bytes at all.
    v.transport = ip.transport();
    return v;
}

std::optional<std::string> note_drop(uint32_t guest_addr, uint16_t port, std::string_view reason,
                                     Instant now) {
    {
        auto& d = drop_log();
        std::lock_guard lock(d.mu);
        if (!d.map) d.map.emplace();
        auto& map = *d.map;
        auto key = drop_key(guest_addr, port);
        auto it = map.find(key);
        if (it != map.end() && whole_secs(now - it->second) < kDropLogSecs) return std::nullopt;
        map.insert_or_assign(key, now);
        if (map.size() > kDropLogPruneAbove) {
            std::erase_if(
                map, [&](const auto& e) { return whole_secs(now - e.second) >= kDropLogSecs; });
        }
    }
    std::string line = "guest_filter: 차단 — 게스트 ";
    line += ipv4_text(guest_addr);
    line += " → 포트 ";
    line += std::to_string(port);
    line += " (";
    line += reason;
    line += "; 콘솔에서 해당 권한을 체크해야 열립니다)";
    return line;
}

Outcome admits_inbound(std::span<const uint8_t> packet, std::span<const uint32_t> guest_addrs,
                       bool internet_bound, Instant now) {
    // Peers of this account carry no guest address and are not filtered.
    if (guest_addrs.empty()) return Outcome::admit();

    // A guest the table does not know holds no capabilities; refusal lines then name its
    // first address.
    uint32_t caps = 0;
    uint32_t named = guest_addrs.front();
    {
        auto& g = guest_caps();
        std::lock_guard lock(g.mu);
        if (g.map && !g.map->empty()) {
            bool found = false;
            for (uint32_t addr : guest_addrs) {
                auto it = g.map->find(addr);
                if (it == g.map->end()) continue;
                caps |= it->second;
                if (!found) {
                    named = addr;
                    found = true;
                }
            }
        }
    }

    if (internet_bound) {
        if (caps & kCapExit) return Outcome::admit();
        return Outcome::refuse(note_drop(named, 0, kReasonExit, now));
    }
    if (caps & kCapOverlay) return Outcome::admit();

    PacketView v = parse_packet(packet);
    switch (v.shape) {
        case PacketView::Shape::Empty:
        case PacketView::Shape::OtherVersion:
        case PacketView::Shape::ShortIp:
            // Nothing the host stack would accept: the adapter write or the kernel drops it.
            return Outcome::admit();
        case PacketView::Shape::BadIpHeader:
        case PacketView::Shape::Fragment:
            // Ports of later fragments cannot be checked, and overlapping first fragments can
            // rewrite the checked header; a guest without full overlay access gets none.
            return Outcome::refuse(std::nullopt);
        case PacketView::Shape::Transport:
            break;
    }

    switch (v.protocol) {
        case kProtoIcmp:
        case kProtoIcmpV6:
            return Outcome::admit();
        case kProtoTcp: {
            if (v.transport.size() < kTcpMinHeader) return Outcome::refuse(std::nullopt);
            uint8_t flags = v.transport[13];
            bool connection_request = (flags & kTcpSyn) && !(flags & kTcpAck);
            if (!connection_request) return Outcome::admit();
            uint16_t port = vq::load_be16(v.transport.data() + 2);
            if (port_granted(port, caps)) return Outcome::admit();
            return Outcome::refuse(note_drop(named, port, kReasonTcp, now));
        }
        case kProtoUdp: {
            if (v.transport.size() < kUdpHeader) return Outcome::refuse(std::nullopt);
            uint16_t port = vq::load_be16(v.transport.data() + 2);
            if (port >= kEphemeralPortFloor) return Outcome::admit();
            if (port_granted(port, caps)) return Outcome::admit();
            return Outcome::refuse(note_drop(named, port, kReasonUdp, now));
        }
        default:
            return Outcome::refuse(note_drop(named, 0, kReasonProtocol, now));
    }
}

void reset_for_tests() {
    {
        auto& g = guest_caps();
        std::lock_guard lock(g.mu);
        g.map.reset();
    }
    auto& d = drop_log();
    std::lock_guard lock(d.mu);
    d.map.reset();
}

}  // namespace vq::wg::guest_filter
