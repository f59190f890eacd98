#include "wireguard/wg_session.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <string>

namespace vq::wg {
namespace {

// One write per line so that lines from several threads do not interleave.
void write_stderr(const std::string& line) {
    std::string s = line + "\n";
    fwrite(s.data(), 1, s.size(), stderr);
    fflush(stderr);
}

struct Registry {
    std::mutex mu;
    std::vector<std::pair<Key32, std::shared_ptr<noise::RateLimiter>>> limiters;
};
Registry& registry() {
    static Registry* r = new Registry;  // lives for the whole process, like its entries
    return *r;
}

}  // namespace

std::shared_ptr<noise::RateLimiter> shared_rate_limiter::for_key(const Key32& local_public,
                                                                 std::shared_ptr<vq::Clock> clock) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    for (auto& [key, limiter] : r.limiters) {
        if (key == local_public) return limiter;
    }
    auto limiter = std::make_shared<noise::RateLimiter>(local_public, kLimit, std::move(clock));
    r.limiters.emplace_back(local_public, limiter);
    return limiter;
}

bool is_quiet_error(std::string_view name) {
    for (std::string_view q : {"NoCurrentSession", "WrongIndex", "WrongKey", "UnexpectedPacket"}) {
        if (name.find(q) != std::string_view::npos) return true;
    }
    return false;
}

WgSession::WgSession(const Key32& local_private, const Key32& peer_public, uint32_t index,
                     std::shared_ptr<vq::Clock> clock)
    : WgSession(noise::make_static_pair(noise::share_identity(local_private), peer_public), index,
                std::move(clock)) {}

WgSession::WgSession(std::shared_ptr<const noise::StaticPair> statics, uint32_t index,
                     std::shared_ptr<vq::Clock> clock) {
    limiter_ = shared_rate_limiter::for_key(statics->local->public_key, clock);
    tunnel_ = std::make_unique<noise::Tunnel>(
        std::move(statics), std::nullopt, kPersistentKeepalive, index, limiter_, std::move(clock));
}

WgSession::View WgSession::encapsulate_into(std::span<const uint8_t> packet,
                                            std::span<uint8_t> dst) {
    if (dst.size() < std::max<size_t>(packet.size(), 116) + 32) return {};
    auto r = tunnel_->encapsulate(packet, dst);
    switch (r.kind) {
        case noise::TunnResult::Kind::WriteToNetwork:
            return {SessionOutput::Kind::ToNetwork, r.packet};
        case noise::TunnResult::Kind::Err:
            write_stderr("session_manager: encapsulation failed: " +
                         std::string(noise::error_name(r.error)));
            return {};
        default:
            return {};
    }
}

WgSession::View WgSession::seal_in_place(std::span<uint8_t> dst, size_t len) {
    if (dst.size() < len + noise::kTransportOverhead) return {};
    auto r = tunnel_->seal_current(dst.subspan(noise::kTransportHeaderSize, len), dst);
    if (r.kind == noise::TunnResult::Kind::WriteToNetwork)
        return {SessionOutput::Kind::ToNetwork, r.packet};
    if (r.kind == noise::TunnResult::Kind::Err)
        write_stderr("session_manager: encapsulation failed: " +
                     std::string(noise::error_name(r.error)));
    return {};
}

SessionOutput WgSession::encapsulate(std::span<const uint8_t> packet) {
    std::vector<uint8_t> scratch(std::max<size_t>(packet.size(), 116) + 32, 0);
    View v = encapsulate_into(packet, scratch);
    return SessionOutput{v.kind, {v.bytes.begin(), v.bytes.end()}};
}

size_t WgSession::incoming_scratch_size(std::span<const uint8_t> datagram) const {
    // A data message leaves at most its own plaintext (a keepalive sends a waiting
    // packet only where it fits). Anything else needs room for the answer to a handshake
    // and, after one completes, the oldest packet that was waiting for it.
    if (noise::classify(datagram) == noise::kTransportData) return datagram.size();
    return std::max<size_t>({datagram.size(), 116, tunnel_->queued_front_size()}) + 32;
}

