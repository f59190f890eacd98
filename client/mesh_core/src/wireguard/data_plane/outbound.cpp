#include "wireguard/data_plane/outbound.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "net64/net64.h"
#include "vq/common/ip_packet.h"
#include "vq/common/process.h"
#include "wireguard/platform/tun_offload.h"
#include "wireguard/relay/relay_frame.h"
#include "wireguard/udp_batch.h"
#include "wireguard/wg_session.h"

namespace vq::wg {

namespace {

// The peer that owns a packet from the adapter, with the table locked: by destination
// among the routes, else the exit peer in use. IPv4 packets must come from this
// device's own overlay address.
PeerSession* owner_of(PeersGroup& peers, std::optional<uint32_t> exit_vid, uint32_t my_ipv4,
                      std::span<const uint8_t> packet) VQ_REQUIRES(peers.mu) {
    vq::IpPacketView ip(packet);
    PeerSession* owner = nullptr;
    if (ip.v4()) {
        if (ip.v4_source() != my_ipv4) return nullptr;
        owner = peers.find_route_v4(ip.v4_destination());
    } else if (ip.v6()) {
        Ipv6Bytes dst;
        std::memcpy(dst.data(), ip.v6_destination().data(), dst.size());
        owner = peers.find_route_v6(dst);
    } else {
        return nullptr;
    }
    if (owner || !exit_vid) return owner;
    auto it = peers.table.find(*exit_vid);
    return it == peers.table.end() ? nullptr : &it->second;
}

// The adapter's packets go to the peer of their destination, else to the exit in use.
class AdapterPeerOf final : public PeerOf {
  public:
    AdapterPeerOf(std::optional<uint32_t> exit_vid, uint32_t my_ipv4)
        : exit_vid_(exit_vid), my_ipv4_(my_ipv4) {}
    PeerSession* find(PeersGroup& peers, size_t, std::span<const uint8_t> packet)
        VQ_REQUIRES(peers.mu) override {
        return owner_of(peers, exit_vid_, my_ipv4_, packet);
    }

