#include "wireguard/relay/relay_tls_server.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "vq/common/fd.h"
#include "vq/common/thread.h"
#include "wireguard/channel.h"
#include "wireguard/relay/http_upgrade.h"
#include "wireguard/relay/registration.h"
#include "wireguard/relay/relay_frame.h"
#include "wireguard/relay/relay_tcp443.h"
#include "wireguard/relay/relay_tls.h"
#include "wireguard/relay/tls_stream.h"
#include "wireguard/udp_socket.h"

namespace vq::wg {

namespace {

using tls::Fd;
using tls::TlsStream;

constexpr size_t kOutboundCapacity = 1024;
constexpr size_t kHeadRead = 512;
constexpr size_t kStreamRead = 16384;  // one TLS record's worth
constexpr size_t kStreamBatch = 256 * 1024;
constexpr auto kLogEvery = std::chrono::seconds(60);

// Connection ids go on across servers for the life of the process.
std::atomic<uint64_t> g_conn_seq{0};

struct RateLimit {
    std::mutex mu;
    std::optional<Instant> last;
};
RateLimit& rate_limit() {
    static RateLimit r;
    return r;
}

std::string peer_text(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
    auto a = vq::net::SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    return a ? a->to_string() : "?";
}

std::chrono::milliseconds until(Instant now, Instant deadline, std::chrono::milliseconds cap) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
    return std::min(left, cap);
}

Result<void> write_text(TlsStream& s, const std::string& text, std::chrono::milliseconds limit) {
    return s.write_all(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                       limit);
}

// Waits, within the head deadline, until the client has sent something (its TLS hello)
// or the connection ends, and tells its seat when it spoke: a client that talks keeps
// its seat longer than those that only hold a connection (relay_admission.h).
void wait_first_bytes(int fd, const RelayTlsShared& sh, const std::atomic<bool>& stop,
                      Instant deadline, RelayAdmission::Slot& slot) {
    while (!stop.load(std::memory_order_relaxed)) {
        Instant now = sh.clock->now();
        if (now >= deadline) return;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(until(now, deadline, sh.timings.head_poll).count()));
        if (r < 0 && errno != EINTR) return;
        if (r <= 0) continue;
        char first;
        if (::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
            slot.advance(RelayAdmission::Progress::spoke);
        return;
    }
}

// The request head: TLS and the head together within the deadline, whatever the client
// sends meanwhile. The seat, when it has one, hears of the handshake's end: a client
// that got that far is further along than any that has only sent bytes.
Result<http::HeadCollector> read_head(TlsStream& s, const RelayTlsShared& sh,
                                      const std::atomic<bool>& stop, Instant deadline,
                                      RelayAdmission::Slot* slot) {
    http::HeadCollector head;
    uint8_t buf[kHeadRead];
    bool handshaken = false;
    for (;;) {
        if (stop.load(std::memory_order_relaxed))
            return fail(ErrorKind::ConnectionAborted, "server stopping");
        Instant now = sh.clock->now();
        if (now >= deadline) return fail(ErrorKind::TimedOut, "request head deadline");
        const auto limit = until(now, deadline, sh.timings.head_poll);
        // The handshake first, on its own: a read would wait on for the request and tell
        // the seat only once it came.
        auto r = handshaken ? s.read(buf, limit) : s.handshake(limit);
        if (!handshaken && r.got == TlsStream::Got::Data) {
            handshaken = true;
            if (slot) slot->advance(RelayAdmission::Progress::handshaken);
            continue;
        }
        switch (r.got) {
            case TlsStream::Got::Idle:
                continue;
            case TlsStream::Got::Eof:
                return fail(ErrorKind::UnexpectedEof, "closed before request head");
            case TlsStream::Got::Failed:
                return std::unexpected(r.error);
            case TlsStream::Got::Data:
                break;
        }
        switch (head.feed(std::span<const uint8_t>(buf, r.n))) {
            case http::HeadCollector::State::Complete:
                return head;
            case http::HeadCollector::State::TooLarge:
                return fail(ErrorKind::InvalidData, "request header too large");
            case http::HeadCollector::State::NeedMore:
                break;
        }
    }
}

void relay_stream(TlsStream& s, std::vector<uint8_t> buf, const RelayTlsConn& c,
                  const std::string& who, const std::string& token) {
    const RelayTlsShared& sh = *c.shared;
    auto waker = std::make_shared<Waker>();
    auto [queue, outbound] = BoundedChannel<std::vector<uint8_t>>::create(kOutboundCapacity, waker);
    s.set_wake_fd(waker->fd());
    RelayStreamConn conn{c.id, std::nullopt, queue};
    const Instant started = sh.clock->now();

    // Anyone may ask for the upgrade; only a device that proves its key within the
    // deadline stays, and only it is told of in the log each time.
    ProofWait proof(c.slot, started, sh.timings.proof_deadline);
    ProofWait::Verdict verdict = ProofWait::Verdict::waiting;
    bool told_challenged = false;
    auto admitted = [&] {
        if (conn.challenged && !told_challenged && c.slot) {
            c.slot->advance(RelayAdmission::Progress::challenged);
            told_challenged = true;
        }
        verdict = proof.check(conn.registration.has_value(), sh.clock->now());
        if (verdict == ProofWait::Verdict::entered)
            sh.log(who + " entered the relay stream (101 " + token + ")");
        return !ProofWait::ends(verdict);
    };

    auto stream = [&] {
        if (dispatch_all(buf, conn, sh) || !admitted()) return;
        Instant last_received = sh.clock->now();
        uint8_t rbuf[kStreamRead];
        while (!c.stop->load(std::memory_order_relaxed)) {
            waker->drain();
            if (!write_queued(s, outbound, sh.timings.write_limit)) return;
            auto r = s.read(rbuf, sh.timings.stream_poll);
            if (r.got == TlsStream::Got::Idle) {
                if (!admitted()) return;
                // Only what the client sends counts: a client that only receives goes.
                if (sh.clock->now() - last_received > sh.timings.idle) return;
                continue;
            }
            if (r.got != TlsStream::Got::Data) return;
            buf.insert(buf.end(), rbuf, rbuf + r.n);
            // What has already arrived is taken in the same pass (a record is at most
            // 16 KiB), so that its frames are forwarded together.
            while (buf.size() < kStreamBatch) {
                r = s.read(rbuf, std::chrono::milliseconds(0));
                if (r.got != TlsStream::Got::Data) break;
                buf.insert(buf.end(), rbuf, rbuf + r.n);
            }
            bool ended = r.got == TlsStream::Got::Eof || r.got == TlsStream::Got::Failed;
            if (dispatch_all(buf, conn, sh) || !admitted() || ended) return;
            last_received = sh.clock->now();
        }
    };
    stream();

    if (conn.registration) {
        vq::MutexLock g(*sh.table_mu);
        sh.table->remove_tcp(*conn.registration, c.id);
    }
    outbound.close();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(sh.clock->now() - started);
    std::string after = "closed after " + std::to_string(secs.count()) + "s";
    if (proof.proven())
        sh.log(who + " " + after);
    else if (verdict == ProofWait::Verdict::no_seat)
        log_rate_limited(sh, who + " proved its key while every relay seat was taken — " + after);
    else
        log_rate_limited(sh, who + " proved no relay key — " + after);
}

class RunningServer final : public RelayTlsServer {
  public:
    RunningServer(const Key32& pin, const vq::net::SockAddr& local) : RelayTlsServer(pin, local) {}
    ~RunningServer() override {
        stop_->store(true);
        if (accept_.joinable()) accept_.join();
    }
    uint32_t active_connections() const override { return active_->load(); }

