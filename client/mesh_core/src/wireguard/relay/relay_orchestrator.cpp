#include "wireguard/relay/relay_orchestrator.h"

#include <algorithm>

namespace vq::wg {

namespace {

using vq::net::SockAddr;

bool contains(const std::vector<uint64_t>& ids, uint64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The port text after the last colon: an optional "+", then one or more digits.
std::optional<uint16_t> port_text(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(v);
}

}  // namespace

std::optional<Tcp443Target> usable_tcp443(const RelayCandidate& c) {
    if (c.transport_mode != 1 || c.cert_fp.empty()) return std::nullopt;
    size_t colon = c.address.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    auto port = port_text(std::string_view(c.address).substr(colon + 1));
    if (!port) return std::nullopt;
    return Tcp443Target{c.address.substr(0, colon), *port};
}

std::optional<SockAddr> usable_udp(const RelayCandidate& c) {
    if (c.transport_mode != 0) return std::nullopt;
    return SockAddr::parse(c.address);
}

RelayDecision drive_relay(RelayFallback& fb, std::span<const RelayCandidate> pool, Instant now,
                          bool tcp443_connected, bool udp_blocked,
                          std::span<const RelayEvent> events,
                          const std::optional<SockAddr>& current_udp, bool relay_peers_present) {
    using Kind = RelayDecision::Kind;
    if (pool.empty()) return RelayDecision{};

    std::vector<uint64_t> dead = fb.dead_udp_ids(now);

    std::vector<SockAddr> udp;
    for (const auto& c : pool)
        if (auto a = usable_udp(c)) udp.push_back(*a);
    std::optional<SockAddr> udp_choice;
    if (current_udp && std::find(udp.begin(), udp.end(), *current_udp) != udp.end()) {
        udp_choice = *current_udp;
    } else {
        for (const auto& a : udp) {
            if (!contains(dead, udp_relay_id(a))) {
                udp_choice = a;
                break;
            }
        }
        if (!udp_choice && !udp.empty()) udp_choice = udp.front();
    }

    std::optional<RelayDecision> tcp_choice;
    for (const auto& c : pool) {
        if (auto t = usable_tcp443(c)) {
            tcp_choice = RelayDecision::of(Kind::Tcp443);
            tcp_choice->host = t->host;
            tcp_choice->port = t->port;
            tcp_choice->cert_fp = c.cert_fp;
            break;
        }
    }
    fb.tcp_candidate = tcp_choice.has_value();
    fb.relay_peers_present = relay_peers_present;

    if (fb.transport == RelayTransport::Udp && udp_choice) {
        uint64_t id = udp_relay_id(*udp_choice);
        if (fb.current_udp_id != id) fb.take_udp(id, now);
    }

    if (udp_blocked) {
        if (fb.transport == RelayTransport::Tcp443) {
            fb.escalated = true;
        } else if (!fb.alive && !fb.escalated && fb.tcp_candidate && fb.tcp443_allowed(now)) {
            fb.engage_tcp443(now, true);
        }
    }

    for (RelayEvent e : events) {
        if (e == RelayEvent::FrameReceived) {
            fb.alive = true;
            fb.unhealthy_since.reset();
            if (fb.transport == RelayTransport::Udp) {
                fb.escalated = false;
                fb.min_stay = RelayFallback::Seconds(60);
            }
            continue;
        }
        if (!fb.alive) continue;  // a dead path that was never alive says nothing new
        fb.alive = false;
        if (fb.transport == RelayTransport::Tcp443) {
            fb.tcp_since = now;
            fb.tcp_grace = RelayFallback::Seconds(60);
            fb.unhealthy_since.reset();
        } else if (fb.relay_peers_present && fb.tcp_candidate && fb.tcp443_allowed(now)) {
            fb.engage_tcp443(now, false);
        } else {
            fb.udp_since = now;
        }
    }

    if (fb.transport == RelayTransport::Tcp443) {
        fb.tcp443_health_tick(now, tcp443_connected);
    } else if (udp_choice) {
        if (!fb.alive && fb.relay_peers_present && fb.current_udp_id && fb.udp_since &&
            now - *fb.udp_since >= fb.udp_dead_after) {
            uint64_t chosen = udp_relay_id(*udp_choice);
            for (const auto& a : udp) {
                uint64_t id = udp_relay_id(a);
                if (id == chosen || contains(dead, id)) continue;
                fb.mark_dead(*fb.current_udp_id, now);
                udp_choice = a;
                fb.take_udp(id, now);
                break;
            }
        }
        fb.tick(now);
    } else {
        if (!fb.alive && !fb.escalated && fb.tcp_candidate && fb.tcp443_allowed(now))
            fb.engage_tcp443(now, true);
        fb.tick(now);
    }

    if (fb.transport == RelayTransport::Tcp443)
        return tcp_choice ? *tcp_choice : RelayDecision::of(Kind::NoUsable);
    if (udp_choice) return RelayDecision::use_udp(*udp_choice);
    return RelayDecision::of(Kind::NoUsable);
}

}  // namespace vq::wg
