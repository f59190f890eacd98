#include "wireguard/data_plane_inbound.h"

#include "net64/net64.h"
#include "wireguard/session_manager.h"

namespace vq::wg {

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

void WgInbound::handle(std::span<const uint8_t> datagram, const SockAddr& source,
                       const SharedUdpSocket& socket, bool punched, uint64_t& rx_counter) {
    (void)rx_counter;
    std::lock_guard g(sessions_->mu);
    PeerTable& table = sessions_->value;
    if (table.empty()) return;

    PeerSession* peer = nullptr;
    SessionOutput out;
    for (auto& [vid, p] : table) {
        out = p.wg->handle_incoming(source.sa(), datagram);
        if (out.kind != SessionOutput::Kind::Nothing) {
            peer = &p;
            break;
        }
    }
    if (!peer) return;

    Instant now = clock_->now();
    // Packets that waited for a handshake leave as soon as the peer answered it.
    struct FlushQueued {
        PeerSession& peer;
        const SockAddr& to;
        const SharedUdpSocket& socket;
        ~FlushQueued() {
            for (const auto& m : peer.wg->drain_queued()) {
                if (!m.empty() && m[0] == 4) ++peer.traffic.tx_data;
                (void)socket->send_to(m, vq::net64::wire(to));
            }
        }
    } flush{*peer, source, socket};
    auto heard = [&](bool delivered) {
        if (note(*log_, *peer, source, socket, punched, now)) {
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
            return;
        case SessionOutput::Kind::Done:
            heard(false);
            return;
        case SessionOutput::Kind::ToNetwork:
            // A cookie reply goes back at once and says nothing about the peer's path.
            if (out.bytes.empty() || out.bytes[0] != 3) heard(false);
            (void)socket->send_to(out.bytes, vq::net64::wire(source));
            return;
        case SessionOutput::Kind::ToTunnel:
            heard(true);
            // Delivery to the adapter (source and guest checks, the exit role) is the
            // inbound path's; until it exists decrypted packets end here.
            return;
        case SessionOutput::Kind::Nothing:
            return;
    }
}

}  // namespace vq::wg
