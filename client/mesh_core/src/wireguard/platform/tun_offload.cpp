#include "wireguard/platform/tun_offload.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "vq/common/bytes.h"
#include "vq/common/ip_packet.h"

namespace vq::wg::tun_offload {

namespace {

constexpr size_t kTcpCsumAt = 16;
constexpr size_t kUdpCsumAt = 6;

// The IP layer of a packet: where the transport starts and where the packet ends (by
// its own length field, which must lie within the bytes).
struct Ip {
    bool v6 = false;
    bool fragment = false;
    size_t ip_len = 0;
    size_t total = 0;
    uint8_t proto = 0;
};

std::optional<Ip> parse_ip(std::span<const uint8_t> p) {
    if (p.empty()) return std::nullopt;
    Ip ip;
    switch (p[0] >> 4) {
        case 4: {
            if (p.size() < 20) return std::nullopt;
            ip.ip_len = static_cast<size_t>(p[0] & 0x0F) * 4;
            ip.total = load_be16(p.data() + 2);
            if (ip.ip_len < 20 || ip.total < ip.ip_len || ip.total > p.size()) return std::nullopt;
            ip.fragment = (load_be16(p.data() + 6) & 0x3FFF) != 0;
            ip.proto = p[9];
            return ip;
        }
        case 6: {
            if (p.size() < 40) return std::nullopt;
            ip.v6 = true;
            ip.ip_len = 40;
            ip.total = 40 + static_cast<size_t>(load_be16(p.data() + 4));
            if (ip.total > p.size()) return std::nullopt;
            ip.proto = p[6];
            return ip;
        }
        default:
            return std::nullopt;
    }
}

void fix_ipv4_header(std::span<uint8_t> packet, size_t ip_len) {
    packet[10] = packet[11] = 0;
    store_checksum(packet.data() + 10, checksum_finish(checksum_add(0, packet.first(ip_len))));
}

// Fills the TCP or UDP checksum of a complete packet.
void fill_transport_checksum(std::span<uint8_t> packet, bool v6, size_t ip_len, uint8_t proto) {
    size_t at = ip_len + (proto == kProtoTcp ? kTcpCsumAt : kUdpCsumAt);
    packet[at] = packet[at + 1] = 0;
    std::span<const uint8_t> l4 = packet.subspan(ip_len);
    uint16_t c = checksum_finish(checksum_add(pseudo_header_sum(packet, v6, proto, l4.size()), l4));
    // A computed zero goes out as all ones: zero means "no checksum" for UDP.
    if (proto == kProtoUdp && c == 0) c = 0xFFFF;
    store_checksum(packet.data() + at, c);
}

}  // namespace

VnetHdr read_vnet_hdr(std::span<const uint8_t, kVnetHdrLen> b) {
    VnetHdr h;
    h.flags = b[0];
    h.gso_type = b[1];
    std::memcpy(&h.hdr_len, b.data() + 2, 2);
    std::memcpy(&h.gso_size, b.data() + 4, 2);
    std::memcpy(&h.csum_start, b.data() + 6, 2);
    std::memcpy(&h.csum_offset, b.data() + 8, 2);
    return h;
}

void write_vnet_hdr(const VnetHdr& h, std::span<uint8_t, kVnetHdrLen> out) {
    out[0] = h.flags;
    out[1] = h.gso_type;
    std::memcpy(out.data() + 2, &h.hdr_len, 2);
    std::memcpy(out.data() + 4, &h.gso_size, 2);
    std::memcpy(out.data() + 6, &h.csum_start, 2);
    std::memcpy(out.data() + 8, &h.csum_offset, 2);
}

// ---------------------------------------------------------------------------------
// Splitting.

bool SegmentSplitter::start(std::span<const uint8_t> frame, size_t max_packet) {
    count_ = next_ = 0;
    if (frame.size() < kVnetHdrLen) return false;
    hdr_ = read_vnet_hdr(frame.first<kVnetHdrLen>());
    auto ip = parse_ip(frame.subspan(kVnetHdrLen));
    if (!ip) return false;
    packet_ = frame.subspan(kVnetHdrLen, ip->total);
    v6_ = ip->v6;
    ip_len_ = ip->ip_len;
    proto_ = ip->proto;

    uint8_t type = hdr_.gso_type & static_cast<uint8_t>(~kGsoEcn);
    if (type == kGsoNone) {
        if (packet_.size() > max_packet) return false;
        if (hdr_.flags & kNeedsCsum) {
            size_t at = size_t{hdr_.csum_start} + hdr_.csum_offset;
            if (at + 2 > packet_.size()) return false;
        }
        whole_ = true;
        count_ = 1;
        return true;
    }
    whole_ = false;
    bool fits = (type == kGsoTcpV4 && !v6_ && proto_ == kProtoTcp) ||
                (type == kGsoTcpV6 && v6_ && proto_ == kProtoTcp) ||
                (type == kGsoUdpL4 && proto_ == kProtoUdp);
    if (!fits || ip->fragment) return false;
    size_t rest = packet_.size() - ip_len_;
    if (proto_ == kProtoTcp) {
        if (rest < 20) return false;
        l4_len_ = static_cast<size_t>(packet_[ip_len_ + 12] >> 4) * 4;
        if (l4_len_ < 20 || l4_len_ > rest) return false;
    } else {
        l4_len_ = 8;
        if (rest < l4_len_) return false;
    }
    payload_ = rest - l4_len_;
    seg_ = hdr_.gso_size;
    if (seg_ == 0 || ip_len_ + l4_len_ + seg_ > max_packet) return false;
    count_ = payload_ == 0 ? 1 : (payload_ + seg_ - 1) / seg_;
    return true;
}

size_t SegmentSplitter::next(std::span<uint8_t> out) {
    if (done()) return 0;
    size_t i = next_++;
    if (whole_) {
        std::memcpy(out.data(), packet_.data(), packet_.size());
        if (hdr_.flags & kNeedsCsum) {
            // The field holds the pseudo-header's sum; the rest is summed from csum_start.
            size_t at = size_t{hdr_.csum_start} + hdr_.csum_offset;
            auto from =
                std::span<const uint8_t>(out.data(), packet_.size()).subspan(hdr_.csum_start);
            uint16_t c = checksum_finish(checksum_add(0, from));
            if (c == 0 && proto_ == kProtoUdp) c = 0xFFFF;
            store_checksum(out.data() + at, c);
        }
        return packet_.size();
    }
    size_t hl = ip_len_ + l4_len_;
    size_t off = i * seg_;
    size_t n = std::min(seg_, payload_ - std::min(off, payload_));
    size_t len = hl + n;
    std::memcpy(out.data(), packet_.data(), hl);
    std::memcpy(out.data() + hl, packet_.data() + hl + off, n);
    std::span<uint8_t> p = out.first(len);
    if (v6_) {
        store_be16(p.data() + 4, static_cast<uint16_t>(len - 40));
    } else {
        store_be16(p.data() + 2, static_cast<uint16_t>(len));
        store_be16(p.data() + 4, static_cast<uint16_t>(load_be16(packet_.data() + 4) + i));
        fix_ipv4_header(p, ip_len_);
    }
    uint8_t* l4 = p.data() + ip_len_;
    if (proto_ == kProtoTcp) {
        store_be32(l4 + 4, static_cast<uint32_t>(load_be32(l4 + 4) + off));
        uint8_t flags = l4[13];
        if (i + 1 < count_) flags &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
        if (i > 0) flags &= static_cast<uint8_t>(~kTcpCwr);
        l4[13] = flags;
    } else {
        store_be16(l4 + 4, static_cast<uint16_t>(l4_len_ + n));
    }
    fill_transport_checksum(p, v6_, ip_len_, proto_);
    return len;
}

// ---------------------------------------------------------------------------------
// Coalescing.

void Coalescer::clear() {
    used_ = 0;
}

bool Coalescer::try_join(Item& item, std::span<const uint8_t> packet, size_t ip_len,
                         size_t tcp_len) {
    const uint8_t* a = item.head.data() + kVnetHdrLen;
    const uint8_t* b = packet.data();
    if (item.ip_len != ip_len || item.tcp_len != tcp_len) return false;
    if (item.v6) {
        if (std::memcmp(a, b, 4) != 0 || a[7] != b[7]) return false;  // class, label, hops
    } else if (a[1] != b[1] || a[8] != b[8] || (a[6] & 0x40) != (b[6] & 0x40)) {
        return false;  // TOS, TTL, don't-fragment
    }
    const uint8_t* ta = a + ip_len;
    const uint8_t* tb = b + ip_len;
    // Acknowledgement, data offset, window and options must be the same; the flags
    // were checked by the caller.
    if (std::memcmp(ta + 8, tb + 8, 4) != 0 || ta[12] != tb[12] ||
        std::memcmp(ta + 14, tb + 14, 2) != 0 || std::memcmp(ta + 20, tb + 20, tcp_len - 20) != 0)
        return false;
    if (load_be32(tb + 4) != item.next_seq) return false;
    size_t payload = packet.size() - ip_len - tcp_len;
    if (payload > item.gso_size || item.length + payload > 65535) return false;
    item.parts.push_back(packet.subspan(ip_len + tcp_len));
    item.length += payload;
    item.next_seq += static_cast<uint32_t>(payload);
    ++item.segments;
    uint8_t* flags = item.head.data() + kVnetHdrLen + ip_len + 13;
    if (tb[13] & kTcpPsh) *flags |= kTcpPsh;
    if (payload < item.gso_size || (tb[13] & kTcpPsh)) item.open = false;
    return true;
}

void Coalescer::add(std::span<const uint8_t> packet) {
    auto ip = parse_ip(packet);
    std::array<uint8_t, 36> flow{};
    bool tcp = false, candidate = false;
    size_t tcp_len = 0;
    if (ip && ip->proto == kProtoTcp && !ip->fragment && ip->total - ip->ip_len >= 20) {
        packet = packet.first(ip->total);
        const uint8_t* t = packet.data() + ip->ip_len;
        tcp_len = static_cast<size_t>(t[12] >> 4) * 4;
        tcp = tcp_len >= 20 && ip->ip_len + tcp_len <= packet.size();
        if (tcp) {
            size_t addr = ip->v6 ? 32 : 8;
            std::memcpy(flow.data(), packet.data() + (ip->v6 ? 8 : 12), addr);
            std::memcpy(flow.data() + addr, t, 4);
            uint8_t flags = t[13];
            // Only plain data segments join, and only with their checksums intact: a
            // joined segment's checksum is computed afresh by the kernel, which must
            // not turn a damaged packet into a good one. Authenticated packets cannot
            // have been damaged on their way.
            bool verify = checksums_ == Checksums::Verify;
            candidate = (flags & ~kTcpPsh) == kTcpAck && ip->ip_len + tcp_len < packet.size() &&
                        (ip->v6 || ip->ip_len == 20) &&
                        (!verify || ip->v6 || ipv4_header_checksum_ok(packet.first(20))) &&
                        (!verify || transport_checksum_ok(packet, ip->v6, kProtoTcp,
                                                          packet.subspan(ip->ip_len),
                                                          UdpZeroChecksum::NoChecksum));
        }
    }
    if (candidate) {
        for (size_t k = used_; k-- > 0;) {
            Item& it = items_[k];
            if (!it.open || it.v6 != ip->v6 || it.flow != flow) continue;
            if (try_join(it, packet, ip->ip_len, tcp_len)) return;
            it.open = false;
            break;
        }
    } else if (tcp) {
        // A packet of the flow that does not join ends its open segment: nothing may
        // overtake it.
        for (size_t k = 0; k < used_; ++k)
            if (items_[k].open && items_[k].flow == flow) items_[k].open = false;
    }
    if (used_ == items_.size()) items_.emplace_back();
    Item& it = items_[used_++];
    // A segment's first headers are copied, to be rewritten for the whole segment; any
    // other packet goes as it is.
    size_t own = candidate ? ip->ip_len + tcp_len : 0;
    it.head.assign(kVnetHdrLen, 0);
    it.head.insert(it.head.end(), packet.begin(), packet.begin() + static_cast<ptrdiff_t>(own));
    it.parts.clear();
    it.parts.push_back({});  // the head, set when the frame is asked for
    it.parts.push_back(packet.subspan(own));
    it.length = packet.size();
    it.segments = 1;
    it.tcp = candidate;
    it.open = candidate && !(packet[ip->ip_len + 13] & kTcpPsh);
    if (candidate) {
        it.flow = flow;
        it.v6 = ip->v6;
        it.ip_len = ip->ip_len;
        it.tcp_len = tcp_len;
        it.gso_size = packet.size() - ip->ip_len - tcp_len;
        it.next_seq =
            static_cast<uint32_t>(load_be32(packet.data() + ip->ip_len + 4) + it.gso_size);
    }
}

void Coalescer::finish(Item& it) {
    VnetHdr h;
    if (it.segments > 1) {
        std::span<uint8_t> p(it.head.data() + kVnetHdrLen, it.head.size() - kVnetHdrLen);
        if (it.v6) {
            store_be16(p.data() + 4, static_cast<uint16_t>(it.length - 40));
        } else {
            store_be16(p.data() + 2, static_cast<uint16_t>(it.length));
            fix_ipv4_header(p, it.ip_len);
        }
        // The kernel completes the checksum from the pseudo-header's sum left in place.
        uint8_t* csum = p.data() + it.ip_len + kTcpCsumAt;
        store_checksum(csum, checksum_fold(pseudo_header_sum(p.first(it.ip_len), it.v6, kProtoTcp,
                                                             it.length - it.ip_len)));
        h.flags = kNeedsCsum;
        h.gso_type = it.v6 ? kGsoTcpV6 : kGsoTcpV4;
        h.hdr_len = static_cast<uint16_t>(it.ip_len + it.tcp_len);
        h.gso_size = static_cast<uint16_t>(it.gso_size);
        h.csum_start = static_cast<uint16_t>(it.ip_len);
        h.csum_offset = kTcpCsumAt;
    }
    write_vnet_hdr(h, std::span<uint8_t, kVnetHdrLen>(it.head.data(), kVnetHdrLen));
    it.parts[0] = it.head;
    it.open = false;
    it.segments = 0;  // finished: a second call leaves it as it is
}

std::span<const std::span<const uint8_t>> Coalescer::frame_parts(size_t i) {
    Item& it = items_[i];
    if (it.segments != 0) finish(it);
    return it.parts;
}

std::span<const uint8_t> Coalescer::frame(size_t i) {
    Item& it = items_[i];
    it.whole.clear();
    for (const auto& part : frame_parts(i))
        it.whole.insert(it.whole.end(), part.begin(), part.end());
    return it.whole;
}

}  // namespace vq::wg::tun_offload
