#include "wireguard/data_plane/receive.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "ice/stun.h"
#include "net64/net64.h"
#include "vq/common/bytes.h"
#include "wireguard/relay/registration.h"
#include "wireguard/relay/relay_frame.h"
#include "wireguard/udp_batch.h"
#include "wireguard/wg_session.h"

namespace vq::wg {

namespace {

constexpr size_t kRecvBuffer = 65535;
constexpr auto kRecvErrorPause = std::chrono::milliseconds(50);

// Whether another datagram already waits on the socket.
bool backlogged(UdpSocket& socket) {
    int waiting = 0;
    socket.with_fd([&](int fd) {
        if (::ioctl(fd, SIOCINQ, &waiting) != 0) waiting = 0;
    });
    return waiting > 0;
}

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

RelayedMessage process_relay_recv_locked(DataPlaneState& st, std::span<const uint8_t> frame,
                                         bool via_link, const RelayReplyFn& reply, Instant now,
                                         std::optional<uint32_t> exit_vid,
                                         std::span<uint8_t> scratch) {
    if (!keyed_frame(frame, relay::kReceive)) return {};
    std::span<const uint8_t> message = frame.subspan(relay::kMinKeyedFrame);

    PeerSession* peer = st.peers.find_key(key_at(frame));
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
            bool exit_peer = exit_vid && *exit_vid == peer->vid;
            if (admit_decrypted(*peer, out.bytes, is_internet_bound(out.bytes), exit_peer,
                                st.log_line, now))
                result.packet = out.bytes;
            break;
        }
    }
    peer->last_relay_rx = peer->last_rx;
    ++peer->traffic.rx_relay;
    if (via_link) peer->via_relay = peer->relay_carried = true;
    result.accepted = true;
    return result;
}

bool process_relay_recv(DataPlaneState& st, std::span<const uint8_t> frame, bool via_link,
                        const RelayReplyFn& reply, Instant now) {
    std::optional<uint32_t> exit_vid = st.vpn.exit_vid();
    RelayedMessage m;
    {
        vq::MutexLock g(st.peers.mu);
        m = process_relay_recv_locked(st, frame, via_link, reply, now, exit_vid, inbound_scratch());
        // Written under the lock: the packet lies in this thread's scratch buffer.
        if (!m.packet.empty()) (void)st.tun->write_packet(m.packet);
    }
    return m.accepted;
}

void relay_server_handle(std::span<const uint8_t> frame, const SockAddr& source, UdpSocket& socket,
                         RelayGroup& relay, Instant now) {
    if (frame.empty()) return;
    switch (frame[0]) {
        case relay::kTouch: {
            vq::MutexLock g(relay.mu);
            relay.forwarding.touch_udp(source, now);
            return;
        }
        case relay::kSend: {
            std::span<const uint8_t> one[] = {frame};
            relay_server_send_run(one, source, socket, false, relay, now);
            return;
        }
        case relay::kRegistration: {
            // A registration frame only asks for a challenge; the proof registers.
            if (frame.size() != relay::kMinKeyedFrame || relay::frame_body_len(frame) != 32) return;
            vq::MutexLock g(relay.mu);
            auto challenge = relay.forwarding.registration_challenge(key_at(frame), source, now);
            if (challenge) (void)socket.send_to(*challenge, vq::net64::wire(source));
            return;
        }
        case relay::kProof: {
            vq::MutexLock g(relay.mu);
            relay.forwarding.register_proven_udp(frame, source, now);
            return;
        }
        default:
            return;
    }
}

