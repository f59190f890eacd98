// A peer's record and the peer list. A new list (DataPlane::set_peers) is applied in
// four phases, so that the packet threads wait for the table only while it changes:
//   1. prepare, without the table lock: drop the entries whose addresses are not their
//      own (peer_check.h), group the rest by key and make whole the peers the list adds,
//      with their first initiations and the makings of their second (their key exchanges
//      are the costly part of a long list);
//   2. apply, with `peers` held: the peers that went leave, those that stay take their
//      new endpoints and routes, the new ones come in; the route sets before and after
//      are noted;
//   3. send the first initiations, in the list's order, once the table is unlocked (a
//      thousand new peers with a few endpoints each are thousands of sends);
//   4. apply the host route change in one batch, without the table lock, so that the
//      packet threads never wait on the route tools.
#include "wireguard/data_plane/peers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "vq/common/overlay.h"
#include "vq/mesh/data_plane.h"
#include "wireguard/data_plane/outbound.h"
#include "wireguard/data_plane/peer_check.h"
#include "wireguard/data_plane/state.h"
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

// ---------------------------------------------------------------------------------
// Applying a peer list.

namespace {

struct NewPeer {
    PeerSession peer;
    std::optional<Encapsulated> initiation;
};

// The list grouped by key, and its new peers made ahead of the table lock.
struct PreparedPeers {
    Instant now;
    std::vector<PeerGroup> groups;
    std::vector<std::string> skipped;
    std::unordered_map<uint32_t, NewPeer> made;
};

// The overlay addresses of a table's routes. `routed4` holds only those that get a host
// route: a guest's entry (with a `source`) and this device's own addresses get none.
struct RouteSets {
    std::set<uint32_t> routed4, own;
    std::set<Ipv6Bytes> all6;
};

// What the table's update leaves for after the lock.
struct AppliedPeers {
    std::vector<Encapsulated> initiations;
    RouteSets before, after;
};

RouteSets route_sets(const PeerTable& table, uint32_t my_ipv4) {
    RouteSets s;
    s.own.insert(my_ipv4);
    for (const auto& [vid, peer] : table) {
        for (const auto& r : peer.routes) {
            s.all6.insert(r.ipv6);
            if (r.source) s.own.insert(*r.source);
        }
    }
    for (const auto& [vid, peer] : table)
        for (const auto& r : peer.routes)
            if (!r.source && !s.own.contains(r.ipv4)) s.routed4.insert(r.ipv4);
    return s;
}

// A new peer's session with its first initiation, and the makings of its second: its
// retry comes in 5 s, when the maintenance tick holds the table for every peer of the
// list that has not answered.
NewPeer make_peer(const DataPlaneState& st, const PeerGroup& gr, uint32_t index, Instant now) {
    NewPeer made;
    PeerSession& peer = made.peer;
    peer.wg = std::make_unique<WgSession>(noise::make_static_pair(st.local_keys, gr.public_key),
                                          index, st.clock);
    SessionOutput out = peer.wg->initiate_handshake();
    peer.wg->tunnel().offer_prepared(noise::prepare_initiation(peer.wg->statics()));
    peer.last_initiation = now;
    peer.session_built = now;
    peer.public_key = gr.public_key;
    peer.routes = gr.routes;
    peer.endpoints = gr.endpoints;
    peer.vid = gr.vid;
    peer.live = gr.live;
    if (out.kind == SessionOutput::Kind::ToNetwork) {
        peer.arm_resend(out.bytes, now);
        Encapsulated& e = made.initiation.emplace();
        e.candidates = gr.endpoints;
        e.datagram = std::move(out.bytes);
        e.public_key = gr.public_key;
        e.relay_ok = gr.live;  // no receive history yet
    }
    return made;
}

// What a peer's address may not be: ours, or where a relay is reached.
PeerCheckContext peer_check_context(DataPlaneState& st) VQ_EXCLUDES(st.relay.mu) {
    PeerCheckContext c;
    c.my_ipv4 = st.id.my_ipv4;
    vq::MutexLock g(st.relay.mu);
    c.relay_endpoints = relay_endpoint_ipv4s(st.relay.candidates);
    if (st.relay.link && st.relay.link->kind == RelayLink::Kind::Udp && st.relay.link->udp.is_v4())
        c.relay_endpoints.insert(st.relay.link->udp.v4_host());
    return c;
}

// Phase 1: the list's entries checked and grouped, and the peers it adds (a vid new to
// the table, or one whose key changed) made; the table is held only to find them and
// reserve their indexes.
PreparedPeers prepare_peers(DataPlaneState& st, const std::vector<PeerConfig>& list,
                            uint32_t own_vid) VQ_EXCLUDES(st.peers.mu) {
    PreparedPeers p;
    const std::vector<PeerConfig> peers =
        check_peer_records(list, peer_check_context(st), &p.skipped);
    p.groups = group_peer_routes(peers, own_vid, &p.skipped);
    p.now = st.now();
    std::vector<std::pair<const PeerGroup*, uint32_t>> to_make;  // with its index
    {
        vq::MutexLock g(st.peers.mu);
        for (const PeerGroup& gr : p.groups) {
            auto it = st.peers.table.find(gr.vid);
            if (it == st.peers.table.end() || it->second.public_key != gr.public_key)
                to_make.emplace_back(&gr, st.peers.take_index());
        }
    }
    p.made.reserve(to_make.size());
    for (const auto& [gr, index] : to_make)
        p.made.emplace(gr->vid, make_peer(st, *gr, index, p.now));
    return p;
}

// A peer that stays takes the list's endpoints, routes and liveness; new endpoints of a
// peer without a confirmed one restart its punching and, at most every 2 s, its
// handshake. Returns the initiation to send, if any.
std::optional<Encapsulated> update_peer(PeerSession& peer, const PeerGroup& gr, Instant now) {
    bool changed = peer.endpoints != gr.endpoints;
    if (changed) {
        peer.last_punch.reset();
        peer.punch_attempts = 0;
        peer.rebuild_streak = 0;
    }
    peer.endpoints = gr.endpoints;
    peer.routes = gr.routes;
    peer.live = gr.live;
    if (!changed || peer.confirmed_endpoint || peer.endpoints.empty() ||
        whole_secs(peer.last_initiation, now) < 2)
        return std::nullopt;
    peer.last_initiation = now;
    SessionOutput out = peer.wg->initiate_handshake();
    if (out.kind != SessionOutput::Kind::ToNetwork) return std::nullopt;
    peer.arm_resend(out.bytes, now);
    Encapsulated e;
    e.candidates = peer.endpoints;
    e.datagram = std::move(out.bytes);
    e.public_key = peer.public_key;
    e.relay_ok = peer.relay_ok(now);
    return e;
}

// The "peer set updated" line: the active peers and those with a confirmed endpoint.
std::string peer_set_line(const PeerTable& table) {
    std::string confirmed;
    size_t n_confirmed = 0;
    for (const auto& [vid, peer] : table) {
        if (!peer.confirmed_endpoint) continue;
        if (n_confirmed++) confirmed += ",";
        confirmed += std::to_string(vid);
    }
    return "data_plane: peer set updated, " + std::to_string(table.size()) + " active (" +
           std::to_string(n_confirmed) + " confirmed: [" + confirmed + "])";
}

// Phase 2: the table made the list's. A peer stays when a group has its vid and the
// same key; a peer whose key changed is made anew. (Group vids are distinct.)
AppliedPeers apply_to_table(DataPlaneState& st, PreparedPeers& p) VQ_REQUIRES(st.peers.mu) {
    AppliedPeers applied;
    PeerTable& table = st.peers.table;
    // The list comes again every few seconds: what it leaves out is told once.
    std::set<std::string> now_skipped(p.skipped.begin(), p.skipped.end());
    for (const auto& why : now_skipped)
        if (!st.peers.skipped.contains(why)) st.log("data_plane: " + why);
    st.peers.skipped = std::move(now_skipped);
    applied.before = route_sets(table, st.id.my_ipv4);

    std::unordered_map<uint32_t, const PeerGroup*> group_of_vid;
    group_of_vid.reserve(p.groups.size());
    for (const PeerGroup& gr : p.groups) group_of_vid.emplace(gr.vid, &gr);
    std::erase_if(table, [&](const auto& kv) {
        auto g = group_of_vid.find(kv.first);
        return g == group_of_vid.end() || g->second->public_key != kv.second.public_key;
    });
    for (const PeerGroup& gr : p.groups) {
        if (auto it = table.find(gr.vid); it != table.end()) {
            if (auto e = update_peer(it->second, gr, p.now))
                applied.initiations.push_back(std::move(*e));
            continue;
        }
        // Made in phase 1 unless the table changed meanwhile.
        auto m = p.made.find(gr.vid);
        NewPeer added = m != p.made.end() && m->second.peer.public_key == gr.public_key
                            ? std::move(m->second)
                            : make_peer(st, gr, st.peers.take_index(), p.now);
        if (added.initiation) applied.initiations.push_back(std::move(*added.initiation));
        table.emplace(gr.vid, std::move(added.peer));
    }
    st.peers.reindex();

    applied.after = route_sets(table, st.id.my_ipv4);
    st.log(peer_set_line(table));
    return applied;
}

// Phase 3: the first initiations of the new peers and of those whose endpoints changed.
void send_first_initiations(DataPlaneState& st, const std::vector<Encapsulated>& initiations)
    VQ_EXCLUDES(st.peers.mu) {
    if (initiations.empty()) return;
    std::optional<RelayLink> link = st.relay.link_copy();
    for (const Encapsulated& e : initiations)
        send_to_peer(*st.socket, link, &st.relay, *st.socket, e.public_key, std::nullopt,
                     e.candidates, e.datagram, e.relay_ok);
}

// Phase 4: one router batch for the whole change (a list of a thousand peers must not
// cost a thousand route tool runs). The IPv4 sides compared are the host routes really
// installed before and wanted after: a guest's address, which has none, is neither
// removed nor counted on every repetition of the list, and an address that gains its
// host route back, such as a peer that is no longer a guest, is added again.
void apply_route_change(DataPlaneState& st, const RouteSets& before, const RouteSets& after)
    VQ_EXCLUDES(st.peers.mu) {
    Instant t0 = std::chrono::steady_clock::now();
    const std::set<uint32_t>& old4 = before.routed4;
    const std::set<uint32_t>& new4 = after.routed4;
    size_t changed = 0;
    for (uint32_t a : old4) changed += !new4.contains(a);
    for (uint32_t a : new4) changed += !old4.contains(a);
    for (const auto& a : before.all6) changed += !after.all6.contains(a);
    for (const auto& a : after.all6) changed += !before.all6.contains(a);

    VpnRouter::PeerRouteChange change;
    for (uint32_t a : old4)
        if (!new4.contains(a) && !after.own.contains(a)) change.remove4.push_back(a);
    for (const auto& a : before.all6)
        if (!after.all6.contains(a)) change.remove6.push_back(to_in6(a));
    for (uint32_t a : new4)
        if (!old4.contains(a)) change.add4.push_back(a);
    for (const auto& a : after.all6)
        if (!before.all6.contains(a)) change.add6.push_back(to_in6(a));
    change.own_ipv4 = st.id.my_ipv4;
    change.own_ipv6 = to_in6(st.id.my_ipv6);
    for (const auto& failure : st.router->apply_peer_routes(change))
        st.log("data_plane: " + failure);
    if (changed) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        st.log("data_plane: " + std::to_string(changed) + " peer route(s) synced in " +
               std::to_string(ms) + "ms");
    }
}

}  // namespace

void DataPlane::set_peers(const std::vector<PeerConfig>& peers, uint32_t own_vid) {
    DataPlaneState& st = *state_;
    PreparedPeers prepared = prepare_peers(st, peers, own_vid);
    AppliedPeers applied;
    {
        vq::MutexLock g(st.peers.mu);
        applied = apply_to_table(st, prepared);
    }
    send_first_initiations(st, applied.initiations);
    apply_route_change(st, applied.before, applied.after);
}

}  // namespace vq::wg
