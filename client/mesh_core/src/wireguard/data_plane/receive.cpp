#include "wireguard/data_plane/receive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "ice/stun.h"
#include "net64/net64.h"
#include "vq/common/bytes.h"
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
// Relayed messages.

bool process_relay_recv(DataPlaneState& st, std::span<const uint8_t> frame, bool via_link,
                        const RelayReplyFn& reply, Instant now) {
    if (!keyed_frame(frame, relay::kReceive)) return false;
    std::span<const uint8_t> message = frame.subspan(relay::kMinKeyedFrame);

    std::optional<uint32_t> exit_vid = st.vpn.exit_vid();
    std::lock_guard g(st.peers.mu);
    PeerSession* peer = nullptr;
    for (auto& [vid, p] : st.peers.table) {
        if (std::memcmp(p.public_key.data(), frame.data() + relay::kHeaderLen, 32) == 0) {
            peer = &p;
            break;
        }
    }
    if (!peer) return false;

    std::span<uint8_t> scratch = inbound_scratch();
    WgSession::View out = peer->wg->handle_incoming_into(nullptr, message, scratch);
    switch (out.kind) {
        case SessionOutput::Kind::Nothing:
            return false;
        case SessionOutput::Kind::CookieAccepted:
            ++peer->traffic.rx_cookie;
            return false;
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
            bool exit_peer = exit_vid && *exit_vid == peer->vid;
            if (admit_decrypted(*peer, out.bytes, is_internet_bound(out.bytes), exit_peer,
                                st.log_line, now))
                (void)st.tun->write_packet(out.bytes);
            break;
        }
    }
    peer->last_relay_rx = peer->last_rx;
    ++peer->traffic.rx_relay;
    if (via_link) peer->via_relay = true;
    return true;
}

void relay_server_handle(std::span<const uint8_t> frame, const SockAddr& source, UdpSocket& socket,
                         RelayGroup& relay) {
    if (frame.empty()) return;
    switch (frame[0]) {
        case relay::kTouch: {
            std::lock_guard g(relay.mu);
            relay.forwarding.touch_udp(source);
            return;
        }
        case relay::kSend: {
            if (!keyed_frame(frame, relay::kSend)) return;
            std::lock_guard g(relay.mu);
            RelayForwarding& fwd = relay.forwarding;
            fwd.touch_udp(source);
            auto from = fwd.key_for_addr(source);
            if (!from) return;
            fwd.forward(*from, key_at(frame), frame.subspan(relay::kMinKeyedFrame), socket);
            return;
        }
        case relay::kRegistration: {
            if (frame.size() != relay::kMinKeyedFrame || relay::frame_body_len(frame) != 32) return;
            std::lock_guard g(relay.mu);
            relay.forwarding.register_udp(key_at(frame), source);
            return;
        }
        default:
            return;
    }
}

// ---------------------------------------------------------------------------------
// "wg-rx".

RxPath::RxPath(std::shared_ptr<DataPlaneState> state, std::shared_ptr<AdapterWriter> writer)
    : st_(std::move(state)),
      inbound_(std::make_shared<WgInbound>(st_)),
      writer_(std::move(writer)) {}

bool looks_like_stun_answer(std::span<const uint8_t> d) {
    return d.size() >= vq::ice::kStunHeaderLen && d[0] == 0x01 && d[1] == 0x01 &&
           load_be32(d.data() + 4) == vq::ice::kStunMagicCookie;
}

bool RxPath::take_stun_answer(std::span<const uint8_t> d, const SockAddr& source) {
    if (!looks_like_stun_answer(d)) return false;
    auto id = vq::ice::transaction_id_of(d);
    bool ours = false;
    {
        std::lock_guard g(st_->stun.mu);
        const auto& list = st_->stun.servers;
        if (std::find(list.begin(), list.end(), source) == list.end()) return false;
        // From a server we asked: only the answer to a request still outstanding counts.
        // Anything else from that address is dropped (it cannot be WireGuard either: a
        // WireGuard message has zeros where a Binding response has its type's low byte).
        if (id) ours = st_->stun.pending.take(*id, st_->now());
    }
    if (!ours) return true;
    auto mapped = vq::ice::parse_binding_response(d);
    if (mapped) stun_update(source, *mapped);
    return true;
}