  private:
    std::optional<uint32_t> exit_vid_;
    uint32_t my_ipv4_;
};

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
    vq::MutexLock g(st.peers.mu);
    PeerSession* peer = owner_of(st.peers, exit_vid, st.id.my_ipv4, packet);
    if (!peer) return std::nullopt;
    SessionOutput out = peer->wg->encapsulate(packet);
    if (out.kind != SessionOutput::Kind::ToNetwork || out.bytes.empty()) return std::nullopt;
    count_sent(*peer, out.bytes);
    return path_of(*peer, out.bytes, now);
}

void TxBatch::encapsulate(DataPlaneState& st, Instant now) {
    stage(st, now);
    seal();
}

void TxBatch::note_lane(uint32_t vid) {
    if (std::find(lanes.begin(), lanes.end(), vid) == lanes.end()) lanes.push_back(vid);
}

void TxBatch::stage(DataPlaneState& st, Instant now) {
    AdapterPeerOf peer_of(st.vpn.exit_vid(), st.id.my_ipv4);
    stage(st, now, peer_of);
}

void TxBatch::stage(DataPlaneState& st, Instant now, PeerOf& peer_of) {
    lanes.clear();
    direct.clear();
    direct_vid.clear();
    unconfirmed.clear();
    unconfirmed_peers.clear();
    other.clear();
    other_at.clear();
    made.clear();
    seals.clear();
    vq::MutexLock g(st.peers.mu);
    for (size_t i = 0; i < count; ++i) {
        std::span<const uint8_t> packet = this->packet(i);
        PeerSession* peer = peer_of.find(st.peers, i, packet);
        staged[i] = Staged{};
        if (!peer) continue;
        staged[i].vid = peer->vid;
        const size_t off = at[i].off;
        // The header and counter now, under the lock; the encryption afterwards.
        noise::Tunnel& tunnel = peer->wg->tunnel();
        tunnel.defer_seals(&seals, now);
        WgSession::View v = peer->wg->seal_in_place(
            std::span<uint8_t>(out.data() + off, at[i].len + 32), at[i].len);
        tunnel.defer_seals(nullptr);
        if (v.kind != SessionOutput::Kind::ToNetwork) {
            // No keys to send with: the session keeps the packet and asks for a handshake.
            SessionOutput o = peer->wg->encapsulate(packet);
            if (o.kind != SessionOutput::Kind::ToNetwork || o.bytes.empty()) continue;
            staged[i].bytes = o.bytes.size();
            count_sent(*peer, o.bytes);
            made.push_back(path_of(*peer, o.bytes, now));
            note_lane(peer->vid);
            continue;
        }
        staged[i].bytes = v.bytes.size();
        count_sent(*peer, v.bytes);
        note_lane(peer->vid);
        bool plain_direct = peer->confirmed_endpoint &&
                            !(peer->punched && peer->punched->remote == *peer->confirmed_endpoint);
        if (plain_direct) {
            direct.push_back(Direct{off, v.bytes.size(), *peer->confirmed_endpoint});
            direct_vid.push_back(peer->vid);
        } else if (!peer->confirmed_endpoint) {
            size_t index = 0;
            while (index < unconfirmed_peers.size() && unconfirmed_peers[index].vid != peer->vid)
                ++index;
            if (index == unconfirmed_peers.size())
                unconfirmed_peers.push_back(
                    PeerPaths{peer->vid, peer->public_key, peer->endpoints, peer->relay_ok(now)});
            unconfirmed.push_back(Unconfirmed{off, v.bytes.size(), index});
        } else {
            other.push_back(path_of(*peer, {}, now));
            other_at.emplace_back(off, v.bytes.size());
        }
    }
}

void TxBatch::seal() {
    for (const noise::DeferredSeal& d : seals) noise::seal_deferred(d);
    for (noise::DeferredSeal& d : seals) sodium_memzero(d.key.data(), d.key.size());
    seals.clear();
    for (size_t i = 0; i < other.size(); ++i)
        other[i].datagram.assign(
            out.begin() + static_cast<ptrdiff_t>(other_at[i].first),
            out.begin() + static_cast<ptrdiff_t>(other_at[i].first + other_at[i].second));
}

std::optional<size_t> crypto_threads_from(const char* setting, unsigned cores) {
    size_t n = kDefaultCryptoThreads;
    std::string_view v = setting ? vq::trim_ws(setting) : std::string_view();
    if (!v.empty()) {
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    }
    // The reader, the receive side and the kernel's own work keep a core each.
    size_t most = cores > 2 ? std::min<size_t>(kMaxCryptoThreads, cores - 2) : 0;
    return std::min(n, most);
}

void TxBatch::send(DataPlaneState& st, Instant now) {
    send_part(st, now, std::nullopt);
}

void TxBatch::send(DataPlaneState& st, Instant now, uint32_t vid) {
    // A batch of one peer (nearly always) is sent whole.
    send_part(st, now, lanes.size() == 1 ? std::nullopt : std::optional<uint32_t>(vid));
}

void TxBatch::send_part(DataPlaneState& st, Instant now, std::optional<uint32_t> vid) {
    // Runs of equal-sized datagrams to one endpoint leave in one segmented send; they
    // lie back to back in `out`. The last of a run may be shorter.
    std::span<const Direct> to_send = direct;
    thread_local std::vector<Direct> picked;
    if (vid) {
        picked.clear();
        for (size_t i = 0; i < direct.size(); ++i)
            if (direct_vid[i] == *vid) picked.push_back(direct[i]);
        to_send = picked;
    }
    st.socket->with_fd([&](int fd) { udp_batch::send_runs(fd, st.id.gso, out, to_send); });
    for (const Encapsulated& msg : other)
        if (!vid || msg.vid == *vid) send_one(st, msg, now);
    for (const Encapsulated& msg : made)
        if (!vid || msg.vid == *vid) send_one(st, msg, now);
    if (!unconfirmed.empty()) send_unconfirmed(st, now, vid);
}

void TxBatch::send_unconfirmed(DataPlaneState& st, Instant now, std::optional<uint32_t> vid) {
    // The relay send frames, back to back, and the send list: this thread's own, since
    // the parts of one batch for different peers may be sent at once.
    thread_local std::vector<uint8_t> framed;
    thread_local std::vector<Direct> runs;
    auto ours = [&](const Unconfirmed& u) { return !vid || unconfirmed_peers[u.peer].vid == *vid; };
    // Each candidate endpoint gets the batch's datagrams of its peer in order: grouped by
    // endpoint they lie back to back and leave in runs.
    runs.clear();
    for (size_t p = 0; p < unconfirmed_peers.size(); ++p) {
        if (vid && unconfirmed_peers[p].vid != *vid) continue;
        for (const SockAddr& c : unconfirmed_peers[p].candidates) {
            for (const Unconfirmed& u : unconfirmed)
                if (u.peer == p) runs.push_back(Direct{u.off, u.len, c});
        }
    }
    st.socket->with_fd([&](int fd) { udp_batch::send_runs(fd, st.id.gso, out, runs); });

    // Then this device's own relay table, or the relay link with the frames in runs.
    if (framed.size() < kMax * (kSlot + 64 + relay::kMinKeyedFrame))
        framed.resize(kMax * (kSlot + 64 + relay::kMinKeyedFrame));
    size_t framed_len = 0;
    runs.clear();
    {
        vq::MutexLock g(st.relay.mu);
        const std::optional<RelayLink>& link = st.relay.held_link();
        for (const Unconfirmed& u : unconfirmed) {
            if (!ours(u)) continue;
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
        vq::MutexLock g(relay->mu);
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
        vq::MutexLock g(st.relay.mu);
        link = st.relay.link;
        if (link && msg.relay_ok) st.relay.last_send = now;
    }
    UdpSocket& main_socket = *st.socket;
    UdpSocket& send_socket = msg.punched_socket ? *msg.punched_socket : main_socket;
    send_to_peer(send_socket, link, &st.relay, main_socket, msg.public_key, msg.endpoint,
                 msg.candidates, msg.datagram, msg.relay_ok);
}

namespace {

// Where staged batches go: to the pipeline, or sealed and sent here.
struct BatchSink {
    DataPlaneState& st;
    TxPipeline* pipeline;
    TxBatch* batch;
    LoadGauge load;

    // Hands the batch on and gets an empty one; false once the pipeline is closed.
    bool flush() {
        if (batch->count == 0) return true;
        batch->stage(st, st.now());
        if (batch->lanes.empty()) {
            // Nothing in it had a peer to go to.
            batch->reset();
            return true;
        }
        // A thread with time to spare seals and sends its batches itself, as long as
        // nothing is in flight (the order holds then); the workers take over once it is
        // nearly always busy.
        if (!pipeline || (pipeline->idle() && !pipeline->takes_all() &&
                          !load.saturated(LoadGauge::Clock::now()))) {
            batch->seal();
            batch->send(st, st.now());
            batch->reset();
            return true;
        }
        pipeline->hand_over(batch);
        batch = pipeline->take();
        if (!batch) return false;
        batch->reset();
        return true;
    }

    // After a round of reads: the batch leaves, then a pause after a read error; with
    // nothing read, a wait for the adapter. False once the pipeline is closed.
    bool after_reads(bool read_any, bool failed) {
        if (read_any && !flush()) return false;
        if (failed) {
            st.stop.wait_for(std::chrono::milliseconds(50));
        } else if (!read_any) {
            if (pipeline)
                while (pipeline->help()) {
                }
            st.tun->wait_readable(std::chrono::milliseconds(500));
        }
        return true;
    }
};

// With offloads on, one read may bring a large segment: its packets fill the batch's
// slots, and a full batch leaves before the rest of them is cut.
void run_outbound_frames(BatchSink& sink) {
    DataPlaneState& st = sink.st;
    std::vector<uint8_t> frame(tun_offload::kMaxFrame);
    tun_offload::SegmentSplitter splitter;
    while (!st.stop.raised()) {
        bool failed = false;
        bool read_any = false;
        while (sink.batch->count < TxBatch::kMax) {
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
                if (sink.batch->count == TxBatch::kMax && !sink.flush()) return;
                TxBatch& b = *sink.batch;
                b.place(splitter.next(b.next_slot()));
            }
        }
        if (!sink.after_reads(read_any, failed)) return;
    }
}

void run_outbound_packets(BatchSink& sink) {
    DataPlaneState& st = sink.st;
    while (!st.stop.raised()) {
        TxBatch& batch = *sink.batch;
        batch.reset();
        bool failed = false;
        while (batch.count < TxBatch::kMax) {
            auto n = st.tun->try_read_packet_into(batch.next_slot());
            if (!n) {
                st.log("data_plane: tun read error: " + n.error().text);
                failed = true;
                break;
            }
            if (*n == 0) break;
            batch.place(*n);
        }
        if (!sink.after_reads(batch.count != 0, failed)) return;
    }
}

}  // namespace

void run_outbound(DataPlaneState& st, TxPipeline* pipeline) {
    // Packets are taken from the adapter in batches (as many as wait, up to the batch
    // size), staged under one table lock, then sealed and sent in segmented runs.
    std::unique_ptr<TxBatch> own;
    TxBatch* first = nullptr;
    if (pipeline) {
        first = pipeline->take();
        if (!first) return;
    } else {
        own = std::make_unique<TxBatch>();
        first = own.get();
    }
    first->reset();
    BatchSink sink{st, pipeline, first, {}};
    if (st.tun->offloads())
        run_outbound_frames(sink);
    else
        run_outbound_packets(sink);
}

}  // namespace vq::wg
