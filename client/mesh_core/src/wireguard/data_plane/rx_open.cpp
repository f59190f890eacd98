#include "wireguard/data_plane/rx_open.h"

#include <sodium.h>

#include <algorithm>

#include "wireguard/data_plane/outbound.h"

#include "wireguard/noise/crypto.h"
#include "wireguard/noise/messages.h"
#include "wireguard/wg_session.h"

namespace vq::wg {

void RxBatch::cut(size_t bytes, size_t segment_size) {
    datagrams.clear();
    size_t seg = std::max<size_t>(segment_size, 1);
    for (size_t off = 0; off < bytes; off += seg)
        datagrams.push_back(Datagram{off, std::min(seg, bytes - off)});
}

bool RxBatch::all_transport() const {
    for (const Datagram& d : datagrams)
        if (noise::classify(std::span<const uint8_t>(buf.data() + d.off, d.len)) !=
            noise::kTransportData)
            return false;
    return !datagrams.empty();
}

RxOpenPool::RxOpenPool(std::shared_ptr<DataPlaneState> state, std::shared_ptr<WgInbound> inbound,
                       std::shared_ptr<AdapterWriter> writer, size_t depth)
    : OrderedPool(depth),
      st_(std::move(state)),
      inbound_(std::move(inbound)),
      writer_(std::move(writer)) {}

void RxOpenPool::hand_over(RxBatch* batch) {
    stage(*batch);
    if (batch->opens.empty()) {
        give_back(batch);
        return;
    }
    OrderedPool::hand_over(batch);
}

void RxOpenPool::stage(RxBatch& b) {
    b.opens.clear();
    b.opened_datagram.clear();
    std::lock_guard g(st_->peers.mu);
    if (st_->peers.table.empty()) return;
    for (size_t i = 0; i < b.datagrams.size(); ++i) {
        std::span<uint8_t> d = b.datagram(i);
        std::optional<uint32_t> index = WgSession::receiver_index(d);
        if (!index) continue;
        PeerSession* peer = st_->peers.find_receiver(*index);
        if (!peer) continue;
        noise::DeferredOpen o;
        if (!peer->wg->begin_open(d, d.data() + noise::kTransportHeaderSize, o)) continue;
        b.opens.push_back(o);
        b.opened_datagram.push_back(i);
    }
}

void RxOpenPool::open(RxBatch& b) {
    for (noise::DeferredOpen& o : b.opens) noise::open_deferred(o);
}

void RxOpenPool::settle(RxBatch& b) {
    b.to_write.clear();
    std::optional<uint32_t> exit_vid = st_->vpn.exit_vid();
    {
        std::lock_guard g(st_->peers.mu);
        Instant now = st_->now();
        for (size_t k = 0; k < b.opens.size(); ++k) {
            const noise::DeferredOpen& o = b.opens[k];
            std::span<const uint8_t> d = b.datagram(b.opened_datagram[k]);
            // Looked up again: the table may have changed since the batch was staged.
            PeerSession* peer = st_->peers.find_receiver(o.receiver);
            if (!peer) continue;
            WgSession::View out =
                peer->wg->finish_open(o, d, {o.plain, o.sealed_len - noise::kTagLen});
            auto packet = inbound_->settle(*peer, out, d, b.source, st_->socket, false, rx_counter_,
                                           exit_vid, now);
            if (!packet.empty()) b.to_write.push_back(packet);
        }
    }
    for (noise::DeferredOpen& o : b.opens) sodium_memzero(o.key.data(), o.key.size());
    b.opens.clear();
    if (writer_) {
        writer_->push(b.to_write);
        return;
    }
    for (const auto& p : b.to_write) (void)st_->tun->write_packet(p);
}

}  // namespace vq::wg
