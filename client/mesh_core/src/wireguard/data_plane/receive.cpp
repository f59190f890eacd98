// The receive threads: "wg-rx" on the WireGuard socket and "wg-relay-local" on the
// frames that this device's own forwarding table addresses to it.
#include "wireguard/data_plane/receive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "ice/stun.h"
#include "net64/net64.h"
#include "vq/common/bytes.h"
#include "wireguard/data_plane/maintenance.h"
#include "wireguard/relay/registration.h"
#include "wireguard/relay/relay_frame.h"
#include "wireguard/udp_batch.h"
#include "wireguard/wg_session.h"

namespace vq::wg {

namespace {

constexpr size_t kRecvBuffer = 65535;
constexpr auto kRecvErrorPause = std::chrono::milliseconds(50);

bool silent_recv_error(const vq::Error& e) {
    return e.kind == ErrorKind::WouldBlock || e.kind == ErrorKind::TimedOut ||
           e.kind == ErrorKind::ConnectionReset;
}

// A keyed frame whose length field matches the datagram: at least 37 bytes of `type`.
bool keyed_frame(std::span<const uint8_t> f, uint8_t type) {
    return f.size() >= relay::kMinKeyedFrame && f[0] == type &&
           relay::frame_body_len(f) == f.size() - relay::kHeaderLen;
}

Key32 key_at(std::span<const uint8_t> frame) {
    Key32 k;
    std::memcpy(k.data(), frame.data() + relay::kHeaderLen, k.size());
    return k;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Small shared pieces.

void StunTransactions::prune(Instant now) {
    while (!pending_.empty() && now - pending_.front().second >= kKeep) pending_.pop_front();
}

void StunTransactions::note_sent(const Id& id, Instant now) {
    prune(now);
    if (pending_.size() >= kMaxOutstanding) pending_.pop_front();
    pending_.emplace_back(id, now);
}

bool StunTransactions::take(const Id& id, Instant now) {
    prune(now);
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const auto& e) { return e.first == id; });
    if (it == pending_.end()) return false;
    pending_.erase(it);
    return true;
}

void push_relay_event_bounded(Locked<std::deque<RelayEvent>>& queue, RelayEvent event) {
    std::lock_guard g(queue.mu);
    if (queue.value.size() >= kRelayEventCap) queue.value.pop_front();
    queue.value.push_back(event);
}

// ---------------------------------------------------------------------------------
// Relayed messages.

RelayedMessage process_relay_recv_locked(std::span<const uint8_t> frame, PeerTable& table,
                                         bool via_link, const RelayReplyFn& reply, Instant now,
                                         std::optional<uint32_t> exit_vid, const LogFn* log,
                                         std::span<uint8_t> scratch) {
    if (!keyed_frame(frame, relay::kReceive)) return {};
    std::span<const uint8_t> message = frame.subspan(relay::kMinKeyedFrame);

    PeerSession* peer = nullptr;
    for (auto& [vid, p] : table) {
        if (std::memcmp(p.public_key.data(), frame.data() + relay::kHeaderLen, 32) == 0) {
            peer = &p;
            break;
        }
    }
    if (!peer) return {};

    RelayedMessage result;
    WgSession::View out = peer->wg->handle_incoming_into(nullptr, message, scratch);
    switch (out.kind) {
        case SessionOutput::Kind::Nothing:
            return {};
        case SessionOutput::Kind::CookieAccepted:
            ++peer->traffic.rx_cookie;
            return {};
        case SessionOutput::Kind::Done:
            peer->last_rx = now;
            break;
        case SessionOutput::Kind::ToNetwork:
            peer->last_rx = now;
            reply(relay::send_frame(relay::Key(peer->public_key), out.bytes));
            break;
        case SessionOutput::Kind::ToTunnel: {
            peer->last_rx = now;
            // A relayed packet gets the same source check and guest filter as a direct
            // one: the relay path must not be a way around them.
            static const LogFn quiet = [](const std::string&) {};
            bool exit_peer = exit_vid && *exit_vid == peer->vid;
            if (admit_decrypted(*peer, out.bytes, is_internet_bound(out.bytes), exit_peer,
                                log ? *log : quiet, now))
                result.packet = out.bytes;
            break;
        }
    }
    peer->last_relay_rx = peer->last_rx;
    ++peer->traffic.rx_relay;
    if (via_link) peer->via_relay = true;
    result.accepted = true;
    return result;
}

bool process_relay_recv(std::span<const uint8_t> frame, Locked<PeerTable>& sessions,
                        platform::TunDevice& tun, bool via_link, const RelayReplyFn& reply,
                        Instant now, std::optional<uint32_t> exit_vid, const LogFn* log) {
    std::lock_guard g(sessions.mu);
    RelayedMessage m = process_relay_recv_locked(frame, sessions.value, via_link, reply, now,
                                                 exit_vid, log, inbound_scratch());
    if (!m.packet.empty()) (void)tun.write_packet(m.packet);
    return m.accepted;
}

void relay_server_handle(std::span<const uint8_t> frame, const SockAddr& source, UdpSocket& socket,
                         Locked<RelayForwarding>& relay_forwarding, Instant now) {
    if (frame.empty()) return;
    switch (frame[0]) {
        case relay::kTouch: {
            std::lock_guard g(relay_forwarding.mu);
            relay_forwarding.value.touch_udp(source, now);
            return;
        }
        case relay::kSend: {
            std::span<const uint8_t> one[] = {frame};
            relay_server_send_run(one, source, socket, false, relay_forwarding, now);
            return;
        }
        case relay::kRegistration: {
            // A registration frame only asks for a challenge; the proof registers.
            if (frame.size() != relay::kMinKeyedFrame || relay::frame_body_len(frame) != 32) return;
            std::lock_guard g(relay_forwarding.mu);
            auto challenge =
                relay_forwarding.value.registration_challenge(key_at(frame), source, now);
            if (challenge) (void)socket.send_to(*challenge, vq::net64::wire(source));
            return;
        }
        case relay::kProof: {
            std::lock_guard g(relay_forwarding.mu);
            relay_forwarding.value.register_proven_udp(frame, source, now);
            return;
        }
        default:
            return;
    }
}

void relay_server_send_run(std::span<const std::span<const uint8_t>> frames, const SockAddr& source,
                           UdpSocket& socket, bool gso, Locked<RelayForwarding>& relay_forwarding,
                           Instant now) {
    // The receive frames leave after the table is released, in segmented runs: a run of
    // a client's frames mostly goes to one destination.
    thread_local UdpFrameBatch batch;
    batch.clear();
    {
        std::lock_guard g(relay_forwarding.mu);
        RelayForwarding& fwd = relay_forwarding.value;
        for (const auto& frame : frames) {
            if (!keyed_frame(frame, relay::kSend)) continue;
            fwd.touch_udp(source, now);
            auto from = fwd.key_for_addr(source);
            if (!from) continue;
            fwd.forward(*from, key_at(frame), frame.subspan(relay::kMinKeyedFrame), socket, &batch);
        }
    }
    socket.with_fd([&](int fd) { udp_batch::send_runs(fd, gso, batch.buffer, batch.datagrams); });
}

// ---------------------------------------------------------------------------------
// "wg-rx".

RxPath RxPath::of(const DataPlane& dp) {
    RxPath rx;
    rx.socket = dp.socket;
    rx.log = dp.log;
    rx.stun_servers = dp.stun_servers;
    rx.stun_pending = dp.stun_pending;
    rx.last_stun_reply = dp.last_stun_reply;
    rx.stun_observations = dp.stun_observations;
    rx.reflexive = dp.reflexive;
    rx.relay_link = dp.relay_link;
    rx.sessions = dp.sessions;
    rx.tun = dp.tun;
    rx.relay_events = dp.relay_events;
    rx.relay_serving = dp.relay_serving;
    rx.relay_forwarding = dp.relay_forwarding;
    rx.vpn_state = dp.vpn_state;
    rx.inbound = dp.inbound_ctx();
    rx.clock = dp.clock;
    rx.gso = dp.gso;
    rx.prover = std::make_shared<relay::RegistrationProver>(dp.private_key);
    return rx;
}

bool looks_like_stun_answer(std::span<const uint8_t> d) {
    return d.size() >= vq::ice::kStunHeaderLen && d[0] == 0x01 && d[1] == 0x01 &&
           load_be32(d.data() + 4) == vq::ice::kStunMagicCookie;
}

bool RxPath::take_stun_answer(std::span<const uint8_t> d, const SockAddr& source) {
    if (!looks_like_stun_answer(d)) return false;
    {
        std::lock_guard g(stun_servers->mu);
        const auto& list = stun_servers->value;
        if (std::find(list.begin(), list.end(), source) == list.end()) return false;
    }
    // From a server we asked: only the answer to a request still outstanding counts.
    // Anything else from that address is dropped (it cannot be WireGuard either: a
    // WireGuard message has zeros where a Binding response has its type's low byte).
    auto id = vq::ice::transaction_id_of(d);
    bool ours = false;
    if (id) {
        std::lock_guard g(stun_pending->mu);
        ours = stun_pending->value.take(*id, clock->now());
    }
    if (!ours) return true;
    auto mapped = vq::ice::parse_binding_response(d);
    if (mapped) stun_update(source, *mapped);
    return true;
}

void RxPath::stun_update(const SockAddr& server, const SockAddr& mapped) {
    Instant now = clock->now();
    {
        std::lock_guard g(last_stun_reply->mu);
        last_stun_reply->value = now;
    }
    {
        std::lock_guard g(stun_observations->mu);
        auto& obs = stun_observations->value;
        auto it = std::find_if(obs.begin(), obs.end(),
                               [&](const StunObservation& o) { return o.server == server; });
        if (it != obs.end()) {
            it->mapped = mapped;
            it->at = now;
        } else {
            obs.push_back(StunObservation{server, mapped, now});
        }
    }
    std::lock_guard g(reflexive->mu);
    auto& refl = reflexive->value;
    // An IPv6 answer never displaces the IPv4 address that peers dial.
    if (mapped.is_v6() && refl && refl->is_v4()) return;
    if (!refl || !(*refl == mapped))
        (*log)("data_plane: reflexive address learned: " + mapped.to_string());
    refl = mapped;
}

void RxPath::dispatch_run(std::span<const uint8_t> run, size_t segment_size, const SockAddr& source,
                          uint64_t& rx_counter) {
    // WireGuard datagrams of a run go to the handler together, and so do the relay
    // frames of one kind that follow each other; anything else (STUN, other frames)
    // takes its own way, in order.
    enum class Kind { None, WireGuard, RelayReceive, RelaySend };
    thread_local std::vector<std::span<const uint8_t>> pending;
    pending.clear();
    Kind pending_kind = Kind::None;
    auto flush = [&] {
        if (pending.empty()) return;
        switch (pending_kind) {
            case Kind::WireGuard:
                inbound->handle_run(pending, source, socket, false, rx_counter, writer.get());
                break;
            case Kind::RelayReceive:
                take_relayed(pending, source);
                break;
            case Kind::RelaySend:
                if (relay_serving->load(std::memory_order_relaxed))
                    relay_server_send_run(pending, source, *socket, gso, *relay_forwarding,
                                          clock->now());
                break;
            case Kind::None:
                break;
        }
        pending.clear();
    };
    size_t seg = std::max<size_t>(segment_size, 1);
    for (size_t off = 0; off < run.size(); off += seg) {
        auto d = run.subspan(off, std::min(seg, run.size() - off));
        Kind kind = Kind::None;
        if (!d.empty() && d[0] < 0x80 && !looks_like_stun_answer(d)) kind = Kind::WireGuard;
        if (!d.empty() && d[0] == relay::kReceive) kind = Kind::RelayReceive;
        if (!d.empty() && d[0] == relay::kSend) kind = Kind::RelaySend;
        if (kind != pending_kind) flush();
        pending_kind = kind;
        if (kind != Kind::None) {
            pending.push_back(d);
            continue;
        }
        dispatch(d, source, rx_counter);
    }
    flush();
}

void RxPath::take_relayed(std::span<const std::span<const uint8_t>> frames,
                          const SockAddr& source) {
    {
        std::lock_guard g(relay_link->mu);
        const auto& link = relay_link->value;
        if (!link || !link->is_udp(source)) return;
    }
    std::optional<uint32_t> exit_vid;
    {
        std::lock_guard g(vpn_state->mu);
        exit_vid = vpn_state->value.consume_vid;
    }
    UdpSocket& sock = *socket;
    auto reply = [&sock, &source](std::span<const uint8_t> frame) {
        (void)sock.send_to(frame, vq::net64::wire(source));
    };
    // As for direct datagrams, the adapter writes wait until the table is released.
    thread_local std::vector<std::span<const uint8_t>> to_write;
    to_write.clear();
    bool accepted = false;
    Instant now = clock->now();
    {
        std::lock_guard g(sessions->mu);
        std::span<uint8_t> scratch = inbound_scratch();
        for (const auto& frame : frames) {
            RelayedMessage m = process_relay_recv_locked(frame, sessions->value, true, reply, now,
                                                         exit_vid, log.get(), scratch);
            accepted |= m.accepted;
            if (m.packet.empty()) continue;
            to_write.push_back(m.packet);
            scratch = scratch.subspan(
                static_cast<size_t>(m.packet.data() + m.packet.size() - scratch.data()));
        }
    }
    if (writer) {
        writer->push(to_write);
    } else {
        for (const auto& p : to_write) (void)tun->write_packet(p);
    }
    if (accepted) push_relay_event_bounded(*relay_events, RelayEvent::FrameReceived);
}

void RxPath::dispatch(std::span<const uint8_t> d, const SockAddr& source, uint64_t& rx_counter) {
    if (d.empty()) return;
    if (take_stun_answer(d, source)) return;

    uint8_t first = d[0];
    if (first < 0x80) {
        inbound->handle(d, source, socket, false, rx_counter);
        return;
    }
    if (first == relay::kReceive) {
        std::span<const uint8_t> one[] = {d};
        take_relayed(one, source);
        return;
    }
    if (first == relay::kChallenge) {
        {
            std::lock_guard g(relay_link->mu);
            const auto& link = relay_link->value;
            if (!link || !link->is_udp(source)) return;
        }
        if (!prover) return;
        if (auto proof = prover->answer(d)) (void)socket->send_to(*proof, vq::net64::wire(source));
        return;
    }
    if (relay_serving->load(std::memory_order_relaxed))
        relay_server_handle(d, source, *socket, *relay_forwarding, clock->now());
}

Result<void> DataPlane::spawn_inbound() {
    std::optional<FrameReceiver> local_rx;
    {
        std::lock_guard g(relay_local_rx->mu);
        local_rx.swap(relay_local_rx->value);
    }
    if (local_rx) {
        auto body = [rx = std::move(*local_rx), stop = stop, sessions = sessions, tun = tun,
                     relay_forwarding = relay_forwarding, socket = socket, vpn_state = vpn_state,
                     log = log, clock = clock]() mutable {
            std::vector<uint8_t> frame;
            // Answers go back to the client through the forwarding table, as a send
            // frame from this device to the key it names.
            auto reply = [&](std::span<const uint8_t> f) {
                if (!keyed_frame(f, relay::kSend)) return;
                std::lock_guard g(relay_forwarding->mu);
                relay_forwarding->value.send_from_self(key_at(f), f.subspan(relay::kMinKeyedFrame),
                                                       *socket);
            };
            while (!stop->load(std::memory_order_relaxed)) {
                auto st = rx.recv_timeout(frame, std::chrono::milliseconds(200));
                if (st == FrameReceiver::Status::Closed) return;
                if (st == FrameReceiver::Status::Timeout) continue;
                std::optional<uint32_t> exit_vid;
                {
                    std::lock_guard g(vpn_state->mu);
                    exit_vid = vpn_state->value.consume_vid;
                }
                (void)process_relay_recv(frame, *sessions, *tun, false, reply, clock->now(),
                                         exit_vid, log.get());
            }
        };
        if (auto r = spawn_named("wg-relay-local", std::move(body), *log); !r) return r;
    }

    RxPath rx_path = RxPath::of(*this);
    rx_path.writer = std::make_shared<AdapterWriter>(tun);
    auto write_body = [stop = stop, writer = rx_path.writer]() { writer->run(*stop); };
    if (auto r = spawn_named("wg-rx-write", std::move(write_body), *log); !r) return r;

    auto body = [stop = stop, gso = gso, gro = gro, rx = std::move(rx_path)]() mutable {
        std::vector<uint8_t> buf(kRecvBuffer, 0);
        uint64_t rx_counter = 0;
        std::string last_error;
        std::optional<Instant> last_error_log;
        while (!stop->load(std::memory_order_relaxed)) {
            Result<RecvRun> got = std::unexpected(vq::Error{ErrorKind::Other, "socket closed"});
            bool open = rx.socket->with_fd(
                [&](int fd) { got = udp_batch::recv_coalesced(fd, gso, gro, buf); });
            if (!got) {
                if (stop->load()) return;
                if (open && silent_recv_error(got.error())) continue;
                // A persistent failure must not spin: pause, and say so only now and then.
                Instant now = rx.clock->now();
                if (got.error().text != last_error || !last_error_log ||
                    whole_secs(*last_error_log, now) >= kRecvErrorLogSecs) {
                    (*rx.log)("data_plane: udp recv error: " + got.error().text);
                    last_error = got.error().text;
                    last_error_log = now;
                }
                std::this_thread::sleep_for(kRecvErrorPause);
                continue;
            }
            const RecvRun& run = *got;
            rx.dispatch_run(std::span<const uint8_t>(buf.data(), run.bytes), run.segment_size,
                            run.source, rx_counter);
        }
    };
    return spawn_named("wg-rx", std::move(body), *log);
}

}  // namespace vq::wg