    std::shared_ptr<RelayAdmission> admission_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<uint32_t>> active_ = std::make_shared<std::atomic<uint32_t>>(0);
    vq::Thread accept_;
};

void accept_loop(Fd listener, tls::SslCtx ctx, std::shared_ptr<const RelayTlsShared> sh,
                 std::shared_ptr<RelayAdmission> admission, std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<std::atomic<uint32_t>> active) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    std::string local;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        if (auto a = vq::net::SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len))
            local = a->to_string();
    sh->log("relay_tls_server: 443 disguise listening on " + local);

    while (!stop->load(std::memory_order_relaxed)) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        int fd = sh->accept
                     ? sh->accept(listener.get(), reinterpret_cast<sockaddr*>(&from), &from_len)
                     : ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&from), &from_len,
                                 SOCK_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            // Taken-over connections whose hold ended go while nobody new comes.
            admission->shut_due();
            if (accept_error_is_transient(e)) {
                pollfd p{listener.get(), POLLIN, 0};
                (void)::poll(&p, 1, static_cast<int>(sh->timings.accept_poll.count()));
            } else {
                // No descriptor left (or worse): the connection stays queued and the
                // listener readable, so waiting on it would spin. Pause instead.
                std::this_thread::sleep_for(sh->timings.accept_pause);
            }
            continue;
        }
        Fd conn(fd);
        // No seat: closed at once, before any TLS byte.
        auto source =
            vq::net::SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from), from_len);
        if (!source) continue;
        auto seat = admission->admit(*source, conn.get());
        if (!seat) continue;
        auto slot = std::make_shared<RelayAdmission::Slot>(std::move(*seat));
        active->fetch_add(1, std::memory_order_relaxed);
        uint64_t id = g_conn_seq.fetch_add(1, std::memory_order_relaxed);
        auto body = [fd = conn.release(), ctx, sh, stop, active, id, slot]() mutable {
            RelayTlsConn c{fd, ctx.get(), sh.get(), id, stop.get(), std::move(slot)};
            try {
                if (sh->handler)
                    sh->handler(c);
                else
                    handle_conn(c);
            } catch (...) {
                sh->log("relay_tls_server: connection handler panicked — dropped (relay stays up)");
            }
            if (c.fd >= 0) ::close(c.fd);
            c.slot.reset();
            active->fetch_sub(1, std::memory_order_relaxed);
        };
        auto t = vq::start_thread("vq-relay-443-conn", std::move(body), nullptr);
        if (t) {
            t->detach();
        } else {
            ::close(fd);
            active->fetch_sub(1, std::memory_order_relaxed);
        }
    }
}

}  // namespace

