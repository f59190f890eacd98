#include "wireguard/data_plane/rx_open.h"

#include <sodium.h>

#include <algorithm>

#include "wireguard/data_plane/outbound.h"

#include "wireguard/noise/crypto.h"
#include "wireguard/noise/messages.h"
#include "wireguard/wg_session.h"

namespace vq::wg {

void RxBatch::clear() {
    used = 0;
    runs.clear();
    datagrams.clear();
}

std::span<uint8_t> RxBatch::room(size_t need) {
    if (buf.size() - used < need) return {};
    return {buf.data() + used, std::min(kReceive, buf.size() - used)};
}

void RxBatch::add_run(const SockAddr& source, size_t bytes, size_t segment_size) {
    size_t seg = std::max<size_t>(segment_size, 1);
    for (size_t off = 0; off < bytes; off += seg)
        datagrams.push_back(Datagram{used + off, std::min(seg, bytes - off), runs.size()});
    runs.push_back(Run{source, used, bytes, segment_size});
    used += bytes;
}

void RxBatch::drop_last_run() {
    if (runs.empty()) return;
    size_t r = runs.size() - 1;
    while (!datagrams.empty() && datagrams.back().run == r) datagrams.pop_back();
    used = runs[r].off;
    runs.pop_back();
}

bool RxBatch::all_transport(size_t r) const {
    std::span<const uint8_t> run = run_bytes(r);
    size_t seg = std::max<size_t>(runs[r].segment_size, 1);
    for (size_t off = 0; off < run.size(); off += seg)
        if (noise::classify(run.subspan(off, std::min(seg, run.size() - off))) !=
            noise::kTransportData)
            return false;
    return !run.empty();
}

RxOpenPool::RxOpenPool(std::shared_ptr<DataPlaneState> state, std::shared_ptr<WgInbound> inbound,
                       std::shared_ptr<AdapterWriter> writer,
                       std::shared_ptr<CryptoWorkers> workers, size_t depth)
    : OrderedLanes(
          std::move(workers), depth, [](RxBatch& b) { open(b); },
          [this](RxBatch& b, uint32_t lane) { settle(b, lane); }),
      st_(std::move(state)),
      inbound_(std::move(inbound)),
      writer_(std::move(writer)) {}

void RxOpenPool::hand_over(RxBatch* batch) {
    stage(*batch);
    if (batch->opens.empty()) {
        give_back(batch);
        return;
    }
    OrderedLanes::hand_over(batch);
}

void RxOpenPool::stage(RxBatch& b) {
    b.opens.clear();
    b.opened_datagram.clear();
    b.opened_vid.clear();
    b.lanes.clear();
    vq::MutexLock g(st_->peers.mu);
    if (st_->peers.table.empty()) return;
    noise::ReceiveTimeHold held;
    for (size_t i = 0; i < b.datagrams.size(); ++i) {
        std::span<uint8_t> d = b.datagram(i);
        std::optional<uint32_t> index = WgSession::receiver_index(d);
        if (!index) continue;
        PeerSession* peer = st_->peers.find_receiver(*index);
        if (!peer) continue;
        held.hold(peer->wg->tunnel());
        noise::DeferredOpen o;
        if (!peer->wg->begin_open(d, d.data() + noise::kTransportHeaderSize, o)) continue;
        b.opens.push_back(o);
        b.opened_datagram.push_back(i);
        b.opened_vid.push_back(peer->vid);
        if (std::find(b.lanes.begin(), b.lanes.end(), peer->vid) == b.lanes.end())
            b.lanes.push_back(peer->vid);
    }
}

void RxOpenPool::open(RxBatch& b) {
    for (noise::DeferredOpen& o : b.opens) noise::open_deferred(o);
}

void RxOpenPool::settle(RxBatch& b, std::optional<uint32_t> lane) {
    // This thread's own: the parts of one batch for different peers may settle at once.
    thread_local std::vector<std::span<const uint8_t>> to_write;
    to_write.clear();
    std::optional<uint32_t> exit_vid = st_->vpn.exit_vid();
    {
        vq::MutexLock g(st_->peers.mu);
        Instant now = st_->now();
        noise::ReceiveTimeHold held;
        for (size_t k = 0; k < b.opens.size(); ++k) {
            if (lane && b.opened_vid[k] != *lane) continue;
            const noise::DeferredOpen& o = b.opens[k];
            std::span<const uint8_t> d = b.datagram(b.opened_datagram[k]);
            // Looked up again: the table may have changed since the batch was staged.
            PeerSession* peer = st_->peers.find_receiver(o.receiver);
            if (!peer) continue;
            held.hold(peer->wg->tunnel());
            WgSession::View out =
                peer->wg->finish_open(o, d, {o.plain, o.sealed_len - noise::kTagLen});
            auto packet = inbound_->settle(*peer, out, d, b.source_of(b.opened_datagram[k]),
                                           st_->socket, false, rx_counter_, exit_vid, now);
            if (!packet.empty()) to_write.push_back(packet);
        }
    }
    inbound_->hand_to_nat();
    for (size_t k = 0; k < b.opens.size(); ++k)
        if (!lane || b.opened_vid[k] == *lane) sodium_memzero(b.opens[k].key.data(), 32);
    if (writer_)
        writer_->push(to_write);
    else
        write_to_adapter(*st_->tun, to_write);
}

}  // namespace vq::wg