void RxPath::stun_update(const SockAddr& server, const SockAddr& mapped) {
    Instant now = st_->now();
    bool learned = false;
    {
        std::lock_guard g(st_->stun.mu);
        st_->stun.last_reply = now;
        auto& obs = st_->stun.observations;
        auto it = std::find_if(obs.begin(), obs.end(),
                               [&](const StunObservation& o) { return o.server == server; });
        if (it != obs.end()) {
            it->mapped = mapped;
            it->at = now;
        } else {
            obs.push_back(StunObservation{server, mapped, now});
        }
        auto& refl = st_->stun.reflexive;
        // An IPv6 answer never displaces the IPv4 address that peers dial.
        if (mapped.is_v6() && refl && refl->is_v4()) return;
        learned = !refl || !(*refl == mapped);
        refl = mapped;
    }
    if (learned) st_->log("data_plane: reflexive address learned: " + mapped.to_string());
}

void RxPath::dispatch_run(std::span<const uint8_t> run, size_t segment_size, const SockAddr& source,
                          uint64_t& rx_counter) {
    // WireGuard datagrams of a run go to the handler together; anything else in between
    // (STUN, relay frames) takes its own way, in order.
    thread_local std::vector<std::span<const uint8_t>> wg_run;
    wg_run.clear();
    auto flush = [&] {
        if (wg_run.empty()) return;
        inbound_->handle_run(wg_run, source, st_->socket, false, rx_counter, writer_.get());
        wg_run.clear();
    };
    size_t seg = std::max<size_t>(segment_size, 1);
    for (size_t off = 0; off < run.size(); off += seg) {
        auto d = run.subspan(off, std::min(seg, run.size() - off));
        if (!d.empty() && d[0] < 0x80 && !looks_like_stun_answer(d)) {
            wg_run.push_back(d);
            continue;
        }
        flush();
        dispatch(d, source, rx_counter);
    }
    flush();
}

void RxPath::dispatch(std::span<const uint8_t> d, const SockAddr& source, uint64_t& rx_counter) {
    if (d.empty()) return;
    if (take_stun_answer(d, source)) return;

    uint8_t first = d[0];
    if (first < 0x80) {
        inbound_->handle(d, source, st_->socket, false, rx_counter);
        return;
    }
    if (first == relay::kReceive) {
        std::optional<RelayLink> link = st_->relay.link_copy();
        if (!link || link->kind != RelayLink::Kind::Udp || !(link->udp == source)) return;
        UdpSocket& sock = *st_->socket;
        auto reply = [&sock, &source](std::span<const uint8_t> frame) {
            (void)sock.send_to(frame, vq::net64::wire(source));
        };
        if (process_relay_recv(*st_, d, true, reply, st_->now()))
            st_->relay.push_event(RelayEvent::FrameReceived);
        return;
    }
    if (st_->relay.serving.load(std::memory_order_relaxed))
        relay_server_handle(d, source, *st_->socket, st_->relay);
}

void run_relay_local(DataPlaneState& st, FrameReceiver& frames) {
    std::vector<uint8_t> frame;
    // Answers go back to the client through the forwarding table, as a send frame from
    // this device to the key it names.
    auto reply = [&st](std::span<const uint8_t> f) {
        if (!keyed_frame(f, relay::kSend)) return;
        std::lock_guard g(st.relay.mu);
        st.relay.forwarding.send_from_self(key_at(f), f.subspan(relay::kMinKeyedFrame), *st.socket);
    };
    while (!st.stop.raised()) {
        auto got = frames.recv_timeout(frame, std::chrono::milliseconds(200));
        if (got == FrameReceiver::Status::Closed) return;
        if (got == FrameReceiver::Status::Timeout) continue;
        (void)process_relay_recv(st, frame, false, reply, st.now());
    }
}

void run_receive(RxPath& rx) {
    DataPlaneState& st = rx.state();
    std::vector<uint8_t> buf(kRecvBuffer, 0);
    uint64_t rx_counter = 0;
    std::string last_error;
    std::optional<Instant> last_error_log;
    while (!st.stop.raised()) {
        Result<RecvRun> got = std::unexpected(vq::Error{ErrorKind::Other, "socket closed"});
        bool open = st.socket->with_fd(
            [&](int fd) { got = udp_batch::recv_coalesced(fd, st.id.gso, st.id.gro, buf); });
        if (!got) {
            if (st.stop.raised()) return;
            if (open && silent_recv_error(got.error())) continue;
            // A persistent failure must not spin: pause, and say so only now and then.
            Instant now = st.now();
            if (got.error().text != last_error || !last_error_log ||
                whole_secs(*last_error_log, now) >= kRecvErrorLogSecs) {
                st.log("data_plane: udp recv error: " + got.error().text);
                last_error = got.error().text;
                last_error_log = now;
            }
            st.stop.wait_for(kRecvErrorPause);
            continue;
        }
        const RecvRun& run = *got;
        rx.dispatch_run(std::span<const uint8_t>(buf.data(), run.bytes), run.segment_size,
                        run.source, rx_counter);
    }
}

}  // namespace vq::wg
