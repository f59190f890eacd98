#include "wireguard/data_plane/peers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <unordered_map>

#include "vq/common/overlay.h"
#include "wireguard/noise/messages.h"
#include "wireguard/wg_session.h"

namespace vq::wg {

PeerSession::PeerSession() = default;
PeerSession::PeerSession(PeerSession&&) noexcept = default;
PeerSession& PeerSession::operator=(PeerSession&&) noexcept = default;
PeerSession::~PeerSession() = default;

namespace {
// Outside text in a log line: printable, on one line, of bounded length.
std::string printable(std::string_view text) {
    std::string out = "\"";
    for (char c : text.substr(0, 80))
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    if (text.size() > 80) out += "...";
    return out + "\"";
}
}  // namespace

std::vector<PeerGroup> group_peer_routes(const std::vector<PeerConfig>& peers, uint32_t own_vid,
                                         std::vector<std::string>* skipped) {
    std::vector<PeerGroup> groups;
    // Where each key's group is, and which group holds each vid now: a group's vid is
    // the smallest of its entries, and no two groups ever hold the same one.
    std::unordered_map<Key32, size_t, vq::Key32Hash> group_of_key;
    std::unordered_map<uint32_t, size_t> group_of_vid;
    auto skip = [&](const PeerConfig& p, const std::string& why) {
        if (skipped)
            skipped->push_back("set_peers: peer vid " + std::to_string(p.virtual_id) + " " + why);
    };
    for (const auto& p : peers) {
        if (p.virtual_id == own_vid) {
            skip(p, "left out: it is this device's own virtual id");
            continue;
        }
        auto key = p.public_key();
        if (!key) {
            skip(p, "left out: its wg_public_key is not 64 hexadecimal digits");
            continue;
        }
        if (auto v = group_of_vid.find(p.virtual_id);
            v != group_of_vid.end() && groups[v->second].public_key != *key) {
            skip(p, "left out: an earlier peer of the list has this virtual id with another key");
            continue;
        }

        std::vector<SockAddr> endpoints;
        endpoints.reserve(p.endpoints.size());
        for (const auto& text : p.endpoints) {
            if (auto ep = SockAddr::parse(text))
                endpoints.push_back(*ep);
            else
                skip(p, "endpoint " + printable(text) + " left out: not an address and port");
        }
        PeerRoute route;
        route.source = p.source_ipv4();
        route.ipv4 = p.overlay_ipv4();
        route.ipv6 = vq::overlay_ipv6_bytes(p.virtual_id);

        auto [at, added] = group_of_key.emplace(*key, groups.size());
        if (added) {
            group_of_vid[p.virtual_id] = groups.size();
            PeerGroup g;
            g.endpoints = std::move(endpoints);
            g.routes.push_back(route);
            g.public_key = *key;
            g.vid = p.virtual_id;
            g.live = p.live;
            groups.push_back(std::move(g));
            continue;
        }
        PeerGroup* it = &groups[at->second];
        if (p.virtual_id < it->vid) {
            group_of_vid.erase(it->vid);
            group_of_vid[p.virtual_id] = at->second;
            it->vid = p.virtual_id;
        }
        for (const auto& ep : endpoints) {
            if (std::find(it->endpoints.begin(), it->endpoints.end(), ep) == it->endpoints.end())
                it->endpoints.push_back(ep);
        }
        it->routes.push_back(route);
        it->live = it->live || p.live;
    }
    return groups;
}

bool session_key_still_matches(uint32_t vid, const Key32& key,
                               const std::vector<PeerGroup>& groups) {
    for (const auto& g : groups) {
        if (g.vid == vid) return g.public_key == key;
    }
    return true;
}

bool is_private_addr(const SockAddr& addr) {
    if (addr.is_v4()) {
        uint32_t a = addr.v4_host();
        return (a >> 24) == 10 || (a >> 16) == 0xA9FE || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;
    }
    if (addr.is_v6()) {
        in6_addr a6 = addr.v6_addr();
        const uint8_t* b = a6.s6_addr;
        return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
    }
    return false;
}

std::string PeerPath::text() const {
    if (kind == PathKind::Direct) return "direct " + addr.to_string();
    return std::string(to_text(kind));
}

uint64_t whole_secs(Instant then, Instant now) {
    if (now <= then) return 0;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

void PeerSession::arm_resend(std::span<const uint8_t> packet, Instant now) {
    resend = PendingResend{std::vector<uint8_t>(packet.begin(), packet.end()), now + 1s, 2};
}

std::pair<bool, InboundEvent> PeerSession::note_inbound(const SockAddr& source,
                                                        const SharedUdpSocket& socket,
                                                        bool on_punched, Instant now) {
    bool stale = !last_rx || whole_secs(*last_rx, now) >= 20;
    bool replace = !confirmed_endpoint || !is_private_addr(*confirmed_endpoint) ||
                   is_private_addr(source) || stale;
    if (replace) {
        confirmed_endpoint = source;
        rebuild_streak = 0;
    }
    if (!(*confirmed_endpoint == source)) return {false, InboundEvent::None};

    if (on_punched) {
        if (punched && punched->socket == socket && punched->remote == source)
            return {true, InboundEvent::None};
        punched = PunchedSocket{source, socket};
        return {true, InboundEvent::Adopted};
    }
    if (!punched || punched->remote == source) return {true, InboundEvent::None};
    punched.reset();
    return {true, InboundEvent::Released};
}

bool PeerSession::relay_ok(Instant now) const {
    if (live) return true;
    return last_rx && whole_secs(*last_rx, now) < 60;
}

PeerLiveness liveness_of(const PeerSession& peer, Instant now) {
    PeerLiveness l;
    l.virtual_id = peer.vid;
    if (peer.last_rx) l.silent_secs = whole_secs(*peer.last_rx, now);
    if (!l.silent_secs) {
        l.state = LivenessState::Dropped;
    } else if (*l.silent_secs < 20) {
        l.state = LivenessState::Connected;
    } else if (peer.confirmed_endpoint || peer.via_relay) {
        l.state = LivenessState::Stale;
    } else {
        l.state = LivenessState::Dropped;
    }
    l.path = peer.confirmed_endpoint ? PathKind::Direct
             : peer.via_relay        ? PathKind::Relay
                                     : PathKind::None;
    if (peer.last_direct_rx) l.direct_silent_secs = whole_secs(*peer.last_direct_rx, now);
    if (peer.last_relay_rx) l.relay_silent_secs = whole_secs(*peer.last_relay_rx, now);
    l.traffic = peer.traffic;
    return l;
}

void count_sent(PeerSession& peer, std::span<const uint8_t> message) {
    if (message.empty()) return;
    if (message[0] == 1) ++peer.traffic.tx_hs_init;
    if (message[0] == 4 && message.size() > noise::kTransportOverhead) ++peer.traffic.tx_data;
}

}  // namespace vq::wg