void log_rate_limited(const RelayTlsShared& shared, const std::string& line) {
    Instant now = shared.clock->now();
    {
        RateLimit& r = rate_limit();
        std::lock_guard g(r.mu);
        if (r.last && now - *r.last < kLogEvery) return;
        r.last = now;
    }
    shared.log(line);
}

void reset_log_rate_limit() {
    RateLimit& r = rate_limit();
    std::lock_guard g(r.mu);
    r.last.reset();
}

bool dispatch_all(std::vector<uint8_t>& buf, RelayStreamConn& conn, const RelayTlsShared& sh) {
    // The send frames of one read are forwarded under one hold of the table, and those
    // for clients on UDP leave afterwards in segmented runs: one frame per lock and per
    // system call kept the connection's thread from carrying more than a few hundred
    // Mbit/s.
    thread_local UdpFrameBatch batch;
    batch.clear();
    // Held across frames, so a scoped MutexLock does not fit; nothing under it is checked.
    std::unique_lock<vq::Mutex> table(*sh.table_mu, std::defer_lock);
    bool oversized = relay::drain_frames(buf, [&](std::span<const uint8_t> frame) {
        const uint8_t type = frame[0];
        const uint32_t len = relay::frame_body_len(frame);
        if (type == relay::kSend) {
            if (len < relay::kKeyLen || !conn.registration) return;
            Key32 to;
            std::copy_n(frame.begin() + relay::kHeaderLen, relay::kKeyLen, to.begin());
            if (!table.owns_lock()) table.lock();
            (void)sh.table->forward(*conn.registration, to, frame.subspan(relay::kMinKeyedFrame),
                                    *sh.socket, &batch);
            return;
        }
        if (table.owns_lock()) table.unlock();
        const Instant now = sh.clock->now();
        if (type == relay::kRegistration) {
            // A bare registration proves nothing: it earns a challenge, answered here.
            if (len != relay::kKeyLen) return;
            Key32 key;
            std::copy_n(frame.begin() + relay::kHeaderLen, relay::kKeyLen, key.begin());
            std::optional<relay::Challenge> challenge;
            {
                vq::MutexLock g(*sh.table_mu);
                challenge = sh.table->registration_challenge(key, conn.id, now);
            }
            if (challenge &&
                conn.queue.try_send(std::vector<uint8_t>(challenge->begin(), challenge->end())))
                conn.challenged = true;
        } else if (type == relay::kProof) {
            if (!relay::is_proof(frame)) return;
            vq::MutexLock g(*sh.table_mu);
            if (auto key = sh.table->register_proven_tcp(frame, conn.id, conn.queue, now))
                conn.registration = key;
        } else if (type == relay::kTouch) {
            if (!conn.registration) return;
            vq::MutexLock g(*sh.table_mu);
            sh.table->touch_key(*conn.registration, now);
        }
    });
    if (table.owns_lock()) table.unlock();
    if (!batch.datagrams.empty())
        sh.socket->with_fd(
            [&](int fd) { udp_batch::send_runs(fd, sh.gso, batch.buffer, batch.datagrams); });
    return oversized;
}

