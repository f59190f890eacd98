#include "wireguard/data_plane/outbound.h"

#include <cstring>

#include "net64/net64.h"
#include "vq/common/ip_packet.h"
#include "wireguard/platform/tun_offload.h"
#include "wireguard/relay/relay_frame.h"
#include "wireguard/udp_batch.h"
#include "wireguard/wg_session.h"

namespace vq::wg {

namespace {

// The peer that owns a packet from the adapter, with the table locked: by destination
// among the routes, else the exit peer in use. IPv4 packets must come from this
// device's own overlay address.
PeerSession* owner_of(PeerTable& table, std::optional<uint32_t> exit_vid, uint32_t my_ipv4,
                      std::span<const uint8_t> packet) {
    vq::IpPacketView ip(packet);
    std::optional<uint32_t> owner;
    if (ip.v4()) {
        if (ip.v4_source() != my_ipv4) return nullptr;
        uint32_t dst = ip.v4_destination();
        for (const auto& [vid, peer] : table) {
            for (const auto& r : peer.routes) {
                if (!r.source && r.ipv4 == dst) {
                    owner = vid;
                    break;
                }
            }
            if (owner) break;
        }
    } else if (ip.v6()) {
        const uint8_t* dst = ip.v6_destination().data();
        for (const auto& [vid, peer] : table) {
            for (const auto& r : peer.routes) {
                if (std::memcmp(r.ipv6.data(), dst, 16) == 0) {
                    owner = vid;
                    break;
                }
            }
            if (owner) break;
        }
    } else {
        return nullptr;
    }
    if (!owner) owner = exit_vid;
    if (!owner) return nullptr;
    auto it = table.find(*owner);
    return it == table.end() ? nullptr : &it->second;
}

Encapsulated path_of(const PeerSession& peer, std::span<const uint8_t> datagram, Instant now) {
    Encapsulated msg;
    msg.datagram.assign(datagram.begin(), datagram.end());
    msg.endpoint = peer.confirmed_endpoint;
    // Candidates matter only without a confirmed endpoint; skipping the copy keeps the
    // common case free of a per-packet allocation.
    if (!msg.endpoint) msg.candidates = peer.endpoints;
    msg.public_key = peer.public_key;
    if (peer.punched && peer.confirmed_endpoint && peer.punched->remote == *peer.confirmed_endpoint)
        msg.punched_socket = peer.punched->socket;
    msg.vid = peer.vid;
    msg.relay_ok = peer.relay_ok(now);
    return msg;
}

}  // namespace

std::optional<Encapsulated> route_and_encapsulate(DataPlaneState& st,
                                                  std::span<const uint8_t> packet, Instant now) {
    std::optional<uint32_t> exit_vid = st.vpn.exit_vid();
    std::lock_guard g(st.peers.mu);
    PeerSession* peer = owner_of(st.peers.table, exit_vid, st.id.my_ipv4, packet);
    if (!peer) return std::nullopt;
    SessionOutput out = peer->wg->encapsulate(packet);
    if (out.kind != SessionOutput::Kind::ToNetwork || out.bytes.empty()) return std::nullopt;
    count_sent(*peer, out.bytes);
    return path_of(*peer, out.bytes, now);
}

void TxBatch::encapsulate(DataPlaneState& st, Instant now) {
    direct.clear();
    unconfirmed.clear();
    unconfirmed_peers.clear();
    other.clear();
    std::optional<uint32_t> exit_vid = st.vpn.exit_vid();
    size_t off = 0;
    std::lock_guard g(st.peers.mu);
    for (size_t i = 0; i < count; ++i) {
        std::span<const uint8_t> packet(in.data() + i * kSlot, in_len[i]);
        PeerSession* peer = owner_of(st.peers.table, exit_vid, st.id.my_ipv4, packet);
        if (!peer) continue;
        std::span<uint8_t> dst(out.data() + off, out.size() - off);
        WgSession::View v = peer->wg->encapsulate_into(packet, dst);
        if (v.kind != SessionOutput::Kind::ToNetwork || v.bytes.empty()) continue;
        count_sent(*peer, v.bytes);
        bool plain_direct = peer->confirmed_endpoint &&
                            !(peer->punched && peer->punched->remote == *peer->confirmed_endpoint);
        if (plain_direct) {
            direct.push_back(Direct{off, v.bytes.size(), *peer->confirmed_endpoint});
            off += v.bytes.size();
        } else if (!peer->confirmed_endpoint) {
            size_t index = 0;
            while (index < unconfirmed_peers.size() && unconfirmed_peers[index].vid != peer->vid)
                ++index;
            if (index == unconfirmed_peers.size())
                unconfirmed_peers.push_back(
                    PeerPaths{peer->vid, peer->public_key, peer->endpoints, peer->relay_ok(now)});
            unconfirmed.push_back(Unconfirmed{off, v.bytes.size(), index});
            off += v.bytes.size();
        } else {
            other.push_back(path_of(*peer, v.bytes, now));
        }
    }
}

void TxBatch::send(DataPlaneState& st, Instant now) {
    // Runs of equal-sized datagrams to one endpoint leave in one segmented send; they
    // lie back to back in `out`. The last of a run may be shorter.
    st.socket->with_fd([&](int fd) { udp_batch::send_runs(fd, st.id.gso, out, direct); });
    for (const Encapsulated& msg : other) send_one(st, msg, now);
    if (!unconfirmed.empty()) send_unconfirmed(st, now);
}

void TxBatch::send_unconfirmed(DataPlaneState& st, Instant now) {
    // Each candidate endpoint gets the batch's datagrams of its peer in order: grouped by
    // endpoint they lie back to back and leave in runs.
    runs.clear();
    for (size_t p = 0; p < unconfirmed_peers.size(); ++p) {
        for (const SockAddr& c : unconfirmed_peers[p].candidates) {
            for (const Unconfirmed& u : unconfirmed)
                if (u.peer == p) runs.push_back(Direct{u.off, u.len, c});
        }
    }
    st.socket->with_fd([&](int fd) { udp_batch::send_runs(fd, st.id.gso, out, runs); });

    // Then this device's own relay table, or the relay link with the frames in runs.
    size_t framed_len = 0;
    runs.clear();
    {
        std::lock_guard g(st.relay.mu);
        const std::optional<RelayLink>& link = st.relay.link;
        for (const Unconfirmed& u : unconfirmed) {
            const PeerPaths& peer = unconfirmed_peers[u.peer];
            std::span<const uint8_t> datagram(out.data() + u.off, u.len);
            if (link && peer.relay_ok) st.relay.last_send = now;
            if (st.relay.forwarding.send_from_self(peer.public_key, datagram, *st.socket)) continue;
            if (!link || !peer.relay_ok) continue;
            std::span<uint8_t> dst(framed.data() + framed_len, framed.size() - framed_len);
            size_t n = relay::write_frame(dst, relay::kSend, relay::Key(peer.public_key), datagram);
            if (link->kind == RelayLink::Kind::Tcp443) {
                if (link->tcp) link->tcp->send(dst.first(n));
                continue;
            }
            runs.push_back(Direct{framed_len, n, link->udp});
            framed_len += n;
        }
    }
    st.socket->with_fd([&](int fd) { udp_batch::send_runs(fd, st.id.gso, framed, runs); });
}

void send_to_peer(UdpSocket& send_socket, const std::optional<RelayLink>& relay_link,
                  RelayGroup* relay, UdpSocket& main_socket, const Key32& public_key,
                  const std::optional<SockAddr>& endpoint, std::span<const SockAddr> candidates,
                  std::span<const uint8_t> datagram, bool relay_ok) {
    if (endpoint) {
        (void)send_socket.send_to(datagram, vq::net64::wire(*endpoint));
        return;
    }
    for (const auto& c : candidates) (void)send_socket.send_to(datagram, vq::net64::wire(c));
    if (relay) {
        std::lock_guard g(relay->mu);
        if (relay->forwarding.send_from_self(public_key, datagram, main_socket)) return;
    }
    if (relay_link && relay_ok) {
        std::vector<uint8_t> frame = relay::send_frame(relay::Key(public_key), datagram);
        if (relay_link->kind == RelayLink::Kind::Tcp443) {
            if (relay_link->tcp) relay_link->tcp->send(frame);
        } else {
            (void)send_socket.send_to(frame, vq::net64::wire(relay_link->udp));
        }
    }
}

void send_one(DataPlaneState& st, const Encapsulated& msg, Instant now) {
    std::optional<RelayLink> link;
    if (!msg.endpoint) {
        std::lock_guard g(st.relay.mu);
        link = st.relay.link;
        if (link && msg.relay_ok) st.relay.last_send = now;
    }
    UdpSocket& main_socket = *st.socket;
    UdpSocket& send_socket = msg.punched_socket ? *msg.punched_socket : main_socket;
    send_to_peer(send_socket, link, &st.relay, main_socket, msg.public_key, msg.endpoint,
                 msg.candidates, msg.datagram, msg.relay_ok);
}

namespace {

// With offloads on, one read may bring a large segment: its packets fill the batch's
// slots, and a full batch leaves before the rest of them is cut.
void run_outbound_frames(DataPlaneState& st, TxBatch& batch) {
    std::vector<uint8_t> frame(tun_offload::kMaxFrame);
    tun_offload::SegmentSplitter splitter;
    auto flush = [&] {
        if (batch.count == 0) return;
        batch.encapsulate(st, st.now());
        batch.send(st, st.now());
        batch.count = 0;
    };
    while (!st.stop.raised()) {
        batch.count = 0;
        bool failed = false;
        bool read_any = false;
        while (batch.count < TxBatch::kMax) {
            auto n = st.tun->try_read_frame(frame);
            if (!n) {
                st.log("data_plane: tun read error: " + n.error().text);
                failed = true;
                break;
            }
            if (*n == 0) break;
            read_any = true;
            // A frame whose header and packet disagree is dropped, as a bad packet is.
            if (!splitter.start(std::span<const uint8_t>(frame).first(*n), TxBatch::kSlot))
                continue;
            while (!splitter.done()) {
                if (batch.count == TxBatch::kMax) flush();
                batch.in_len[batch.count] = splitter.next(batch.slot(batch.count));
                ++batch.count;
            }
        }
        if (!read_any) {
            if (failed)
                st.stop.wait_for(std::chrono::milliseconds(50));
            else
                st.tun->wait_readable(std::chrono::milliseconds(500));
            continue;
        }
        flush();
        if (failed) st.stop.wait_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

void run_outbound(DataPlaneState& st) {
    // Packets are taken from the adapter in batches (as many as wait, up to the batch
    // size), encrypted under one table lock and sent in segmented runs.
    TxBatch batch;
    if (st.tun->offloads()) return run_outbound_frames(st, batch);
    while (!st.stop.raised()) {
        batch.count = 0;
        bool failed = false;
        while (batch.count < TxBatch::kMax) {
            auto n = st.tun->try_read_packet_into(batch.slot(batch.count));
            if (!n) {
                st.log("data_plane: tun read error: " + n.error().text);
                failed = true;
                break;
            }
            if (*n == 0) break;
            batch.in_len[batch.count++] = *n;
        }
        if (batch.count == 0) {
            if (failed)
                st.stop.wait_for(std::chrono::milliseconds(50));
            else
                st.tun->wait_readable(std::chrono::milliseconds(500));
            continue;
        }
        batch.encapsulate(st, st.now());
        batch.send(st, st.now());
        if (failed) st.stop.wait_for(std::chrono::milliseconds(50));
    }
}

}  // namespace vq::wg
