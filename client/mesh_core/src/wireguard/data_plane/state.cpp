#include "wireguard/data_plane/state.h"

#include <algorithm>
#include <cstring>

#include "wireguard/wg_session.h"

namespace vq::wg {

size_t Ipv6BytesHash::operator()(const Ipv6Bytes& a) const noexcept {
    // Overlay addresses differ in their last bytes (the vid).
    size_t h;
    std::memcpy(&h, a.data() + 8, sizeof h);
    return h ^ (h >> 29);
}

namespace {

uint32_t session_of(const PeerSession& peer) {
    return peer.wg->index() & 0xFFFFFFu;
}

}  // namespace

void PeersGroup::reindex() {
    by_key_.clear();
    by_session_.clear();
    by_ipv4_.clear();
    by_ipv6_.clear();
    // emplace keeps the first claim, the one a walk of the table would meet first.
    for (const auto& [vid, peer] : table) {
        by_key_.emplace(peer.public_key, vid);
        if (peer.wg) by_session_.emplace(session_of(peer), vid);
        for (const auto& r : peer.routes) {
            if (!r.source) by_ipv4_.emplace(r.ipv4, vid);
            by_ipv6_.emplace(r.ipv6, vid);
        }
    }
    indexed_size_ = table.size();
}

void PeersGroup::session_replaced(uint32_t vid, uint32_t old_index) {
    // Sessions made with take_index() have indexes of their own; anything else is
    // indexed again from the table.
    auto it = table.find(vid);
    if (it == table.end() || !it->second.wg || by_session_.contains(session_of(it->second)))
        return reindex();
    auto old = by_session_.find(old_index & 0xFFFFFFu);
    if (old != by_session_.end() && old->second == vid) by_session_.erase(old);
    by_session_.emplace(session_of(it->second), vid);
}

template <typename Map, typename Key, typename Matches>
PeerSession* PeersGroup::lookup(Map& map, const Key& key, Matches matches) {
    ensure_indexed();
    for (int pass = 0; pass < 2; ++pass) {
        auto it = map.find(key);
        if (it == map.end()) return nullptr;
        auto t = table.find(it->second);
        if (t != table.end() && matches(t->second)) return &t->second;
        reindex();
    }
    return nullptr;
}

PeerSession* PeersGroup::find_key(const Key32& key) {
    return lookup(by_key_, key, [&](const PeerSession& p) { return p.public_key == key; });
}

PeerSession* PeersGroup::find_receiver(uint32_t wire_index) {
    return lookup(by_session_, noise::tunnel_of_wire_index(wire_index), [&](const PeerSession& p) {
        return p.wg && p.wg->tunnel().owns_wire_index(wire_index);
    });
}

PeerSession* PeersGroup::find_route_v4(uint32_t dst) {
    return lookup(by_ipv4_, dst, [&](const PeerSession& p) {
        return std::any_of(p.routes.begin(), p.routes.end(),
                           [&](const PeerRoute& r) { return !r.source && r.ipv4 == dst; });
    });
}

PeerSession* PeersGroup::find_route_v6(const Ipv6Bytes& dst) {
    return lookup(by_ipv6_, dst, [&](const PeerSession& p) {
        return std::any_of(p.routes.begin(), p.routes.end(),
                           [&](const PeerRoute& r) { return r.ipv6 == dst; });
    });
}

void end_vpn_consume(VpnRouter& router, VpnState& vpn) {
    if (vpn.consume_exit) {
        uint32_t exit = *vpn.consume_exit;
        vpn.consume_exit.reset();
        router.disable_vpn_consume(exit);
        router.disable_vpn_consume_v6();
    }
    vpn.consume_vid.reset();
    vpn.last_probe_ok.reset();
}

std::shared_ptr<UserNat> ExitGroup::take_nat() {
    vq::MutexLock g(mu);
    return std::move(usernat);
}

std::optional<RelayLink> RelayGroup::link_copy() const {
    vq::MutexLock g(mu);
    return link;
}

void RelayGroup::push_event(RelayEvent event) {
    vq::MutexLock g(mu);
    if (events.size() >= kRelayEventCap) events.pop_front();
    events.push_back(event);
}

DataPlaneState::DataPlaneState(Setup s)
    : id(std::move(s.identity)),
      local_keys(noise::share_identity(id.private_key)),
      settings(std::move(s.settings)),
      tun(std::move(s.tun)),
      socket(std::move(s.socket)),
      router(std::move(s.router)),
      log_line(s.log ? std::move(s.log) : LogFn([](const std::string&) {})),
      clock(s.clock ? std::move(s.clock) : vq::SystemClock::shared()) {}

Result<void> DataPlaneState::start_thread(const std::string& name, std::function<void()> body) {
    auto r = threads.start(name, std::move(body), [log = log_line, name](const std::string& what) {
        log(vq::panic_line(name, what));
    });
    if (!r)
        return vq::fail(r.error().kind, "thread '" + name + "' could not start: " + r.error().text);
    return {};
}

}  // namespace vq::wg
