#include "usernat/engine.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "usernat/tcp_relay.h"
#include "wireguard/platform/tun_offload.h"

namespace vq::usernat {

namespace {

constexpr uint64_t kTagWaker = 0;
constexpr uint64_t kTagNetlink = 2;
constexpr uint64_t kTagListener = 3;   // + index
constexpr uint64_t kFirstFlowId = 16;  // a tag from here on is a UDP flow's id
constexpr size_t kStackReadsPerPass = 256;
constexpr size_t kIntakePerPass = 1024;
constexpr size_t kAcceptsPerPass = 64;
constexpr size_t kUdpReadsPerPass = 64;
constexpr std::chrono::seconds kLineSpacing{10};
constexpr int kIdleWaitMs = 250;
// After an accept that failed for want of descriptors (or worse) the listeners are not
// waited on for this long: the connection stays queued and the listener readable.
constexpr std::chrono::milliseconds kAcceptPause{200};
// Descriptors kept free of flows for everything else the daemon opens.
constexpr size_t kSpareDescriptors = 256;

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

// Relay threads from the cores: half of them, at least one and at most four.
size_t relay_threads_for(unsigned cores) {
    return std::clamp<size_t>(cores / 2, 1, 4);
}

// The caps as the descriptor limit allows them: a TCP flow holds two descriptors, a
// waiting connection or a UDP flow one.
void fit_caps(size_t& total, size_t& waiting) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return;
    size_t budget = lim.rlim_cur > kSpareDescriptors ? lim.rlim_cur - kSpareDescriptors : 0;
    total = std::max<size_t>(1, std::min(total, budget / 3));
    waiting = std::min(waiting, budget > 2 * total ? budget - 2 * total : 0);
}

// The emit thread: the one caller of the reply sink. It hands on the packets the engine
// builds itself (UDP answers, resets) and, straight from the namespace's TUN, the TCP
// that the namespace sends toward the peers; it ends when the engine drops its end of
// the emit channel. With the TUN's offloads the namespace sends large segments, cut here
// into the packets the peers take. What it finds waiting at once is one run.
void emit_loop(Channel<Packet>::Receiver& rx, Waker& waker, int tun, bool offloads,
               ReplyRuns& replies) {
    namespace off = vq::wg::tun_offload;
    std::vector<uint8_t> buf(off::kMaxFrame);
    std::vector<uint8_t> cut(off::kMaxFrame);
    off::SegmentSplitter splitter;
    pollfd fds[2] = {{tun, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    while (true) {
        bool work = false;
        Packet p;
        Channel<Packet>::Receiver::Status st;
        while ((st = rx.try_recv(p)) == Channel<Packet>::Receiver::Status::Item) {
            replies.add(p);
            work = true;
        }
        if (st == Channel<Packet>::Receiver::Status::Closed) {
            replies.end_run();
            return;
        }
        for (size_t i = 0; i < kStackReadsPerPass; ++i) {
            ssize_t n = ::read(tun, buf.data(), buf.size());
            if (n <= 0) break;
            work = true;
            std::span<const uint8_t> got(buf.data(), static_cast<size_t>(n));
            if (!offloads) {
                // Only TCP goes back this way; anything else the namespace says is its own.
                if (is_tcp_packet(got)) replies.add(got);
                continue;
            }
            if (got.size() <= off::kVnetHdrLen || !is_tcp_packet(got.subspan(off::kVnetHdrLen)))
                continue;
            if (!splitter.start(got, cut.size())) continue;
            while (!splitter.done()) {
                size_t len = splitter.next(cut);
                replies.add(std::span<const uint8_t>(cut).first(len));
            }
        }
        if (work) {
            replies.end_run();
            continue;
        }
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) waker.drain();
    }
}

// Handles up to kIntakePerPass items that wait in `rx`, taken under one lock; true when
// it stopped at that limit with items perhaps left.
template <typename T, typename F>
bool take_some(typename Channel<T>::Receiver& rx, F&& handle) {
    thread_local std::vector<T> items;
    items.clear();
    if (rx.try_recv_some(items, kIntakePerPass) != Channel<T>::Receiver::Status::Item) return false;
    for (T& item : items) handle(std::move(item));
    bool full = items.size() == kIntakePerPass;
    items.clear();
    return full;
}

}  // namespace

struct Engine::TcpFlow {
    uint64_t id = 0;
    FlowKey key;
};

struct Engine::UdpFlow {
    uint64_t id = 0;
    FlowKey key;
    std::unique_ptr<FlowSocket> socket;
    Instant last_seen{};
};

Result<std::unique_ptr<Engine>> Engine::create(std::unique_ptr<ReplyRuns> replies, LogFn log,
                                               EngineOptions options) {
    std::unique_ptr<Engine> e(new Engine());
    if (!options.clock) options.clock = vq::SystemClock::shared();
    e->opt_ = options;
    e->log_ = std::move(log);
    size_t total = options.max_flows_total;
    e->max_waiting_ = options.max_waiting;
    fit_caps(total, e->max_waiting_);
    e->caps_ = FlowCaps(std::min(options.max_flows_per_client, total), total);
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
    size_t relays = options.relay_threads ? options.relay_threads
                                          : relay_threads_for(std::thread::hardware_concurrency());
    auto relay = TcpRelayPool::start(
        relays,
        [report = e->report_tx_](uint64_t id) mutable {
            (void)report.try_send(FromReal{FromReal::Kind::TcpClosed, id});
        },
        e->log_, std::shared_ptr<std::atomic<size_t>>(e->stats_, &e->stats_->relayed));
    if (!relay) return std::unexpected(relay.error());
    e->relay_ = std::move(*relay);

    auto emit_waker = std::make_shared<Waker>();
    if (!emit_waker->valid()) return fail(std::string("eventfd: ") + std::strerror(errno));
    auto [emit_tx, emit_rx] = Channel<Packet>::create(emit_waker);
    e->emit_tx_ = std::move(emit_tx);
    auto emit = vq::start_thread(
        "",
        [rx = std::make_shared<Channel<Packet>::Receiver>(std::move(emit_rx)), emit_waker,
         replies = std::shared_ptr<ReplyRuns>(std::move(replies)), tun = e->stack_->tun_fd(),
         offloads = e->stack_->offloads()]() {
            emit_loop(*rx, *emit_waker, tun, offloads, *replies);
        },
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
    // The relay threads cut every flow they hold and end.
    relay_.reset();
    tcp_.clear();
    tcp_index_.clear();
    udp_.clear();
    udp_ids_.clear();
    for (const Waiting& w : waiting_) close_with_reset(w.fd);
    waiting_.clear();
    report_rx_.close();
    report_tx_.reset();
    stats_->tcp_flows = 0;
    stats_->udp_flows = 0;
    stats_->waiting = 0;
    stack_.reset();
    if (netlink_ >= 0) ::close(netlink_);
    if (epoll_ >= 0) ::close(epoll_);
}

void Engine::run(Channel<Packet>::Receiver& inbound, const std::atomic<bool>& stop) {
    epoll_event events[64];
    bool more = false;
    while (!stop.load()) {
        int wait_ms = more ? 0 : kIdleWaitMs;
        if (accept_paused_until_ && !more) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*accept_paused_until_ -
                                                                     opt_.clock->now());
            wait_ms = int(std::clamp<int64_t>(left.count(), 0, kIdleWaitMs));
        }
        int n = ::epoll_wait(epoll_, events, 64, wait_ms);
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
            } else if (tag >= kFirstFlowId) {
                read_udp(tag);
            } else if (tag >= kTagListener && tag < kTagListener + stack_->listener_fds().size()) {
                accept_from(stack_->listener_fds()[tag - kTagListener]);
            }
        }
        // A bounded number of each per pass, so neither queue starves the other's work.
        more |= take_some<Packet>(inbound, [&](Packet p) { intake(std::move(p)); });
        flush_to_stack();
        more |= take_some<FromReal>(report_rx_, [&](FromReal r) { report(std::move(r)); });
        Instant now = opt_.clock->now();
        if (accept_paused_until_ && now >= *accept_paused_until_) {
            accept_paused_until_.reset();
            if (waiting_.size() < max_waiting_) watch_listeners(true);
        }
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
    last_verdict_.reset();
}

