// The outbound path: "wg-tx" reads the adapter, finds the owning peer by its routes,
// encrypts, and sends on the peer's path.
#include <cstring>
#include <thread>

#include "net64/net64.h"
#include "wireguard/data_plane.h"
#include "wireguard/relay_frame.h"
#include "wireguard/session_manager.h"

namespace vq::wg {

namespace {

uint32_t read_be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

std::optional<Encapsulated> route_and_encapsulate(Locked<PeerTable>& sessions,
                                                  Locked<VpnState>& vpn_state, uint32_t my_ipv4,
                                                  std::span<const uint8_t> packet, Instant now) {
    std::optional<uint32_t> exit_vid;
    {
        std::lock_guard g(vpn_state.mu);
        exit_vid = vpn_state.value.consume_vid;
    }
    std::lock_guard g(sessions.mu);
    if (packet.size() < 20) return std::nullopt;
    PeerTable& table = sessions.value;

    std::optional<uint32_t> owner;
    uint8_t version = packet[0] >> 4;
    if (version == 4) {
        if (read_be32(packet.data() + 12) != my_ipv4) return std::nullopt;
        uint32_t dst = read_be32(packet.data() + 16);
        for (const auto& [vid, peer] : table) {
            for (const auto& r : peer.routes) {
                if (!r.source && r.ipv4 == dst) {
                    owner = vid;
                    break;
                }
            }
            if (owner) break;
        }
    } else if (version == 6 && packet.size() >= 40) {
        const uint8_t* dst = packet.data() + 24;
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
        return std::nullopt;
    }
    if (!owner) owner = exit_vid;
    if (!owner) return std::nullopt;
    auto it = table.find(*owner);
    if (it == table.end()) return std::nullopt;
    PeerSession& peer = it->second;

    SessionOutput out = peer.wg->encapsulate(packet);
    if (out.kind != SessionOutput::Kind::ToNetwork || out.bytes.empty()) return std::nullopt;
    if (out.bytes[0] == 1) ++peer.traffic.tx_hs_init;
    if (out.bytes[0] == 4) ++peer.traffic.tx_data;

    Encapsulated msg;
    msg.datagram = std::move(out.bytes);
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

void send_to_peer(UdpSocket& send_socket, const std::optional<RelayLink>& relay_link,
                  Locked<RelayForwarding>* forwarding, UdpSocket& main_socket,
                  const Key32& public_key, const std::optional<SockAddr>& endpoint,
                  std::span<const SockAddr> candidates, std::span<const uint8_t> datagram,
                  bool relay_ok) {
    if (endpoint) {
        (void)send_socket.send_to(datagram, vq::net64::wire(*endpoint));
        return;
    }
    for (const auto& c : candidates) (void)send_socket.send_to(datagram, vq::net64::wire(c));
    if (forwarding) {
        std::lock_guard g(forwarding->mu);
        if (forwarding->value.send_from_self(public_key, datagram, main_socket)) return;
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

void send_one(UdpSocket& main_socket, Locked<std::optional<RelayLink>>& relay_link,
              Locked<RelayForwarding>& relay_forwarding,
              Locked<std::optional<Instant>>& last_relay_send, const Encapsulated& msg,
              Instant now) {
    std::optional<RelayLink> link;
    if (!msg.endpoint) {
        std::lock_guard g(relay_link.mu);
        link = relay_link.value;
    }
    if (!msg.endpoint && link && msg.relay_ok) {
        std::lock_guard g(last_relay_send.mu);
        last_relay_send.value = now;
    }
    UdpSocket& send_socket = msg.punched_socket ? *msg.punched_socket : main_socket;
    send_to_peer(send_socket, link, &relay_forwarding, main_socket, msg.public_key, msg.endpoint,
                 msg.candidates, msg.datagram, msg.relay_ok);
}

Result<void> DataPlane::spawn_outbound() {
    auto body = [stop = stop, tun = tun, sessions = sessions, vpn_state = vpn_state,
                 my_ipv4 = my_ipv4, socket = socket, relay_link = relay_link,
                 relay_forwarding = relay_forwarding, last_relay_send = last_relay_send, log = log,
                 clock = clock]() {
        std::vector<uint8_t> buf(platform::kTunReadLimit);
        while (!stop->load(std::memory_order_relaxed)) {
            auto n = tun->try_read_packet_into(buf);
            if (!n) {
                (*log)("data_plane: tun read error: " + n.error().text);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            if (*n == 0) {
                tun->wait_readable(std::chrono::milliseconds(500));
                continue;
            }
            auto msg =
                route_and_encapsulate(*sessions, *vpn_state, my_ipv4,
                                      std::span<const uint8_t>(buf.data(), *n), clock->now());
            if (!msg) continue;
            send_one(*socket, *relay_link, *relay_forwarding, *last_relay_send, *msg, clock->now());
        }
    };
    return spawn_named("wg-tx", std::move(body), *log);
}

}  // namespace vq::wg