void handle_conn(RelayTlsConn& c) {
    Fd fd(std::exchange(c.fd, -1));
    const RelayTlsShared& sh = *c.shared;
    const std::string peer = peer_text(fd.get());
    tls::set_nodelay(fd.get());
    // TLS and the request head together within the deadline, from here.
    const Instant deadline = sh.clock->now() + sh.timings.head_deadline;
    if (c.slot && !c.slot->proven()) wait_first_bytes(fd.get(), sh, *c.stop, deadline, *c.slot);
    auto stream =
        TlsStream::create(std::move(fd), static_cast<SSL_CTX*>(c.ssl_ctx), TlsStream::Role::Server);
    if (!stream) return;
    TlsStream& s = **stream;
    const std::string who = "relay_tls_server: conn " + std::to_string(c.id) + " from " + peer;

    auto head = read_head(s, sh, *c.stop, deadline, c.slot.get());
    if (!head) {
        log_rate_limited(sh, who + " never entered the relay stream (" + head.error().text + ")");
        return;
    }
    std::string token = http::upgrade_token(head->head());
    if (token.empty()) {
        log_rate_limited(sh, who + " was a non-upgrade request — answered the benign page");
        (void)write_text(s, http::not_found_response(), sh.timings.write_limit);
        return;
    }
    if (c.slot) c.slot->advance(RelayAdmission::Progress::upgraded);
    if (!write_text(s, http::switching_response(token), sh.timings.write_limit)) return;
    relay_stream(s, head->take_rest(), c, who, token);
}

Result<std::shared_ptr<RelayTlsServer>> RelayTlsServer::start(const vq::net::SockAddr& bind,
                                                              RelayCert cert,
                                                              RelayTlsShared shared) {
    auto ctx = build_server_config(cert);
    if (!ctx) return std::unexpected(ctx.error());

    Fd listener(::socket(bind.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return std::unexpected(error_from_errno(errno));
    int one = 1;
    (void)::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener.get(), bind.sa(), bind.len()) != 0 || ::listen(listener.get(), 1024) != 0)
        return std::unexpected(error_from_errno(errno));
    if (auto r = tls::make_nonblocking(listener.get()); !r) return std::unexpected(r.error());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return std::unexpected(error_from_errno(errno));
    auto local = vq::net::SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    if (!local) return fail("listener address unreadable");

    auto server = std::make_shared<RunningServer>(cert.pin, *local);
    server->admission_ = RelayAdmission::create(shared.limits, shared.clock);
    auto sh = std::make_shared<const RelayTlsShared>(std::move(shared));
    auto t = vq::start_thread(
        "vq-relay-443",
        [l = std::make_shared<Fd>(std::move(listener)), ctx = *ctx, sh,
         admission = server->admission_, stop = server->stop_, active = server->active_]() mutable {
            accept_loop(std::move(*l), ctx, sh, admission, stop, active);
        },
        nullptr);
    if (!t) return std::unexpected(t.error());
    server->accept_ = std::move(*t);
    return std::shared_ptr<RelayTlsServer>(std::move(server));
}

}  // namespace vq::wg