bool Engine::allows(const Intake& in) {
    if (last_verdict_ && last_verdict_->v6 == in.v6 && last_verdict_->dst == in.dst_ip)
        return last_verdict_->allowed;
    bool allowed = policy_.allows(destination_of(in));
    last_verdict_ = Verdict{in.v6, in.dst_ip, allowed};
    return allowed;
}

void Engine::intake(Packet packet) {
    // The flow's key is built only where it is used: a TCP segment goes into the
    // namespace with no more than the destination's verdict.
    auto in = parse_intake_head(packet);
    if (!in) {
        spent_.push_back(std::move(packet));
        return;
    }
    if (!allows(*in)) {
        in->key = key_of(*in);
        refuse_line(in->key);
        if (in->ip_proto == kProtoTcp && in->bare_syn())
            if (auto rst = build_tcp_reset(*in)) emit(std::move(*rst));
        spent_.push_back(std::move(packet));
        return;
    }
    if (in->ip_proto == kProtoTcp) {
        // Kept until the pass's TCP has gone into the namespace: the coalesced frames
        // are written from the packets themselves.
        to_stack_keep_.push_back(std::move(packet));
        intake_tcp(*in, std::span<const uint8_t>(to_stack_keep_.back()).first(in->end));
    } else {
        in->key = key_of(*in);
        intake_udp(*in, std::span<uint8_t>(packet).first(in->end));
        spent_.push_back(std::move(packet));
    }
}

