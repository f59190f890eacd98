#include "usernat/engine.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vq::usernat {

namespace {

constexpr uint64_t kTagWaker = 0;
constexpr uint64_t kTagNetlink = 2;
constexpr uint64_t kTagListener = 3;  // + index
constexpr size_t kStackReadsPerPass = 256;
constexpr size_t kIntakePerPass = 1024;
constexpr size_t kClientReadsPerEvent = 8;
constexpr size_t kAcceptsPerPass = 64;
constexpr std::chrono::seconds kLineSpacing{10};
constexpr int kIdleWaitMs = 250;
constexpr std::chrono::milliseconds kConnectSlice{200};

int64_t whole_secs(Instant from, Instant to) {
    return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

bool is_tcp_packet(std::span<const uint8_t> p) {
    if (p.size() >= 20 && (p[0] >> 4) == 4) return p[9] == kProtoTcp;
    if (p.size() >= 40 && (p[0] >> 4) == 6) return p[6] == kProtoTcp;
    return false;
}

// What the NAT's threads do with a failure escaping them; they have no names.
vq::PanicHandler panic_to(const LogFn& log) {
    return [log](const std::string& what) { log(vq::panic_line("", what)); };
}

// Connects `fd` (non-blocking) to `dst`, waiting as long as the system's own connect
// time-out allows but giving up as soon as `done` is set.
bool connect_real(int fd, const SockAddr& dst, const std::atomic<bool>& done) {
    if (::connect(fd, dst.sa(), dst.len()) == 0) return true;
    if (errno != EINPROGRESS) return false;
    while (!done.load()) {
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(kConnectSlice.count()));
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
        return !done.load();
    }
    return false;
}

// The emit thread: the one caller of the reply function. It hands on the packets the
// engine builds itself (UDP answers, resets) and, straight from the namespace's TUN,
// the TCP that the namespace sends toward the peers; it ends when the engine drops its
// end of the emit channel.
void emit_loop(Channel<Packet>::Receiver& rx, Waker& waker, int tun, const ReplyFn& reply) {
    std::vector<uint8_t> buf(65536);
    pollfd fds[2] = {{tun, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    while (true) {
        bool work = false;
        Packet p;
        Channel<Packet>::Receiver::Status st;
        while ((st = rx.try_recv(p)) == Channel<Packet>::Receiver::Status::Item) {
            reply(std::move(p));
            work = true;
        }
        if (st == Channel<Packet>::Receiver::Status::Closed) return;
        for (size_t i = 0; i < kStackReadsPerPass; ++i) {
            ssize_t n = ::read(tun, buf.data(), buf.size());
            if (n <= 0) break;
            work = true;
            std::span<const uint8_t> pkt(buf.data(), static_cast<size_t>(n));
            // Only TCP goes back this way; anything else the namespace says is its own.
            if (is_tcp_packet(pkt)) reply(Packet(pkt.begin(), pkt.end()));
        }
        if (work) continue;
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) waker.drain();
    }
}

// Handles up to kIntakePerPass items that wait in `rx`; true when it stopped at that
// limit with items perhaps left.
template <typename T, typename F>
bool take_some(typename Channel<T>::Receiver& rx, F&& handle) {
    T item;
    for (size_t n = 0; n < kIntakePerPass; ++n) {
        if (rx.try_recv(item) != Channel<T>::Receiver::Status::Item) return false;
        handle(std::move(item));
    }
    return true;
}

bool send_all(int fd, std::span<const uint8_t> data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data = data.subspan(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

struct Engine::RealSocket {
    int fd;
    explicit RealSocket(int f) : fd(f) {}
    ~RealSocket() { ::close(fd); }
    RealSocket(const RealSocket&) = delete;
    RealSocket& operator=(const RealSocket&) = delete;
    // Aborts the connection: whoever waits on the socket wakes (reads return 0,
    // writes fail), and the last close resets it, so a destination that still sends
    // learns at once that nobody reads any more.
    void cut() const {
        linger l{1, 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        (void)::shutdown(fd, SHUT_RDWR);
    }
};

struct Engine::TcpFlow {
    uint64_t id = 0;
    FlowKey key;
    int handle = -1;  // the socket the namespace accepted for the client
    Channel<Packet>::Sender to_real;
    std::shared_ptr<std::atomic<size_t>> to_real_queued;
    bool writer_gone = false;
    std::deque<Packet> pending;  // bytes of the destination the socket has not taken
    size_t pending_off = 0;
    size_t pending_bytes = 0;
    std::shared_ptr<std::atomic<size_t>> in_flight;
    std::shared_ptr<RealSocket> real;
    std::shared_ptr<std::atomic<bool>> done;
    bool real_eof = false;
    bool client_eof = false;
    bool fin_sent = false;
    bool paused = false;
    bool aborted = false;  // the client's connection failed
    uint32_t interest = 0;
};

struct Engine::UdpFlow {
    FlowKey key;
    std::shared_ptr<RealSocket> socket;
    std::shared_ptr<std::atomic<bool>> stop;
    Instant last_seen{};
};

Result<std::unique_ptr<Engine>> Engine::create(ReplyFn reply, LogFn log, EngineOptions options) {
    std::unique_ptr<Engine> e(new Engine());
    if (!options.clock) options.clock = vq::SystemClock::shared();
    e->opt_ = options;
    e->log_ = std::move(log);
    e->caps_ = FlowCaps(options.max_flows_per_client, options.max_flows_total);
    e->waker_ = std::make_shared<Waker>();
    if (!e->waker_->valid()) return fail(std::string("eventfd: ") + std::strerror(errno));

    auto stack = TcpNamespace::create({options.namespace_name, options.runner}, e->log_);
    if (!stack) return std::unexpected(stack.error());
    e->stack_ = std::move(*stack);

    e->epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (e->epoll_ < 0) return fail(std::string("epoll: ") + std::strerror(errno));
    auto watch = [&](int fd, uint64_t tag) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = tag;
        return ::epoll_ctl(e->epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
    };
    bool watched = watch(e->waker_->fd(), kTagWaker);
    const auto& listeners = e->stack_->listener_fds();
    for (size_t i = 0; i < listeners.size(); ++i)
        watched = watched && watch(listeners[i], kTagListener + i);
    if (!watched) return fail(std::string("epoll_ctl: ") + std::strerror(errno));

    // Address changes of the host arrive here, so the refusal of its own addresses
    // follows them; without the socket the sweep reads them every 5 s.
    e->netlink_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (e->netlink_ >= 0) {
        sockaddr_nl nl{};
        nl.nl_family = AF_NETLINK;
        nl.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        if (::bind(e->netlink_, reinterpret_cast<sockaddr*>(&nl), sizeof nl) != 0 ||
            !watch(e->netlink_, kTagNetlink)) {
            ::close(e->netlink_);
            e->netlink_ = -1;
        }
    }
    e->refresh_host_addresses();

    auto [report_tx, report_rx] = Channel<FromReal>::create(e->waker_);
    e->report_tx_ = std::move(report_tx);
    e->report_rx_ = std::move(report_rx);

    auto emit_waker = std::make_shared<Waker>();
    if (!emit_waker->valid()) return fail(std::string("eventfd: ") + std::strerror(errno));
    auto [emit_tx, emit_rx] = Channel<Packet>::create(emit_waker);
    e->emit_tx_ = std::move(emit_tx);
    auto emit = vq::start_thread(
        "",
        [rx = std::make_shared<Channel<Packet>::Receiver>(std::move(emit_rx)), emit_waker,
         reply = std::move(reply),
         tun = e->stack_->tun_fd()]() { emit_loop(*rx, *emit_waker, tun, reply); },
        panic_to(e->log_));
    if (!emit) return fail("emit thread could not start: " + emit.error().text);
    e->emit_thread_ = std::move(*emit);
    e->last_sweep_ = e->opt_.clock->now();
    return e;
}

Engine::~Engine() {
    // Nothing goes to the peers any more from here on: the emit thread ends first, so
    // the resets of the connections cut below stay in the namespace.
    emit_tx_.reset();
    emit_thread_.join();
    // Cut every flow, so that no thread waits on anything of ours any more.
    for (auto& [id, f] : tcp_) {
        f->done->store(true);
        f->real->cut();
        ::close(f->handle);
        f->to_real.reset();
    }
    tcp_.clear();
    tcp_index_.clear();
    for (auto& [key, f] : udp_) f->stop->store(true);
    udp_.clear();
    report_rx_.close();
    report_tx_.reset();
    // Each ends within one of its waits: a cut socket, a closed channel, or a UDP read
    // time-out. One that does not is left to end alone; it holds what it uses.
    (void)flow_threads_.join_all(std::chrono::seconds(5));
    stats_->tcp_flows = 0;
    stats_->udp_flows = 0;
    stack_.reset();
    if (netlink_ >= 0) ::close(netlink_);
    if (epoll_ >= 0) ::close(epoll_);
}

void Engine::run(Channel<Packet>::Receiver& inbound, const std::atomic<bool>& stop) {
    epoll_event events[64];
    bool more = false;
    while (!stop.load()) {
        int timeout =
            more ? 0 : (paused_ ? static_cast<int>(kBackpressurePause.count()) : kIdleWaitMs);
        int n = ::epoll_wait(epoll_, events, 64, timeout);
        more = false;
        for (int i = 0; i < n; ++i) {
            uint64_t tag = events[i].data.u64;
            if (tag == kTagWaker) {
                waker_->drain();
            } else if (tag == kTagNetlink) {
                char drain[8192];
                while (::recv(netlink_, drain, sizeof drain, MSG_DONTWAIT) > 0 ||
                       errno == ENOBUFS) {
                }
                refresh_host_addresses();
            } else if (tag >= kTagListener && tag < kTagListener + stack_->listener_fds().size()) {
                accept_from(stack_->listener_fds()[tag - kTagListener]);
            } else {
                on_flow_event(tag, events[i].events);
            }
        }
        // A bounded number of each per pass, so neither queue starves the other's work.
        more |= take_some<Packet>(inbound, [&](Packet p) { intake(std::move(p)); });
        more |= take_some<FromReal>(report_rx_, [&](FromReal r) { report(std::move(r)); });
        if (paused_) resume_paused();
        Instant now = opt_.clock->now();
        if (whole_secs(last_sweep_, now) >= kSweepEvery.count()) {
            last_sweep_ = now;
            sweep_udp(now);
            if (netlink_ < 0) refresh_host_addresses();
        }
        stats_->passes.fetch_add(1);
    }
}

void Engine::emit(Packet p) {
    (void)emit_tx_.try_send(std::move(p));
}

void Engine::spaced_line(Spaced& s, const std::string& text) {
    Instant now = opt_.clock->now();
    if (s.last && now - *s.last < kLineSpacing) {
        ++s.suppressed;
        return;
    }
    std::string suffix;
    if (s.suppressed) suffix = " (" + std::to_string(s.suppressed) + " more since the last line)";
    log_(text + suffix);
    s.last = now;
    s.suppressed = 0;
}

void Engine::refuse_line(const FlowKey& key) {
    stats_->refused.fetch_add(1);
    spaced_line(refused_line_, std::string("usernat: refused ") +
                                   (key.proto == kFlowTcp ? "TCP " : "UDP ") + key.src.to_string() +
                                   " -> " + key.dst.to_string() +
                                   " — not an internet destination (loopback, link-local, "
                                   "multicast, private range or this host's own address)");
}

void Engine::refresh_host_addresses() {
    policy_.set_host_addresses(DestinationPolicy::read_host_addresses());
}

void Engine::intake(Packet packet) {
    auto in = parse_intake(packet);
    if (!in) return;
    if (!policy_.allows(in->key.dst)) {
        refuse_line(in->key);
        if (in->ip_proto == kProtoTcp && in->bare_syn())
            if (auto rst = build_tcp_reset(*in)) emit(std::move(*rst));
        return;
    }
    if (in->ip_proto == kProtoTcp)
        intake_tcp(*in, std::span<const uint8_t>(packet).first(in->end));
    else
        intake_udp(*in, std::span<uint8_t>(packet).first(in->end));
}

void Engine::intake_tcp(const Intake& in, std::span<const uint8_t> packet) {
    // A new connection beyond the caps is reset here, before the namespace answers it.
    if (in.bare_syn() && !tcp_index_.contains(in.key) &&
        (caps_.total() >= caps_.total_cap() || caps_.of(in.key.src) >= caps_.per_client_cap())) {
        stats_->refused.fetch_add(1);
        spaced_line(cap_line_, "usernat: flow limit reached for " + in.key.src.ip_string() + " (" +
                                   std::to_string(caps_.per_client_cap()) + " per client, " +
                                   std::to_string(caps_.total_cap()) +
                                   " in all) — new flows refused");
        if (auto rst = build_tcp_reset(in)) emit(std::move(*rst));
        return;
    }
    (void)stack_->write_packet(packet);
}

void Engine::intake_udp(const Intake& in, std::span<uint8_t> packet) {
    std::span<uint8_t> payload = packet.subspan(in.payload_offset, in.payload_len);
    if (in.key.dst.port() == 53) clamp_edns_bufsize(payload);
    UdpFlow* f = nullptr;
    if (auto it = udp_.find(in.key); it != udp_.end())
        f = it->second.get();
    else
        f = open_udp(in.key);
    if (!f) return;
    f->last_seen = opt_.clock->now();
    (void)::send(f->socket->fd, payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool Engine::start_flow_thread(std::function<void()> body) {
    stats_->flow_threads.fetch_add(1);
    auto r = flow_threads_.start(
        "",
        [body = std::move(body), stats = stats_]() {
            struct Count {
                EngineStats& s;
                ~Count() { s.flow_threads.fetch_sub(1); }
            } count{*stats};
            body();
        },
        panic_to(log_));
    if (r) return true;
    stats_->flow_threads.fetch_sub(1);
    spaced_line(thread_line_,
                "usernat: no thread for a new flow (" + r.error().text + ") — flow refused");
    return false;
}

bool Engine::take_flow_slot(const SockAddr& client) {
    if (caps_.try_take(client)) return true;
    stats_->refused.fetch_add(1);
    spaced_line(cap_line_, "usernat: flow limit reached for " + client.ip_string() + " (" +
                               std::to_string(caps_.per_client_cap()) + " per client, " +
                               std::to_string(caps_.total_cap()) + " in all) — new flows refused");
    return false;
}

Engine::UdpFlow* Engine::open_udp(const FlowKey& key) {
    if (!take_flow_slot(key.src)) return nullptr;
    int fd = ::socket(key.dst.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    SockAddr any = key.dst.is_v6() ? SockAddr::v6(in6addr_any, 0) : SockAddr::v4(0, 0);
    timeval tv{0, static_cast<suseconds_t>(kUdpReadTimeout.count() * 1000)};
    if (fd < 0 || ::bind(fd, any.sa(), any.len()) != 0 ||
        ::connect(fd, key.dst.sa(), key.dst.len()) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        if (fd >= 0) ::close(fd);
        caps_.release(key.src);
        return nullptr;
    }
    auto socket = std::make_shared<RealSocket>(fd);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    bool started = start_flow_thread([report = report_tx_, stop, socket, key]() mutable {
        std::vector<uint8_t> buf(kFlowReadBuffer);
        while (!stop->load()) {
            ssize_t n = ::recv(socket->fd, buf.data(), buf.size(), 0);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                return;
            }
            if (n == 0) continue;
            FromReal r{FromReal::Kind::UdpData, key,
                       std::vector<uint8_t>(buf.begin(), buf.begin() + n)};
            if (!report.try_send(std::move(r))) return;
        }
    });
    if (!started) {
        caps_.release(key.src);
        return nullptr;
    }
    auto flow = std::make_unique<UdpFlow>();
    flow->key = key;
    flow->socket = socket;
    flow->stop = stop;
    UdpFlow* raw = flow.get();
    udp_.emplace(key, std::move(flow));
    stats_->udp_flows.fetch_add(1);
    log_("usernat: UDP flow " + key.src.to_string() + " -> " + key.dst.to_string());
    return raw;
}

void Engine::sweep_udp(Instant now) {
    size_t retired = 0;
    for (auto it = udp_.begin(); it != udp_.end();) {
        if (whole_secs(it->second->last_seen, now) >= kUdpIdle.count()) {
            it->second->stop->store(true);
            caps_.release(it->first.src);
            it = udp_.erase(it);
            ++retired;
        } else {
            ++it;
        }
    }
    if (retired) {
        stats_->udp_flows.fetch_sub(retired);
        log_("usernat: retired " + std::to_string(retired) + " idle UDP flow(s)");
    }
}

void Engine::accept_from(int listener) {
    for (size_t i = 0; i < kAcceptsPerPass; ++i) {
        auto a = stack_->accept_one(listener);
        if (!a) return;
        open_tcp(std::move(*a));
    }
}

namespace {

// The TCP reader of one flow: opens the real connection, starts its writer, and
// reports what the destination sends until it ends.
void tcp_connector(Channel<FromReal>::Sender report,
                   std::shared_ptr<Channel<Packet>::Receiver> chunks, FlowKey key, uint64_t id,
                   std::shared_ptr<const void> keep, int fd,
                   std::shared_ptr<std::atomic<bool>> done,
                   std::shared_ptr<std::atomic<size_t>> in_flight,
                   std::shared_ptr<std::atomic<size_t>> queued, std::shared_ptr<EngineStats> stats,
                   LogFn log) {
    auto closed = [&] {
        done->store(true);
        (void)report.try_send(FromReal{FromReal::Kind::TcpClosed, key, {}, id});
    };
    if (!connect_real(fd, key.dst, *done)) return closed();
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    stats->flow_threads.fetch_add(1);
    auto writer = vq::start_thread(
        "",
        [chunks, fd, done, queued, stats, keep]() {
            struct End {
                Channel<Packet>::Receiver& chunks;
                int fd;
                std::atomic<bool>& done;
                std::atomic<size_t>& queued;
                EngineStats& stats;
                ~End() {
                    chunks.close();
                    queued.store(0);
                    done.store(true);
                    (void)::shutdown(fd, SHUT_WR);
                    stats.flow_threads.fetch_sub(1);
                }
            } end{*chunks, fd, *done, *queued, *stats};
            while (auto chunk = chunks->recv()) {
                if (chunk->empty()) break;  // the client finished sending
                bool ok = send_all(fd, *chunk);
                queued->fetch_sub(chunk->size());
                if (!ok) break;
            }
        },
        panic_to(log));
    if (!writer) {
        stats->flow_threads.fetch_sub(1);
        log("usernat: no writer thread for " + key.src.to_string() + " -> " + key.dst.to_string() +
            " (" + writer.error().text + ")");
        return closed();
    }

    std::vector<uint8_t> buf(kFlowReadBuffer);
    while (true) {
        while (in_flight->load() > kBackpressureBytes && !done->load())
            std::this_thread::sleep_for(kBackpressurePause);
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        in_flight->fetch_add(static_cast<size_t>(n));
        FromReal r{FromReal::Kind::TcpData, key, std::vector<uint8_t>(buf.begin(), buf.begin() + n),
                   id};
        if (!report.try_send(std::move(r))) break;
    }
    closed();
    writer->join();
}

}  // namespace

void Engine::open_tcp(TcpNamespace::Accepted a) {
    FlowKey key{a.client, a.destination, kFlowTcp};
    // The intake refused these already; a host address that appeared since is caught
    // here.
    if (!policy_.allows(key.dst)) {
        refuse_line(key);
        close_with_reset(a.fd);
        return;
    }
    if (auto it = tcp_index_.find(key); it != tcp_index_.end()) {
        // The namespace let the client use these ports again, so the old connection is
        // over whatever its flow still waited for.
        finish(it->second, true);
    }
    if (!take_flow_slot(key.src)) {
        close_with_reset(a.fd);
        return;
    }
    int fd = ::socket(key.dst.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        caps_.release(key.src);
        close_with_reset(a.fd);
        return;
    }
    auto flow = std::make_unique<TcpFlow>();
    flow->id = next_id_++;
    flow->key = key;
    flow->handle = a.fd;
    flow->real = std::make_shared<RealSocket>(fd);
    flow->done = std::make_shared<std::atomic<bool>>(false);
    flow->in_flight = std::make_shared<std::atomic<size_t>>(0);
    flow->to_real_queued = std::make_shared<std::atomic<size_t>>(0);
    auto [tx, rx] = Channel<Packet>::create();
    flow->to_real = std::move(tx);
    bool started = start_flow_thread(
        [report = report_tx_, chunks = std::make_shared<Channel<Packet>::Receiver>(std::move(rx)),
         key, id = flow->id, real = flow->real, done = flow->done, in_flight = flow->in_flight,
         queued = flow->to_real_queued, stats = stats_, log = log_]() {
            tcp_connector(report, chunks, key, id, real, real->fd, done, in_flight, queued, stats,
                          log);
        });
    if (!started) {
        caps_.release(key.src);
        close_with_reset(a.fd);
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = flow->id;
    flow->interest = EPOLLIN;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, a.fd, &ev) != 0) {
        // Without readiness the flow could never move; end it at once.
        flow->done->store(true);
        flow->real->cut();
        caps_.release(key.src);
        close_with_reset(a.fd);
        return;
    }
    log_("usernat: TCP flow " + key.src.to_string() + " -> " + key.dst.to_string());
    tcp_index_[key] = flow->id;
    tcp_.emplace(flow->id, std::move(flow));
    stats_->tcp_flows.fetch_add(1);
}

void Engine::set_interest(TcpFlow& f) {
    uint32_t want = 0;
    if (!f.client_eof && !f.paused) want |= EPOLLIN;
    if (f.pending_bytes > 0) want |= EPOLLOUT;
    if (want == f.interest) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = f.id;
    (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, f.handle, &ev);
    f.interest = want;
}

void Engine::on_flow_event(uint64_t id, uint32_t events) {
    auto it = tcp_.find(id);
    if (it == tcp_.end()) return;
    TcpFlow& f = *it->second;
    if (events & EPOLLERR) f.aborted = true;
    if (!f.aborted && (events & EPOLLIN)) read_client(f);
    if (!f.aborted && (events & EPOLLOUT)) deliver_pending(f);
    // A hang-up before both FINs went their way: the connection died under us.
    if ((events & EPOLLHUP) && !(f.fin_sent && f.client_eof)) f.aborted = true;
    after_progress(f);
}

void Engine::read_client(TcpFlow& f) {
    for (size_t i = 0; i < kClientReadsPerEvent && !f.client_eof; ++i) {
        if (!f.writer_gone && f.to_real_queued->load() > kBackpressureBytes) {
            // The destination takes the client's bytes slower than they come: stop
            // reading, so the client's window closes instead of our memory filling.
            if (!f.paused) {
                f.paused = true;
                ++paused_;
            }
            break;
        }
        ssize_t n = ::recv(f.handle, buf_.data(), buf_.size(), MSG_DONTWAIT);
        if (n > 0) {
            if (f.writer_gone) continue;  // nowhere to write them any more
            f.to_real_queued->fetch_add(static_cast<size_t>(n));
            if (!f.to_real.try_send(Packet(buf_.begin(), buf_.begin() + n))) f.writer_gone = true;
            continue;
        }
        if (n == 0) {
            // The client finished sending: pass its FIN on, reading the destination
            // goes on until it closes too.
            f.client_eof = true;
            if (!f.writer_gone) (void)f.to_real.try_send(Packet{});
            break;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) f.aborted = true;
        break;
    }
}

void Engine::deliver_pending(TcpFlow& f) {
    while (f.pending_bytes > 0 && !f.aborted) {
        Packet& front = f.pending.front();
        std::span<const uint8_t> rest(front.data() + f.pending_off, front.size() - f.pending_off);
        ssize_t n = ::send(f.handle, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            size_t taken = static_cast<size_t>(n);
            f.pending_off += taken;
            f.pending_bytes -= taken;
            f.in_flight->fetch_sub(taken);
            if (f.pending_off == front.size()) {
                f.pending.pop_front();
                f.pending_off = 0;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        f.aborted = true;
        break;
    }
}

void Engine::after_progress(TcpFlow& f) {
    if (f.aborted) {
        finish(f.id, true);
        return;
    }
    if (f.pending_bytes == 0 && f.real_eof && !f.fin_sent) {
        (void)::shutdown(f.handle, SHUT_WR);
        f.fin_sent = true;
    }
    if (f.fin_sent && f.client_eof) {
        finish(f.id, false);
        return;
    }
    set_interest(f);
}

void Engine::report(FromReal r) {
    if (r.kind == FromReal::Kind::UdpData) {
        if (auto it = udp_.find(r.key); it != udp_.end()) it->second->last_seen = opt_.clock->now();
        // A datagram read in the flow's last moments still reaches the client.
        if (auto reply = build_udp_reply(r.key, r.bytes)) emit(std::move(*reply));
        return;
    }
    auto it = tcp_.find(r.flow);
    if (it == tcp_.end()) return;
    TcpFlow& f = *it->second;
    if (r.kind == FromReal::Kind::TcpData) {
        f.pending_bytes += r.bytes.size();
        f.pending.push_back(std::move(r.bytes));
        deliver_pending(f);
    } else {
        f.real_eof = true;
    }
    after_progress(f);
}

void Engine::resume_paused() {
    for (auto& [id, f] : tcp_) {
        if (!f->paused) continue;
        if (!f->writer_gone && f->to_real_queued->load() > kBackpressureBytes) continue;
        f->paused = false;
        --paused_;
        set_interest(*f);
    }
}

void Engine::finish(uint64_t id, bool abort) {
    auto it = tcp_.find(id);
    if (it == tcp_.end()) return;
    TcpFlow& f = *it->second;
    if (abort) {
        // The client is gone: nothing waiting for it can be delivered. Cut the real
        // connection so the connector's read returns and its threads end.
        f.pending.clear();
        f.done->store(true);
        f.real->cut();
    }
    (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, f.handle, nullptr);
    ::close(f.handle);
    (void)f.to_real.try_send(Packet{});
    f.to_real.reset();
    if (f.paused) --paused_;
    caps_.release(f.key.src);
    tcp_index_.erase(f.key);
    tcp_.erase(it);
    stats_->tcp_flows.fetch_sub(1);
}

}  // namespace vq::usernat
