#include "wireguard/relay/relay_forwarding.h"

#include "net64/net64.h"
#include "wireguard/relay/relay_frame.h"

namespace vq::wg {

namespace {

bool in_grant(const RelayAllowlist& list, const Key32& device, const Key32& peer) {
    auto it = list.grants.find(device);
    return it != list.grants.end() && it->second.contains(peer);
}

}  // namespace

bool allows(const RelayAllowlist& list, const Key32& a, const Key32& b) {
    if (list.own.contains(a) && list.own.contains(b)) return true;
    return in_grant(list, a, b) || in_grant(list, b, a);
}

void RelayForwarding::set_static_key(const Key32& private_key, Instant now) {
    gate_ = std::make_unique<relay::RegistrationGate>(private_key, now);
}

bool RelayForwarding::key_allowed(const Key32& key) const {
    if (!allowlist_) return false;
    if (allowlist_->own.contains(key) || allowlist_->grants.contains(key)) return true;
    for (const auto& [device, peers] : allowlist_->grants)
        if (peers.contains(key)) return true;
    return false;
}

bool RelayForwarding::set_allowlist(RelayAllowlist list) {
    bool changed = !allowlist_ || !(*allowlist_ == list);
    allowlist_ = std::move(list);
    std::vector<Key32> gone;
    for (const auto& [key, e] : sinks_)
        if (!key_allowed(key)) gone.push_back(key);
    for (const auto& key : gone) remove(key);
    return changed;
}

void RelayForwarding::remove(const Key32& key) {
    auto it = sinks_.find(key);
    if (it == sinks_.end()) return;
    if (const auto* udp = std::get_if<UdpSink>(&it->second.sink)) addr_keys_.erase(udp->addr);
    sinks_.erase(it);
}

void RelayForwarding::evict_key_udp_addr(const Key32& key) {
    auto it = sinks_.find(key);
    if (it == sinks_.end()) return;
    if (const auto* udp = std::get_if<UdpSink>(&it->second.sink)) addr_keys_.erase(udp->addr);
}

bool RelayForwarding::register_udp(const Key32& key, const vq::net::SockAddr& addr, Instant now) {
    if (!key_allowed(key)) return false;
    evict_key_udp_addr(key);
    sinks_.insert_or_assign(key, Entry{UdpSink{addr}, now});
    addr_keys_.insert_or_assign(addr, key);
    return true;
}

bool RelayForwarding::register_tcp(const Key32& key, uint64_t conn_id, FrameSender queue,
                                   Instant now) {
    if (!key_allowed(key)) return false;
    evict_key_udp_addr(key);
    sinks_.insert_or_assign(key, Entry{TcpSink{std::move(queue), conn_id}, now});
    return true;
}

void RelayForwarding::touch_udp(const vq::net::SockAddr& addr, Instant now) {
    auto k = addr_keys_.find(addr);
    if (k == addr_keys_.end()) return;
    touch_key(k->second, now);
}

void RelayForwarding::touch_key(const Key32& key, Instant now) {
    if (auto it = sinks_.find(key); it != sinks_.end()) it->second.last_seen = now;
}

std::optional<Key32> RelayForwarding::key_for_addr(const vq::net::SockAddr& addr) const {
    auto it = addr_keys_.find(addr);
    if (it == addr_keys_.end()) return std::nullopt;
    return it->second;
}

void RelayForwarding::remove_tcp(const Key32& key, uint64_t conn_id) {
    auto it = sinks_.find(key);
    if (it == sinks_.end()) return;
    const auto* tcp = std::get_if<TcpSink>(&it->second.sink);
    if (tcp && tcp->conn_id == conn_id) sinks_.erase(it);
}

void RelayForwarding::sweep(Instant now, Duration max_idle) {
    std::vector<Key32> idle;
    for (const auto& [key, e] : sinks_)
        if (now - e.last_seen > max_idle) idle.push_back(key);
    for (const auto& key : idle) remove(key);
}

const RelayForwarding::Entry* RelayForwarding::entry(const Key32& key) const {
    auto it = sinks_.find(key);
    return it == sinks_.end() ? nullptr : &it->second;
}

bool RelayForwarding::forward(const Key32& from, const Key32& to, std::span<const uint8_t> payload,
                              UdpSocket& socket, UdpFrameBatch* batch) {
    if (!allowlist_ || !allows(*allowlist_, from, to)) {
        ++denied_sends_;
        return false;
    }
    if (local_ && local_->first == to) {
        (void)local_->second.try_send(relay::recv_frame(relay::Key(from), payload));
        return true;
    }
    auto it = sinks_.find(to);
    if (it == sinks_.end()) return false;
    if (const auto* udp = std::get_if<UdpSink>(&it->second.sink)) {
        if (batch) {
            size_t off = batch->buffer.size();
            batch->buffer.resize(off + relay::kMinKeyedFrame + payload.size());
            size_t n = relay::write_frame(std::span(batch->buffer).subspan(off), relay::kReceive,
                                          relay::Key(from), payload);
            batch->datagrams.push_back(udp_batch::Datagram{off, n, udp->addr});
            return true;
        }
        // One frame per datagram, built in a buffer kept by the calling thread.
        thread_local std::vector<uint8_t> scratch;
        scratch.resize(relay::kMinKeyedFrame + payload.size());
        size_t n = relay::write_frame(scratch, relay::kReceive, relay::Key(from), payload);
        (void)socket.send_to(std::span(scratch.data(), n), vq::net64::wire(udp->addr));
        return true;
    }
    auto& tcp = std::get<TcpSink>(it->second.sink);
    (void)tcp.queue.try_send(relay::recv_frame(relay::Key(from), payload));
    return true;
}

bool RelayForwarding::send_from_self(const Key32& to, std::span<const uint8_t> payload,
                                     UdpSocket& socket) {
    if (!local_ || !sinks_.contains(to)) return false;
    return forward(local_->first, to, payload, socket);
}

std::optional<relay::Challenge> RelayForwarding::registration_challenge(
    const Key32& key, const relay::RegistrationSource& source, Instant now) {
    if (!gate_ || !key_allowed(key)) return std::nullopt;
    return gate_->challenge(key, source, now);
}

bool RelayForwarding::register_proven_udp(std::span<const uint8_t> proof,
                                          const vq::net::SockAddr& addr, Instant now) {
    if (!gate_) return false;
    auto key = gate_->verify(proof, addr, now);
    return key && register_udp(*key, addr, now);
}

std::optional<Key32> RelayForwarding::register_proven_tcp(std::span<const uint8_t> proof,
                                                          uint64_t conn_id, FrameSender queue,
                                                          Instant now) {
    if (!gate_) return std::nullopt;
    auto key = gate_->verify(proof, conn_id, now);
    if (!key || !register_tcp(*key, conn_id, std::move(queue), now)) return std::nullopt;
    return key;
}

}  // namespace vq::wg
