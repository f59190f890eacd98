#include "wireguard/data_plane/wg_inbound.h"

#include <cstring>

#include "net64/net64.h"
#include "vq/common/ip_packet.h"
#include "vq/common/overlay.h"
#include "vq/mesh/utun.h"
#include "wireguard/guest_filter.h"
#include "wireguard/wg_session.h"

namespace vq::wg {

namespace {

// What this thread's current run has settled so far for the exit's NAT: the packets, the
// clients to note (inner source -> vid; each change of client once), and whether the NAT
// ran when the run first asked (unknown until a packet of the run is internet-bound).
// The run's hand-over writes them under one `exit` lock, and takes from the NAT the
// buffers it is done with: the next runs copy their packets into those.
struct NatRun {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<std::vector<uint8_t>> spares;
    std::vector<std::pair<Ipv6Bytes, uint32_t>> clients;
    std::optional<bool> nat_on;
};
NatRun& nat_run() {
    thread_local NatRun run;
    return run;
}

// The receive time the current run of this thread holds (set by handle_run while it
// holds `peers`; handle_locked is called from there only).
thread_local noise::ReceiveTimeHold* run_time = nullptr;

// Buffers a thread keeps at hand for the NAT's packets.
constexpr size_t kNatSpares = 256;

// The receive line is written for the first deliveries of a thread and then every 2000th.
constexpr uint64_t kRecvLogFirst = 5;
constexpr uint64_t kRecvLogEvery = 2000;

bool in_overlay_v6(std::span<const uint8_t, 16> a) {
    in6_addr addr;
    std::memcpy(addr.s6_addr, a.data(), 16);
    return vq::in_overlay_v6(addr);
}

bool has_guest_route(const PeerSession& peer) {
    for (const auto& r : peer.routes)
        if (r.source) return true;
    return false;
}

}  // namespace

std::span<uint8_t> inbound_scratch() {
    // Room for the packets of a whole coalesced receive (at most 64 KiB together) plus
    // the engine's need for one more; one per thread, so the packet path allocates
    // nothing per datagram.
    thread_local std::vector<uint8_t> buf(2 * 65536 + 4096);
    return buf;
}

void count_inbound(PeerTraffic& t, std::span<const uint8_t> datagram, bool delivered) {
    uint8_t type = datagram.empty() ? 0 : datagram[0];
    switch (type) {
        case 1:
            ++t.rx_hs_init;
            break;
        case 2:
            ++t.rx_hs_resp;
            break;
        case 4:
            if (delivered)
                ++t.rx_data;
            else
                ++t.rx_keepalive;
            break;
        default:
            ++t.rx_other;
    }
}

bool is_internet_bound(std::span<const uint8_t> packet) {
    vq::IpPacketView ip(packet);
    if (ip.v4()) return !vq::in_overlay_v4(ip.v4_destination());
    if (ip.v6()) return !in_overlay_v6(ip.v6_destination());
    return false;
}

bool source_belongs_to_peer(const PeerSession& peer, std::span<const uint8_t> packet,
                            bool internet_bound, bool exit_peer) {
    vq::IpPacketView ip(packet);
    if (ip.v4()) {
        uint32_t src = ip.v4_source();
        // The exit relays answers from the internet; those carry internet sources.
        if (exit_peer && !vq::in_overlay_v4(src)) return true;
        for (const auto& r : peer.routes) {
            if (r.ipv4 != src) continue;
            if (internet_bound || !r.source) return true;
        }
        return false;
    }
    if (ip.v6()) {
        auto src = ip.v6_source();
        if (exit_peer && !in_overlay_v6(src)) return true;
        for (const auto& r : peer.routes)
            if (std::memcmp(r.ipv6.data(), src.data(), 16) == 0) return true;
        return false;
    }
    return false;
}

std::string packet_source_text(std::span<const uint8_t> packet) {
    vq::IpPacketView ip(packet);
    if (ip.v4()) return vq::ipv4_text(ip.v4_source());
    if (ip.v6()) {
        in6_addr a{};
        std::memcpy(a.s6_addr, ip.v6_source().data(), 16);
        return vq::ipv6_text(a);
    }
    return "?";
}

bool admit_decrypted(PeerSession& peer, std::span<const uint8_t> packet, bool internet_bound,
                     bool exit_peer, const LogFn& log, Instant now) {
    bool guest = has_guest_route(peer);
    if (!source_belongs_to_peer(peer, packet, internet_bound, exit_peer)) {
        if (!peer.last_drop_log || whole_secs(*peer.last_drop_log, now) >= kDropLogSecs) {
            peer.last_drop_log = now;
            const char* reason = guest ? "다른 계정 피어: IPv6 ULA만 허용, §17.0a-계정경계"
                                       : "출발지 위장 또는 미지의 주소";
            log("data_plane: drop — vid " + std::to_string(peer.vid) + " 세션의 출발지 " +
                packet_source_text(packet) + "은 그 피어의 주소가 아님 (" + reason + ")");
        }
        return false;
    }
    if (!guest) return true;
    thread_local std::vector<uint32_t> guests;
    guests.clear();
    for (const auto& r : peer.routes)
        if (r.source) guests.push_back(*r.source);
    auto verdict = guest_filter::admits_inbound(packet, guests, internet_bound, now);
    if (verdict.admitted()) return true;
    if (verdict.has_line()) log(verdict.line);
    return false;
}

bool WgInbound::note(const LogFn& log, PeerSession& peer, const SockAddr& source,
                     const SharedUdpSocket& socket, bool punched, Instant now) {
    auto [on_path, event] = peer.note_inbound(source, socket, punched, now);
    if (event == InboundEvent::Adopted) {
        uint16_t local_port = 0;
        if (auto a = socket->local_addr()) local_port = a->port();
        log("data_plane: hard-nat punch vid " + std::to_string(peer.vid) +
            " adopted socket :" + std::to_string(local_port) + " for " + source.to_string());
    } else if (event == InboundEvent::Released) {
        log("data_plane: hard-nat punch vid " + std::to_string(peer.vid) +
            " released its punched socket — " + source.to_string() +
            " confirmed on the main socket");
    }
    return on_path;
}

WgInbound::WgInbound(std::shared_ptr<DataPlaneState> state)
    : st_(std::move(state)),
      identity_(noise::make_identity(st_->id.private_key)),
      limiter_(shared_rate_limiter::for_key(identity_.public_key, st_->clock)) {}

PeerSession* WgInbound::initiation_owner(std::span<const uint8_t> datagram, const sockaddr* src,
                                         const SockAddr& source, const SharedUdpSocket& socket,
                                         std::span<uint8_t> scratch) {
    limiter_->reset_count_if_due();
    auto checked = limiter_->screen_initiation(datagram, src, scratch);
    if (checked.kind == noise::TunnResult::Kind::WriteToNetwork) {
        // Under load: the cookie reply goes back before any Diffie-Hellman is spent.
        (void)socket->send_to(checked.packet, vq::net64::wire(source));
        return nullptr;
    }
    if (checked.kind != noise::TunnResult::Kind::Done) return nullptr;
    auto initiator = WgSession::initiator_of(identity_, datagram);
    if (!initiator) return nullptr;
    return st_->peers.find_key(*initiator);
}

void WgInbound::handle(std::span<const uint8_t> datagram, const SockAddr& source,
                       const SharedUdpSocket& socket, bool punched, uint64_t& rx_counter) {
    std::span<const uint8_t> one[1] = {datagram};
    handle_run(one, source, socket, punched, rx_counter);
}

void WgInbound::handle_run(std::span<const std::span<const uint8_t>> datagrams,
                           const SockAddr& source, const SharedUdpSocket& socket, bool punched,
                           uint64_t& rx_counter, AdapterWriter* writer) {
    // The adapter write runs the host's whole receive path for the packet; doing it after
    // the table lock is released keeps the sending thread from waiting on it. The packets
    // of a run are decrypted straight into the adapter writer's queue (its slots are
    // reserved first); what does not fit there waits in this thread's scratch buffer,
    // each packet in its own part of it, and is queued after them.
    thread_local std::vector<std::span<const uint8_t>> to_write;
    thread_local std::vector<uint32_t> lengths;
    to_write.clear();
    lengths.clear();
    size_t slots = writer && datagrams.size() > 1 ? writer->reserve(datagrams.size()) : 0;
    std::optional<uint32_t> exit_vid = st_->vpn.exit_vid();
    {
        vq::MutexLock g(st_->peers.mu);
        if (!st_->peers.table.empty()) {
            Instant now = st_->now();
            noise::ReceiveTimeHold held;
            run_time = &held;
            struct Unset {
                ~Unset() { run_time = nullptr; }
            } unset;
            std::span<uint8_t> scratch = inbound_scratch();
            for (const auto& d : datagrams) {
                // A data message that fits a slot leaves at most its plaintext there.
                bool in_slot = lengths.size() < slots && to_write.empty() &&
                               d.size() <= AdapterWriter::kSlotBytes &&
                               noise::classify(d) == noise::kTransportData;
                std::span<uint8_t> dst = in_slot ? writer->reserved_slot(lengths.size()) : scratch;
                auto packet =
                    handle_locked(d, source, socket, punched, rx_counter, exit_vid, dst, now);
                if (in_slot) {
                    lengths.push_back(static_cast<uint32_t>(packet.size()));
                    continue;
                }
                if (packet.empty()) continue;
                to_write.push_back(packet);
                size_t used = static_cast<size_t>(packet.data() + packet.size() - scratch.data());
                scratch = scratch.subspan(used);
            }
        }
    }
    if (slots) {
        lengths.resize(slots, 0);
        writer->commit(lengths);
    }
    hand_to_nat();
    if (writer) {
        if (!to_write.empty()) writer->push(to_write);
        return;
    }
    write_to_adapter(*st_->tun, to_write);
}

std::span<const uint8_t> WgInbound::handle_locked(std::span<const uint8_t> datagram,
                                                  const SockAddr& source,
                                                  const SharedUdpSocket& socket, bool punched,
                                                  uint64_t& rx_counter,
                                                  std::optional<uint32_t> exit_vid,
                                                  std::span<uint8_t> scratch, Instant now) {
    const sockaddr* src = source.empty() ? nullptr : source.sa();
    PeerSession* peer = nullptr;
    WgSession::View out;
    auto offer = [&](PeerSession& p) {
        if (run_time) run_time->hold(p.wg->tunnel());
        out = p.wg->handle_incoming_into(src, datagram, scratch);
        if (out.kind == SessionOutput::Kind::Nothing) return false;
        peer = &p;
        return true;
    };
    // A response, cookie reply or data message names its session by index, and only
    // that session can take it: it alone is asked. An initiation names its sender only
    // inside: it is opened once to find the session. Anything else is malformed, and no
    // session would take it.
    if (noise::classify(datagram) == noise::kHandshakeInitiation) {
        if (PeerSession* owner = initiation_owner(datagram, src, source, socket, scratch))
            offer(*owner);
    } else if (std::optional<uint32_t> index = WgSession::receiver_index(datagram)) {
        if (PeerSession* owner = st_->peers.find_receiver(*index)) offer(*owner);
    }
    if (!peer) return {};
    return settle(*peer, out, datagram, source, socket, punched, rx_counter, exit_vid, now);
}

std::span<const uint8_t> WgInbound::settle(PeerSession& peer_ref, const WgSession::View& out,
                                           std::span<const uint8_t> datagram,
                                           const SockAddr& source, const SharedUdpSocket& socket,
                                           bool punched, uint64_t& rx_counter,
                                           std::optional<uint32_t> exit_vid, Instant now) {
    if (out.kind == SessionOutput::Kind::Nothing) return {};
    PeerSession* peer = &peer_ref;
    // Packets that waited for a handshake leave as soon as the peer answered it.
    struct FlushQueued {
        PeerSession& peer;
        const SockAddr& to;
        const SharedUdpSocket& socket;
        ~FlushQueued() {
            if (peer.wg->tunnel().queued_count() == 0) return;
            for (const auto& m : peer.wg->drain_queued()) {
                count_sent(peer, m);
                (void)socket->send_to(m, vq::net64::wire(to));
            }
        }
    } flush{*peer, source, socket};
    auto heard = [&](bool delivered) {
        if (note(st_->log_line, *peer, source, socket, punched, now)) {
            count_inbound(peer->traffic, datagram, delivered);
            peer->last_rx = now;
            peer->last_direct_rx = now;
        } else {
            ++peer->traffic.rx_off_path;
        }
    };
    switch (out.kind) {
        case SessionOutput::Kind::CookieAccepted:
            ++peer->traffic.rx_cookie;
            return {};
        case SessionOutput::Kind::Done:
            heard(false);
            return {};
        case SessionOutput::Kind::ToNetwork:
            // A cookie reply goes back at once and says nothing about the peer's path.
            if (out.bytes.empty() || out.bytes[0] != 3) heard(false);
            // After a completed handshake the first waiting packet rides on the answer.
            count_sent(*peer, out.bytes);
            (void)socket->send_to(out.bytes, vq::net64::wire(source));
            return {};
        case SessionOutput::Kind::ToTunnel:
            heard(true);
            if (deliver(*peer, exit_vid && *exit_vid == peer->vid, out.bytes, source, rx_counter,
                        now))
                return out.bytes;
            return {};
        case SessionOutput::Kind::Nothing:
            return {};
    }
    return {};
}

void WgInbound::hand_to_nat() {
    NatRun& run = nat_run();
    run.nat_on.reset();
    if (run.packets.empty()) return;
    vq::MutexLock g(st_->exit.mu);
    if (st_->exit.usernat) {
        for (const auto& [key, vid] : run.clients) st_->exit.clients[key] = vid;
        st_->exit.usernat->inject_all(run.packets);
        st_->exit.usernat->take_spares(run.spares, kNatSpares);
    }
    // Without the NAT, the exit role ended during the run: as if it had ended before.
    run.packets.clear();
    run.clients.clear();
}

bool WgInbound::deliver(PeerSession& peer, bool exit_peer, std::span<const uint8_t> packet,
                        const SockAddr& source, uint64_t& rx_counter, Instant now) {
    // The exit probe's answer comes back through the exit peer: any packet from the
    // resolver it asked.
    vq::IpPacketView ip(packet);
    if (ip.v4() && ip.v4_source() == st_->settings.exit_probe_target) {
        std::optional<std::promise<void>> waiter;
        {
            vq::MutexLock g(st_->exit.mu);
            waiter.swap(st_->exit.probe_waiter);
        }
        // Taken out under the lock, so this is its one and only answer; a probe that gave
        // up dropped only its future, which set_value does not mind.
        if (waiter) waiter->set_value();
    }

    bool internet_bound = is_internet_bound(packet);

    if (!admit_decrypted(peer, packet, internet_bound, exit_peer, st_->log_line, now)) return false;

    bool to_nat = false;
    if (internet_bound) {
        // Whether the NAT runs is asked once per run; the run's hand-over finds out
        // whether it still does.
        NatRun& run = nat_run();
        if (!run.nat_on) {
            vq::MutexLock g(st_->exit.mu);
            run.nat_on = st_->exit.usernat != nullptr;
        }
        if (*run.nat_on) {
            Ipv6Bytes key{};
            bool keyed = false;
            if (ip.v4()) {
                key[10] = key[11] = 0xff;
                vq::store_be32(key.data() + 12, ip.v4_source());
                keyed = true;
            } else if (ip.v6()) {
                std::memcpy(key.data(), ip.v6_source().data(), 16);
                keyed = true;
            }
            if (keyed && (run.clients.empty() || run.clients.back() != std::pair(key, peer.vid)))
                run.clients.emplace_back(key, peer.vid);
            if (run.spares.empty()) {
                run.packets.emplace_back(packet.begin(), packet.end());
            } else {
                run.packets.push_back(std::move(run.spares.back()));
                run.spares.pop_back();
                run.packets.back().assign(packet.begin(), packet.end());
            }
            to_nat = true;
        }
    }

    ++rx_counter;
    if (rx_counter <= kRecvLogFirst || rx_counter % kRecvLogEvery == 0) {
        st_->log("data_plane: recv #" + std::to_string(rx_counter) + " from vid " +
                 std::to_string(peer.vid) + " (" + std::to_string(packet.size()) + " B, " +
                 (internet_bound ? "internet-bound→NAT" : "overlay/local→TUN") + ") src " +
                 source.to_string());
    }

    return !to_nat;
}

}  // namespace vq::wg