void Engine::intake_tcp(const Intake& in, std::span<const uint8_t> packet) {
    // A connection beyond the caps is taken all the same: it waits for a place once the
    // namespace has accepted it (accept_from).
    if (!stack_->offloads()) {
        (void)stack_->write_packet(packet);
        return;
    }
    // The segments of one flow that arrive together go in as one: the namespace's TCP
    // then takes them in one pass instead of one by one.
    to_stack_.add(packet);
    ++to_stack_count_;
}

void Engine::flush_to_stack() {
    if (to_stack_count_ != 0) {
        for (size_t i = 0; i < to_stack_.size(); ++i)
            (void)stack_->write_frame_parts(to_stack_.frame_parts(i));
        to_stack_.clear();
        to_stack_count_ = 0;
    }
    pool_->give(to_stack_keep_);
    pool_->give(spent_);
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

bool Engine::take_flow_slot(const SockAddr& client) {
    if (caps_.try_take(client)) return true;
    stats_->refused.fetch_add(1);
    cap_line(client, "new flows refused");
    return false;
}

void Engine::cap_line(const SockAddr& client, const char* what) {
    spaced_line(cap_line_, "usernat: flow limit reached for " + client.ip_string() + " (" +
                               std::to_string(caps_.per_client_cap()) + " per client, " +
                               std::to_string(caps_.total_cap()) + " in all) — " + what);
}

Engine::UdpFlow* Engine::open_udp(const FlowKey& key) {
    if (!take_flow_slot(key.src)) return nullptr;
    int fd = ::socket(key.dst.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    SockAddr any = key.dst.is_v6() ? SockAddr::v6(in6addr_any, 0) : SockAddr::v4(0, 0);
    if (fd < 0 || ::bind(fd, any.sa(), any.len()) != 0 ||
        ::connect(fd, key.dst.sa(), key.dst.len()) != 0) {
        if (fd >= 0) ::close(fd);
        caps_.release(key.src);
        return nullptr;
    }
    auto flow = std::make_unique<UdpFlow>();
    flow->id = next_id_++;
    flow->key = key;
    flow->socket = std::make_unique<FlowSocket>(fd);
    // This thread reads the answers itself, when the socket has them.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = flow->id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        caps_.release(key.src);
        return nullptr;
    }
    UdpFlow* raw = flow.get();
    udp_ids_.emplace(flow->id, key);
    udp_.emplace(key, std::move(flow));
    stats_->udp_flows.fetch_add(1);
    log_("usernat: UDP flow " + key.src.to_string() + " -> " + key.dst.to_string());
    return raw;
}

void Engine::read_udp(uint64_t id) {
    auto key = udp_ids_.find(id);
    if (key == udp_ids_.end()) return;
    auto it = udp_.find(key->second);
    if (it == udp_.end()) return;
    UdpFlow& f = *it->second;
    for (size_t i = 0; i < kUdpReadsPerPass; ++i) {
        ssize_t n = ::recv(f.socket->fd, buf_.data(), buf_.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // An error (a refusal by the destination, say) is taken off the socket by the
        // failed read; the flow stays until it is idle, as outbound datagrams still go.
        if (n < 0) return;
        if (n == 0) continue;
        f.last_seen = opt_.clock->now();
        auto reply = build_udp_reply(f.key, std::span<const uint8_t>(buf_).first(size_t(n)));
        if (reply) emit(std::move(*reply));
    }
}

void Engine::sweep_udp(Instant now) {
    size_t retired = 0;
    for (auto it = udp_.begin(); it != udp_.end();) {
        if (whole_secs(it->second->last_seen, now) >= kUdpIdle.count()) {
            // Closing the socket takes it out of the wait as well.
            caps_.release(it->first.src);
            udp_ids_.erase(it->second->id);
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

void Engine::watch_listeners(bool on) {
    if (on && accept_paused_until_) return;  // the pause ends in the loop
    if (on == listening_) return;
    listening_ = on;
    const auto& listeners = stack_->listener_fds();
    for (size_t i = 0; i < listeners.size(); ++i) {
        epoll_event ev{};
        ev.events = on ? uint32_t(EPOLLIN) : 0u;
        ev.data.u64 = kTagListener + i;
        (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, listeners[i], &ev);
    }
}

void Engine::accept_from(int listener) {
    for (size_t i = 0; i < kAcceptsPerPass; ++i) {
        if (waiting_.size() >= max_waiting_) {
            // Enough wait already: the next ones stay in the namespace's listen queue
            // until a flow ends.
            watch_listeners(false);
            return;
        }
        int failure = 0;
        auto a = stack_->accept_one(listener, &failure);
        if (!a) {
            if (failure) {
                stats_->accept_failures.fetch_add(1);
                accept_paused_until_ = opt_.clock->now() + kAcceptPause;
                watch_listeners(false);
            }
            return;
        }
        take_connection(a->fd, FlowKey{a->client, a->destination, kFlowTcp});
    }
}

void Engine::take_connection(int fd, const FlowKey& key) {
    // The intake refused these already; a host address that appeared since is caught
    // here.
    if (!policy_.allows(key.dst)) {
        refuse_line(key);
        close_with_reset(fd);
        return;
    }
    if (auto it = tcp_index_.find(key); it != tcp_index_.end()) {
        // The namespace let the client use these ports again, so the old connection is
        // over whatever its flow still waited for.
        finish(it->second, true);
    }
    if (waiting_.empty() && caps_.try_take(key.src)) {
        open_tcp(fd, key);
        return;
    }
    // A place comes free when a flow ends; the connections take them in the order they
    // came, except that a client at its own cap lets the others go first.
    cap_line(key.src, "new connections wait");
    waiting_.push_back(Waiting{fd, key});
    stats_->waiting = waiting_.size();
    start_waiting();
}

void Engine::start_waiting() {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (caps_.total() >= caps_.total_cap()) break;
        if (!caps_.try_take(it->key.src)) {
            ++it;
            continue;
        }
        Waiting w = *it;
        it = waiting_.erase(it);
        open_tcp(w.fd, w.key);
    }
    stats_->waiting = waiting_.size();
    if (waiting_.size() < max_waiting_) watch_listeners(true);
}

void Engine::open_tcp(int fd, const FlowKey& key) {
    auto client = std::make_shared<FlowSocket>(fd);
    int real_fd = ::socket(key.dst.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (real_fd < 0) {
        caps_.release(key.src);
        client->cut();
        return;
    }
    auto flow = std::make_unique<TcpFlow>();
    flow->id = next_id_++;
    flow->key = key;
    // A relay thread opens the real connection from the host, then moves the bytes both
    // ways until the flow is over, and reports its end.
    relay_->add(flow->id, std::move(client), std::make_shared<FlowSocket>(real_fd), key.dst);
    log_("usernat: TCP flow " + key.src.to_string() + " -> " + key.dst.to_string());
    tcp_index_[key] = flow->id;
    tcp_.emplace(flow->id, std::move(flow));
    stats_->tcp_flows.fetch_add(1);
}

void Engine::report(FromReal r) {
    if (r.kind == FromReal::Kind::TcpClosed) finish(r.flow, false);
}

void Engine::finish(uint64_t id, bool abort) {
    auto it = tcp_.find(id);
    if (it == tcp_.end()) return;
    TcpFlow& f = *it->second;
    // Both connections go at once; the relay thread still reports the end, which then
    // finds nothing here.
    if (abort) relay_->cut(id);
    caps_.release(f.key.src);
    if (auto ix = tcp_index_.find(f.key); ix != tcp_index_.end() && ix->second == id)
        tcp_index_.erase(ix);
    tcp_.erase(it);
    stats_->tcp_flows.fetch_sub(1);
    start_waiting();
}

}  // namespace vq::usernat
