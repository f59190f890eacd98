#include "wireguard/relay/relay_tcp443.h"

#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "vq/common/sockaddr.h"
#include "vq/common/thread.h"
#include "wireguard/relay/relay_frame.h"
#include "wireguard/relay/relay_tls.h"

namespace vq::wg {

namespace {

using tls::Fd;
using tls::TlsStream;

constexpr std::chrono::milliseconds kConnectLimit{10000};
constexpr std::chrono::milliseconds kSetupLimit{10000};
constexpr std::chrono::milliseconds kSessionRead{50};
constexpr std::chrono::milliseconds kSessionWrite{10000};
constexpr std::chrono::milliseconds kSlice{100};
constexpr uint32_t kMaxBackoff = 15;  // doubled: 30 s
constexpr int64_t kLogEverySecs = 60;
constexpr int64_t kResetAfterSecs = 60;
constexpr size_t kReadSize = 8192;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return s;
}

bool valid_dns_name(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    size_t label = 0;
    for (size_t i = 0; i < host.size(); ++i) {
        char c = host[i];
        if (c == '.') {
            if (label == 0 && i + 1 != host.size()) return false;
            label = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok || ++label > 63) return false;
    }
    return true;
}

uint32_t secure_random() {
    uint32_t v = 0;
    if (::getrandom(&v, sizeof v, 0) != sizeof v) v = 0;
    return v;
}

int64_t whole_secs(Duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

struct ClientThread {
    std::string host;
    uint16_t port = 0;
    std::string path;
    std::vector<uint8_t> registration;
    FrameReceiver queue;
    FrameSender reply_queue;
    tls::SslCtx ctx;
    std::shared_ptr<Tcp443Relay::Flags> flags;
    std::function<void(const std::string&)> log;
    std::function<void(std::span<const uint8_t>, const RelayReplyFn&)> on_frame;
    Tcp443Env env;

    uint32_t backoff = 1;
    std::optional<Instant> last_fail_log;
    uint32_t unlogged = 0;

    bool stopped() const { return flags->stop.load(); }

    void dial_failed(const Error& e) {
        Instant now = env.clock->now();
        if (last_fail_log && whole_secs(now - *last_fail_log) <= kLogEverySecs - 1) {
            if (unlogged < UINT32_MAX) ++unlogged;
            return;
        }
        std::string suffix =
            unlogged ? " (" + std::to_string(unlogged) + " more since last log)" : "";
        std::string target = host + ":" + std::to_string(port);
        if (is_pin_mismatch(e.text))
            log("relay_tcp443: PIN MISMATCH dialing " + target +
                " — the endpoint presented another certificate; not our relay device (" + e.text +
                ")" + suffix);
        else
            log("relay_tcp443: dial to " + target + " failed (" + e.text + ")" + suffix);
        unlogged = 0;
        last_fail_log = now;
    }

    void session(Tcp443Established& est) {
        std::vector<uint8_t> stale;
        while (queue.try_recv(stale) == FrameReceiver::Status::Item) {
        }
        if (est.stream) (void)est.stream->write_all(registration, kSessionWrite);
        flags->connected = true;
        log("relay_tcp443: session established with " + host + ":" + std::to_string(port) +
            " (pin verified)");
        Instant start = env.clock->now();
        try {
            env.run_session(est);
        } catch (...) {
            flags->connected = false;
            std::fputs("relay_tcp443: frame handler panicked — dropping connection, reconnecting\n",
                       stderr);
        }
        flags->connected = false;
        est.stream.reset();
        if (whole_secs(env.clock->now() - start) >= kResetAfterSecs) backoff = 1;
    }

    // False when stop came during the wait.
    bool wait() {
        auto left = std::chrono::milliseconds(backoff * 1000ull + env.random() % 1000);
        while (left.count() > 0) {
            if (stopped()) return false;
            auto slice = std::min(left, kSlice);
            env.sleep(slice);
            left -= slice;
        }
        return true;
    }

    void run() {
        while (!stopped()) {
            auto est = env.dial();
            if (!est) {
                dial_failed(est.error());
            } else {
                if (stopped()) return;
                session(*est);
            }
            if (stopped() || !wait() || stopped()) return;
            backoff = 2 * std::min(backoff, kMaxBackoff);
        }
    }
};

}  // namespace

bool write_queued(TlsStream& stream, FrameReceiver& queue, std::chrono::milliseconds limit) {
    // Frames of a packet burst share records: one frame per record costs a record's
    // overhead and a system call each, and a write of several records goes to the TLS
    // layer in one call.
    constexpr size_t kBatch = 64 * 1024;
    thread_local std::vector<uint8_t> batch;
    std::vector<uint8_t> frame;
    batch.clear();
    while (queue.try_recv(frame) == FrameReceiver::Status::Item) {
        batch.insert(batch.end(), frame.begin(), frame.end());
        if (batch.size() >= kBatch) {
            if (!stream.write_all(batch, limit)) return false;
            batch.clear();
        }
    }
    return batch.empty() || stream.write_all(batch, limit).has_value();
}

bool is_pin_mismatch(const std::string& error_text) {
    std::string l = lower(error_text);
    return l.find("fingerprint") != std::string::npos || l.find("certificate") != std::string::npos;
}

Result<http::UpgradeAnswer> read_upgrade_response(TlsStream& stream,
                                                  std::chrono::milliseconds limit) {
    return http::read_upgrade_response([&]() -> Result<std::vector<uint8_t>> {
        uint8_t buf[512];
        auto r = stream.read(buf, limit);
        switch (r.got) {
            case TlsStream::Got::Data:
                return std::vector<uint8_t>(buf, buf + r.n);
            case TlsStream::Got::Eof:
                return std::vector<uint8_t>();
            case TlsStream::Got::Idle:
                return fail(ErrorKind::TimedOut, "timed out waiting for the relay");
            case TlsStream::Got::Failed:
                break;
        }
        return std::unexpected(r.error);
    });
}

Result<Tcp443Established> connect_stream(SSL_CTX* ctx, const std::string& host, uint16_t port,
                                         const std::string& path) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
        return fail(ErrorKind::NotFound, ::gai_strerror(rc));
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(res, ::freeaddrinfo);
    if (!res) return fail(ErrorKind::NotFound, "relay domain did not resolve");
    Result<Fd> fd = fail(ErrorKind::NotFound, "relay domain did not resolve");
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
        fd = tls::connect_within(ai->ai_addr, ai->ai_addrlen, kConnectLimit);
        if (fd) break;
    }
    if (!fd) return std::unexpected(fd.error());
    tls::set_nodelay(fd->get());

    bool is_ip = vq::net::SockAddr::parse_ip(host).has_value();
    if (!is_ip && !valid_dns_name(host))
        return fail(ErrorKind::InvalidInput, "invalid relay domain for SNI");
    auto stream = TlsStream::create(std::move(*fd), ctx, TlsStream::Role::Client);
    if (!stream) return std::unexpected(stream.error());
    if (!is_ip && SSL_set_tlsext_host_name((*stream)->ssl(), host.c_str()) != 1)
        return fail(tls::take_ssl_errors("cannot set the server name"));

    std::string request = http::upgrade_request(path, host);
    if (auto w = (*stream)->write_all(
            std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()),
            kSetupLimit);
        !w)
        return std::unexpected(w.error());
    auto answer = read_upgrade_response(**stream, kSetupLimit);
    if (!answer) return std::unexpected(answer.error());
    if (!answer->upgraded)
        return fail(ErrorKind::ConnectionRefused, "relay did not answer 101 Upgrade");
    return Tcp443Established{std::move(*stream), std::move(answer->leftover)};
}