WgSession::View WgSession::handle_incoming_into(const sockaddr* src,
                                                std::span<const uint8_t> datagram,
                                                std::span<uint8_t> scratch) {
    if (scratch.size() < incoming_scratch_size(datagram)) return {};
    if (!datagram.empty() &&
        (datagram[0] == noise::kHandshakeInitiation || datagram[0] == noise::kHandshakeResponse)) {
        limiter_->reset_count_if_due();
    }
    return view_of(tunnel_->decapsulate(src, datagram, scratch), datagram);
}

WgSession::View WgSession::view_of(const noise::TunnResult& r, std::span<const uint8_t> datagram) {
    using Kind = SessionOutput::Kind;
    switch (r.kind) {
        case noise::TunnResult::Kind::WriteToNetwork:
            return {Kind::ToNetwork, r.packet};
        case noise::TunnResult::Kind::WriteToTunnelV4:
        case noise::TunnResult::Kind::WriteToTunnelV6:
            return {Kind::ToTunnel, r.packet};
        case noise::TunnResult::Kind::Done:
            if (!datagram.empty() && datagram[0] == noise::kCookieReply) {
                return {Kind::CookieAccepted, {}};
            }
            return {Kind::Done, {}};
        case noise::TunnResult::Kind::Err: {
            auto name = noise::error_name(r.error);
            if (!is_quiet_error(name)) {
                write_stderr("session_manager: failed to process incoming packet: " +
                             std::string(name));
            }
            return {};
        }
    }
    return {};
}

bool WgSession::begin_open(std::span<const uint8_t> datagram, uint8_t* plain,
                           noise::DeferredOpen& d) const {
    auto r = tunnel_->begin_open(datagram, plain, d);
    if (r.kind == noise::TunnResult::Kind::Done) return true;
    (void)view_of(r, datagram);
    return false;
}

WgSession::View WgSession::finish_open(const noise::DeferredOpen& d,
                                       std::span<const uint8_t> datagram, std::span<uint8_t> dst) {
    return view_of(tunnel_->finish_open(d, dst), datagram);
}

SessionOutput WgSession::handle_incoming(const sockaddr* src, std::span<const uint8_t> datagram) {
    std::vector<uint8_t> scratch(incoming_scratch_size(datagram), 0);
    View v = handle_incoming_into(src, datagram, scratch);
    return SessionOutput{v.kind, {v.bytes.begin(), v.bytes.end()}};
}

SessionOutput WgSession::initiate_handshake() {
    std::vector<uint8_t> scratch(noise::kInitiationSize, 0);
    auto r = tunnel_->format_handshake_initiation(scratch, false);
    if (r.kind == noise::TunnResult::Kind::WriteToNetwork)
        return SessionOutput::to_network(r.packet);
    if (r.kind == noise::TunnResult::Kind::Err) {
        write_stderr("session_manager: handshake initiation failed: " +
                     std::string(noise::error_name(r.error)));
    }
    return SessionOutput::nothing();
}

SessionOutput WgSession::update_timers(bool may_initiate) {
    // Called for every peer on every tick, and mostly there is nothing to send: the
    // buffer lives on the stack, and only a message to send is copied out.
    std::array<uint8_t, noise::kInitiationSize> scratch;
    auto r = tunnel_->update_timers(scratch, may_initiate);
    if (r.kind == noise::TunnResult::Kind::WriteToNetwork)
        return SessionOutput::to_network(r.packet);
    return SessionOutput::nothing();
}

std::vector<std::vector<uint8_t>> WgSession::drain_queued() {
    std::vector<std::vector<uint8_t>> out;
    while (tunnel_->queued_count() > 0) {
        std::vector<uint8_t> scratch(tunnel_->queued_front_size() + noise::kTransportOverhead, 0);
        auto r = tunnel_->dequeue_packet(scratch);
        if (r.kind != noise::TunnResult::Kind::WriteToNetwork) break;
        out.emplace_back(r.packet.begin(), r.packet.end());
    }
    return out;
}

}  // namespace vq::wg