void relay_server_send_run(std::span<const std::span<const uint8_t>> frames, const SockAddr& source,
                           UdpSocket& socket, bool gso, RelayGroup& relay, Instant now) {
    // The receive frames leave after the lock is released, in segmented runs: a run of
    // one client's frames mostly goes to one destination.
    thread_local UdpFrameBatch batch;
    batch.clear();
    {
        vq::MutexLock g(relay.mu);
        RelayForwarding& fwd = relay.forwarding;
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

RxPath::RxPath(std::shared_ptr<DataPlaneState> state, std::shared_ptr<AdapterWriter> writer,
               std::shared_ptr<RxOpenPool> pool)
    : st_(std::move(state)),
      inbound_(std::make_shared<WgInbound>(st_)),
      writer_(std::move(writer)),
      pool_(std::move(pool)),
      prover_(std::make_shared<relay::RegistrationProver>(st_->id.private_key)) {}

bool looks_like_stun_answer(std::span<const uint8_t> d) {
    return d.size() >= vq::ice::kStunHeaderLen && d[0] == 0x01 && d[1] == 0x01 &&
           load_be32(d.data() + 4) == vq::ice::kStunMagicCookie;
}

bool RxPath::take_stun_answer(std::span<const uint8_t> d, const SockAddr& source) {
    if (!looks_like_stun_answer(d)) return false;
    auto id = vq::ice::transaction_id_of(d);
    bool ours = false;
    {
        vq::MutexLock g(st_->stun.mu);
        if (std::ranges::find(st_->stun.servers, source) == st_->stun.servers.end()) return false;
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
        vq::MutexLock g(st_->stun.mu);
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
                inbound_->handle_run(pending, source, st_->socket, false, rx_counter,
                                     writer_.get());
                break;
            case Kind::RelayReceive:
                take_relayed(pending, source);
                break;
            case Kind::RelaySend:
                if (st_->relay.serving.load(std::memory_order_relaxed))
                    relay_server_send_run(pending, source, *st_->socket, st_->id.gso, st_->relay,
                                          st_->now());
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

bool RxPath::from_relay_link(const SockAddr& source) const {
    vq::MutexLock g(st_->relay.mu);
    return st_->relay.link && st_->relay.link->is_udp(source);
}

void RxPath::take_relayed(std::span<const std::span<const uint8_t>> frames,
                          const SockAddr& source) {
    if (!from_relay_link(source)) return;
    std::optional<uint32_t> exit_vid = st_->vpn.exit_vid();
    UdpSocket& sock = *st_->socket;
    auto reply = [&sock, &source](std::span<const uint8_t> frame) {
        (void)sock.send_to(frame, vq::net64::wire(source));
    };
    // As for direct datagrams, the adapter writes wait until the table is released.
    thread_local std::vector<std::span<const uint8_t>> to_write;
    to_write.clear();
    bool accepted = false;
    Instant now = st_->now();
    {
        vq::MutexLock g(st_->peers.mu);
        std::span<uint8_t> scratch = inbound_scratch();
        for (const auto& frame : frames) {
            RelayedMessage m =
                process_relay_recv_locked(*st_, frame, true, reply, now, exit_vid, scratch);
            accepted |= m.accepted;
            if (m.packet.empty()) continue;
            to_write.push_back(m.packet);
            scratch = scratch.subspan(
                static_cast<size_t>(m.packet.data() + m.packet.size() - scratch.data()));
        }
    }
    if (writer_)
        writer_->push(to_write);
    else
        write_to_adapter(*st_->tun, to_write);
    if (accepted) st_->relay.push_event(RelayEvent::FrameReceived);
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
        std::span<const uint8_t> one[] = {d};
        take_relayed(one, source);
        return;
    }
    if (first == relay::kChallenge) {
        if (!from_relay_link(source)) return;
        if (auto proof = prover_->answer(d))
            (void)st_->socket->send_to(*proof, vq::net64::wire(source));
        return;
    }
    if (st_->relay.serving.load(std::memory_order_relaxed))
        relay_server_handle(d, source, *st_->socket, st_->relay, st_->now());
}

void run_relay_local(DataPlaneState& st, FrameReceiver& frames) {
    std::vector<uint8_t> frame;
    // Answers go back to the client through the forwarding table, as a send frame from
    // this device to the key it names.
    auto reply = [&st](std::span<const uint8_t> f) {
        if (!keyed_frame(f, relay::kSend)) return;
        vq::MutexLock g(st.relay.mu);
        st.relay.forwarding.send_from_self(key_at(f), f.subspan(relay::kMinKeyedFrame), *st.socket);
    };
    while (!st.stop.raised()) {
        auto got = frames.recv_timeout(frame, std::chrono::milliseconds(200));
        if (got == FrameReceiver::Status::Closed) return;
        if (got == FrameReceiver::Status::Timeout) continue;
        (void)process_relay_recv(st, frame, false, reply, st.now());
    }
}

namespace {

// A receive error, logged now and then, after a pause unless it is one of the silent
// kinds. False when the loop ends (stop).
class RecvErrors {
  public:
    explicit RecvErrors(DataPlaneState& st) : st_(st) {}
    bool handle(const vq::Error& e, bool socket_open) {
        if (st_.stop.raised()) return false;
        if (socket_open && silent_recv_error(e)) return true;
        // A persistent failure must not spin: pause, and say so only now and then.
        Instant now = st_.now();
        if (e.text != last_error_ || !last_log_ ||
            whole_secs(*last_log_, now) >= kRecvErrorLogSecs) {
            st_.log("data_plane: udp recv error: " + e.text);
            last_error_ = e.text;
            last_log_ = now;
        }
        st_.stop.wait_for(kRecvErrorPause);
        return true;
    }

  private:
    DataPlaneState& st_;
    std::string last_error_;
    std::optional<Instant> last_log_;
};

Result<RecvRun> receive(DataPlaneState& st, std::span<uint8_t> buf, bool& socket_open) {
    Result<RecvRun> got = std::unexpected(vq::Error{ErrorKind::Other, "socket closed"});
    socket_open = st.socket->with_fd(
        [&](int fd) { got = udp_batch::recv_coalesced(fd, st.id.gso, st.id.gro, buf); });
    return got;
}

void run_receive_inline(RxPath& rx) {
    DataPlaneState& st = rx.state();
    std::vector<uint8_t> buf(kRecvBuffer, 0);
    uint64_t rx_counter = 0;
    RecvErrors errors(st);
    AdapterWriter* writer = rx.writer();
    while (!st.stop.raised()) {
        bool open = false;
        Result<RecvRun> got = receive(st, buf, open);
        if (!got) {
            if (!errors.handle(got.error(), open)) break;
            continue;
        }
        const RecvRun& run = *got;
        // While more datagrams wait on the socket, what this run leaves for the adapter
        // writer waits with the next run's: one wake-up of the writer for several runs.
        bool more = writer && backlogged(*st.socket);
        {
            AdapterWriter::Deferral defer(more);
            rx.dispatch_run(std::span<const uint8_t>(buf).first(run.bytes), run.segment_size,
                            run.source, rx_counter);
        }
        if (writer && !more) writer->wake();
    }
}

void run_receive_pooled(RxPath& rx, RxOpenPool& pool) {
    DataPlaneState& st = rx.state();
    // A run that is not all data, taken out of the batch to be handled here.
    std::vector<uint8_t> own;
    uint64_t& rx_counter = pool.rx_counter();
    RecvErrors errors(st);
    RxBatch* batch = nullptr;
    LoadGauge load;
    auto pooled = [&] {
        return !pool.idle() || pool.takes_all() || load.saturated(LoadGauge::Clock::now());
    };
    bool more = false;  // datagrams waited on the socket after the last receive
    // The batch's runs go to the workers while they hold earlier ones (their place is
    // behind them), or while this thread is nearly always busy. Otherwise this thread
    // handles them: a hand-over would only add a worker's wake-up to the packets' way.
    auto dispatch = [&] {
        if (pooled()) {
            pool.hand_over(batch);
            batch = nullptr;
            return;
        }
        // While more waits on the socket, what these runs leave for the adapter writer
        // waits with the next ones': one wake-up of the writer for several runs.
        AdapterWriter* writer = rx.writer();
        {
            AdapterWriter::Deferral defer(writer && more);
            for (size_t r = 0; r < batch->runs.size(); ++r)
                rx.dispatch_run(batch->run_bytes(r), batch->runs[r].segment_size,
                                batch->runs[r].source, rx_counter);
        }
        if (writer && !more) writer->wake();
        batch->clear();
    };
    while (!st.stop.raised()) {
        if (!batch) {
            if (!(batch = pool.take())) return;
            batch->clear();
        }
        if (!more)
            while (pool.help()) {
            }
        bool open = false;
        Result<RecvRun> got = receive(st, batch->room(), open);
        if (!got) {
            more = false;
            if (!batch->runs.empty()) dispatch();
            if (!errors.handle(got.error(), open)) break;
            continue;
        }
        const RecvRun& run = *got;
        batch->add_run(run.source, run.bytes, run.segment_size);
        size_t r = batch->runs.size() - 1;
        more = backlogged(*st.socket);
        if (!batch->all_transport(r)) {
            // Handshakes, relay frames and the rest keep their place among the data
            // around them: the runs before go first, and this one waits until the
            // workers have delivered them.
            std::span<const uint8_t> bytes = batch->run_bytes(r);
            own.assign(bytes.begin(), bytes.end());
            RxBatch::Run taken = batch->runs[r];
            batch->drop_last_run();
            if (!batch->runs.empty()) dispatch();
            if (!pool.wait_idle()) break;
            rx.dispatch_run(own, taken.segment_size, taken.source, rx_counter);
            if (rx.writer() && !more) rx.writer()->wake();
            continue;
        }
        // While more waits for the workers, the next receive joins this batch, as long
        // as it has room: one hand-over for several receives.
        if (more && !batch->room().empty() && pooled()) continue;
        dispatch();
    }
    if (batch) pool.give_back(batch);
}

}  // namespace

void run_receive(RxPath& rx) {
    if (RxOpenPool* pool = rx.pool())
        run_receive_pooled(rx, *pool);
    else
        run_receive_inline(rx);
}

}  // namespace vq::wg