void run_connection(TlsStream& stream, std::vector<uint8_t> leftover, FrameReceiver& queue,
                    const std::atomic<bool>& stop, Waker& waker,
                    const Tcp443FrameHandler& handler) {
    std::vector<uint8_t> buf = std::move(leftover);
    if (relay::drain_frames(buf, handler)) return;
    stream.set_wake_fd(waker.fd());
    std::vector<uint8_t> rbuf(kReadSize);
    while (!stop.load()) {
        waker.drain();
        if (!write_queued(stream, queue, kSessionWrite)) return;
        auto r = stream.read(rbuf, kSessionRead);
        if (r.got == TlsStream::Got::Idle) continue;
        if (r.got != TlsStream::Got::Data) return;
        buf.insert(buf.end(), rbuf.begin(), rbuf.begin() + static_cast<std::ptrdiff_t>(r.n));
        if (relay::drain_frames(buf, handler)) return;
    }
}

Result<std::shared_ptr<Tcp443Relay>> Tcp443Relay::connect(
    std::string host, uint16_t port, std::string path, const Key32& pin,
    std::vector<uint8_t> registration, std::function<void(const std::string&)> log,
    std::function<void(std::span<const uint8_t> frame, const RelayReplyFn& reply)> on_frame,
    Tcp443Env env) {
    auto ctx = build_pinned_config(pin);
    if (!ctx) return std::unexpected(ctx.error());

    std::shared_ptr<Tcp443Relay> handle(new Tcp443Relay());
    handle->addr_ = host + ":" + std::to_string(port);
    handle->pin_ = pin;
    handle->flags_ = std::make_shared<Flags>();
    std::shared_ptr<Waker> waker(handle->flags_, &handle->flags_->waker);
    auto [sender, receiver] = BoundedChannel<std::vector<uint8_t>>::create(kQueueCapacity, waker);
    handle->sender_ = sender;

    auto t = std::make_shared<ClientThread>();
    t->host = std::move(host);
    t->port = port;
    t->path = std::move(path);
    t->registration = std::move(registration);
    t->queue = std::move(receiver);
    t->reply_queue = std::move(sender);
    t->ctx = *ctx;
    t->flags = handle->flags_;
    t->log = [flags = handle->flags_, log = std::move(log)](const std::string& line) {
        std::lock_guard g(flags->log_mu);
        if (flags->log_open) log(line);
    };
    t->on_frame = std::move(on_frame);
    t->env = std::move(env);
    if (!t->env.clock) t->env.clock = vq::SystemClock::shared();
    if (!t->env.sleep)
        t->env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    if (!t->env.random) t->env.random = secure_random;
    ClientThread* raw = t.get();
    if (!t->env.dial)
        t->env.dial = [raw] {
            return connect_stream(raw->ctx.get(), raw->host, raw->port, raw->path);
        };
    if (!t->env.run_session) {
        t->env.run_session = [raw](Tcp443Established& est) {
            // Answers (a handshake response, a registration proof) go out through the
            // link's own queue, in order with everything else.
            RelayReplyFn reply = [raw](std::span<const uint8_t> bytes) {
                (void)raw->reply_queue.try_send(std::vector<uint8_t>(bytes.begin(), bytes.end()));
            };
            Tcp443FrameHandler handler = [raw, &reply](std::span<const uint8_t> frame) {
                raw->on_frame(frame, reply);
            };
            run_connection(*est.stream, std::move(est.leftover), raw->queue, raw->flags->stop,
                           raw->flags->waker, handler);
        };
    }
    auto started = vq::start_thread(
        "",
        [t]() mutable {
            t->run();
            // The thread's own sender goes with it, so nothing is queued for nobody.
            t->reply_queue.reset();
            // Everything the thread holds (the TLS context among it) is let go before it
            // reports its end: a caller that waits for the end may free what remains.
            auto on_exit = std::move(t->env.on_exit);
            t.reset();
            if (on_exit) on_exit();
        },
        nullptr);
    if (!started) return std::unexpected(started.error());
    started->detach();
    return handle;
}

Tcp443Relay::~Tcp443Relay() {
    flags_->stop = true;
    flags_->waker.wake();
    std::lock_guard g(flags_->log_mu);
    flags_->log_open = false;
}

void Tcp443Relay::send(std::span<const uint8_t> frame) {
    (void)sender_.try_send(std::vector<uint8_t>(frame.begin(), frame.end()));
}

bool Tcp443Relay::connected() const {
    return flags_->connected.load();
}

}  // namespace vq::wg
