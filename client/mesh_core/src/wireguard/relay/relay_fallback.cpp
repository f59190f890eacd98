#include "wireguard/relay/relay_fallback.h"

#include <algorithm>
#include <string>

namespace vq::wg {

namespace {

Duration doubled(Duration d) {
    return std::min<Duration>(d * 2, RelayFallback::kBackoffCap);
}

}  // namespace

std::string_view to_text(RelayTransport t) {
    return t == RelayTransport::Udp ? "Udp" : "Tcp443";
}

uint64_t udp_relay_id(const vq::net::SockAddr& addr) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : addr.to_string()) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

std::vector<uint64_t> RelayFallback::dead_udp_ids(Instant now) {
    std::erase_if(dead_udp, [&](const auto& e) { return now - e.second >= kDeadFor; });
    std::vector<uint64_t> ids;
    ids.reserve(dead_udp.size());
    for (const auto& e : dead_udp) ids.push_back(e.first);
    return ids;
}

void RelayFallback::engage_tcp443(Instant now, bool escalated_engage) {
    transport = RelayTransport::Tcp443;
    alive = false;
    unhealthy_since.reset();
    tcp_since = now;
    tcp_grace = Seconds(5);
    escalated = escalated_engage;
    if (escalated_engage) {
        stay_until = now + min_stay;
    } else {
        stay_until.reset();
    }
}

void RelayFallback::leave_tcp443(Instant now) {
    transport = RelayTransport::Udp;
    alive = false;
    tcp_since.reset();
    unhealthy_since.reset();
    current_udp_id.reset();
    udp_since = now;
}

void RelayFallback::take_udp(uint64_t id, Instant now) {
    current_udp_id = id;
    udp_since = now;
    alive = false;
}

void RelayFallback::mark_dead(uint64_t id, Instant now) {
    std::erase_if(dead_udp, [&](const auto& e) { return e.first == id; });
    dead_udp.emplace_back(id, now);
}

bool RelayFallback::tick(Instant now) {
    if (transport == RelayTransport::Tcp443 || alive || !udp_since) return false;
    Duration limit = escalated ? Duration(kEscalatedUdpLimit) : udp_dead_after;
    if (now - *udp_since < limit) return false;
    if (!relay_peers_present || !tcp_candidate || !tcp443_allowed(now)) return false;
    engage_tcp443(now, true);
    return true;
}

bool RelayFallback::tcp443_health_tick(Instant now, bool connected) {
    if (transport == RelayTransport::Udp) {
        unhealthy_since.reset();
        return false;
    }
    bool failed = false;
    if (alive) {
        if (connected) {
            unhealthy_since.reset();
        } else {
            if (!unhealthy_since) unhealthy_since = now;
            failed = now - *unhealthy_since >= kTcpHealthLimit;
        }
    } else {
        failed = tcp_since && now - *tcp_since >= tcp_grace;
    }

    if (!escalated) {
        if (!failed) return false;
        leave_tcp443(now);
        not_before = now + drop_backoff;
        drop_backoff = doubled(drop_backoff);
        return true;
    }
    if (!stay_until) stay_until = now + min_stay;
    if (!failed || now < *stay_until) return false;
    leave_tcp443(now);
    stay_until.reset();
    min_stay = doubled(min_stay);
    dead_udp.clear();
    return true;
}

}  // namespace vq::wg
