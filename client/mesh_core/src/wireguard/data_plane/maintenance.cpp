#include "wireguard/data_plane/maintenance.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "ice/stun.h"
#include "natpmp/natpmp.h"
#include "net64/net64.h"
#include "upnp/upnp.h"
#include "vq/common/overlay.h"
#include "wireguard/data_plane/outbound.h"
#include "wireguard/data_plane/wg_inbound.h"
#include "wireguard/relay/relay_attest.h"
#include "wireguard/relay/relay_frame.h"
#include "wireguard/relay/relay_tls.h"
#include "wireguard/relay/relay_tls_server.h"
#include "wireguard/wg_session.h"

namespace vq::wg {

namespace {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

uint64_t age_secs(const std::optional<Instant>& then, Instant now) {
    return then ? whole_secs(*then, now) : kNever;
}

std::string age_text(const std::optional<Instant>& then, Instant now) {
    return then ? std::to_string(whole_secs(*then, now)) + "s ago" : "never";
}

uint64_t grew(uint64_t now_value, uint64_t marked) {
    return now_value > marked ? now_value - marked : 0;
}

// A confirmed endpoint ends the relay mark: the peer no longer counts among those the
// relay reaches, and when its direct path drops later it is not taken for relayed.
PeerPath current_path(PeerSession& peer) {
    if (peer.confirmed_endpoint) {
        peer.via_relay = false;
        return PeerPath::direct(*peer.confirmed_endpoint);
    }
    if (peer.via_relay) return PeerPath::relay();
    return PeerPath::none();
}

std::string join_endpoints(const std::vector<SockAddr>& eps) {
    std::string out;
    for (size_t i = 0; i < eps.size(); ++i) {
        if (i) out += ", ";
        out += eps[i].to_string();
    }
    return out;
}

// The punched socket when it reaches the peer's current confirmed endpoint.
const PunchedSocket* punched_on_path(const PeerSession& peer) {
    if (peer.punched && peer.confirmed_endpoint && peer.punched->remote == *peer.confirmed_endpoint)
        return &*peer.punched;
    return nullptr;
}

std::optional<Instant> minus_60s(Instant now) {
    if (now.time_since_epoch() < std::chrono::seconds(60)) return std::nullopt;
    return now - std::chrono::seconds(60);
}

// The first IPv4 address a "host:port" text resolves to.
std::optional<SockAddr> resolve_first_v4(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string host = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return std::nullopt;
    std::optional<SockAddr> out;
    for (addrinfo* ai = res; ai && !out; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET) continue;
        out = SockAddr::from_sockaddr(ai->ai_addr, ai->ai_addrlen);
    }
    ::freeaddrinfo(res);
    return out;
}

// A fresh initiation even while one is in flight. The engine declines an unforced one
// for 5 s after each of its own retries, which come every 5 s and a little; asked
// unforced every 10 s it would nearly never answer, and the hard-NAT gate that follows
// the periodic initiation would never run.
SessionOutput periodic_initiation(WgSession& wg) {
    std::vector<uint8_t> scratch(noise::kInitiationSize, 0);
    auto r = wg.tunnel().format_handshake_initiation(scratch, true);
    if (r.kind == noise::TunnResult::Kind::WriteToNetwork)
        return SessionOutput::to_network(r.packet);
    if (r.kind == noise::TunnResult::Kind::Err) {
        std::string line = "session_manager: handshake initiation failed: " +
                           std::string(noise::error_name(r.error)) + "\n";
        fwrite(line.data(), 1, line.size(), stderr);
    }
    return SessionOutput::nothing();
}

}  // namespace

uint64_t rebuild_backoff_secs(uint32_t streak) {
    return std::min<uint64_t>(90ull << std::min<uint32_t>(streak, 3), 600);
}

MaintState::MaintState(Instant now, size_t epoch)
    : loop_started(now),
      last_watchdog(now),
      last_nat_refresh(now),
      last_443_fail_log(minus_60s(now)),
      last_no_candidate_log(minus_60s(now)),
      last_keepalive(now),
      last_sweep(now),
      last_drop_report(now),
      seen_epoch(epoch) {}

MaintLoop::MaintLoop(std::shared_ptr<DataPlaneState> state, ThreadStarter start_thread,
                     Tcp443Connector connect_tcp443)
    : st_(std::move(state)),
      start_thread_(std::move(start_thread)),
      connect_tcp443_(connect_tcp443 ? std::move(connect_tcp443)
                                     : Tcp443Connector(connect_tcp443_link)),
      inbound_(std::make_shared<WgInbound>(st_)),
      state_(st_->now(), st_->relay.epoch.load()) {
    hooks_.natpmp_map = [](uint32_t gateway, uint16_t internal, uint16_t external, uint8_t opcode) {
        return vq::natpmp::request_mapping(gateway, internal, external, opcode);
    };
    hooks_.upnp_map = [](std::optional<uint32_t> gateway, uint16_t internal, uint16_t external,
                         std::string_view protocol) {
        return vq::upnp::request_mapping(gateway, internal, external, protocol);
    };
    hooks_.upnp_note = [] { return vq::upnp::take_last_failure(); };
    hooks_.probe_exit = [st = st_.get()](uint32_t vid) { return probe_relay(*st, vid, 1); };
    hooks_.start_tls_server = [weak = std::weak_ptr<DataPlaneState>(st_)] {
        return start_relay_tls_server(weak.lock());
    };
    hooks_.self_dial = [](const SockAddr& target, const Key32& pin) {
        Attestation a = attest_443(target, pin);
        return SelfDialResult{a.usable(), a.describe()};
    };
    if (!start_thread_) {
        start_thread_ = [st = st_.get()](const std::string& name, std::function<void()> body) {
            return st->start_thread(name, std::move(body));
        };
    }
}

std::expected<std::shared_ptr<RelayTlsServer>, TlsStartError> start_relay_tls_server(
    const std::shared_ptr<DataPlaneState>& st) {
    if (!st) return std::unexpected(TlsStartError{false, "data plane stopped"});
    auto cert = generate_relay_cert();
    if (!cert) return std::unexpected(TlsStartError{true, cert.error().text});
    // The server's threads hold the state through the table they share with it; the
    // data plane's stop takes the server out, which ends them.
    RelayTlsShared shared;
    shared.table_mu = std::shared_ptr<vq::Mutex>(st, &st->relay.mu);
    shared.table = std::shared_ptr<RelayForwarding>(st, &st->relay.forwarding);
    shared.socket = st->socket;
    shared.gso = st->id.gso;
    shared.log = st->log_line;
    shared.clock = st->clock;
    auto server = RelayTlsServer::start(SockAddr::v4(0, 0), std::move(*cert), std::move(shared));
    if (!server) return std::unexpected(TlsStartError{false, server.error().text});
    return std::move(*server);
}

void MaintLoop::run() {
    // A stop during the wait needs no further tick: the socket is already closed.
    while (!st_->stop.wait_for(kMaintTick)) tick(st_->now());
}

TickReport MaintLoop::tick(Instant now) {
    TickReport r;
    // One swap, so a change reported while a tick runs is seen by the next one.
    r.forced = st_->force_refresh.exchange(false);

    if (whole_secs(state_.last_watchdog, now) >= kWatchdogSecs) {
        state_.last_watchdog = now;
        r.watchdog = true;
        exit_watchdog(now);
    }
    if (r.forced || whole_secs(state_.last_nat_refresh, now) >= kNatRefreshSecs) {
        state_.last_nat_refresh = now;
        r.nat_refresh = true;
        nat_refresh(now, r.forced);
    } else if (router_) {
        settle_router(now, false);
    }
    relay_path_upkeep(now);
    if (relay_keepalive_due(now)) {
        state_.last_keepalive = now;
        r.relay_keepalive = true;
        send_relay_keepalive();
    }
    if (whole_secs(state_.last_sweep, now) >= kSweepSecs) {
        state_.last_sweep = now;
        r.sweep = true;
        sweep_forwarding(now);
    }
    if (whole_secs(state_.last_drop_report, now) >= kDropReportSecs) {
        state_.last_drop_report = now;
        r.drop_report = true;
        report_dropped_sends();
    }

    r.relay_peers_silent = peer_upkeep(now, st_->relay.link_copy(), r);
    return r;
}

void MaintLoop::set_upkeep_hooks(UpkeepHooks hooks) {
    if (hooks.probe_exit) hooks_.probe_exit = std::move(hooks.probe_exit);
    if (hooks.natpmp_map) hooks_.natpmp_map = std::move(hooks.natpmp_map);
    if (hooks.upnp_map) hooks_.upnp_map = std::move(hooks.upnp_map);
    if (hooks.upnp_note) hooks_.upnp_note = std::move(hooks.upnp_note);
    if (hooks.start_tls_server) hooks_.start_tls_server = std::move(hooks.start_tls_server);
    if (hooks.self_dial) hooks_.self_dial = std::move(hooks.self_dial);
}

void MaintLoop::exit_watchdog(Instant now) {
    std::optional<uint32_t> vid = st_->vpn.exit_vid();
    if (!vid) {
        state_.watchdog_strike = false;
        return;
    }
    if (!hooks_.probe_exit) return;
    // No lock while the probe waits: switching the exit must not wait for it.
    bool answered = hooks_.probe_exit(*vid);

    vq::MutexLock g(st_->vpn.mu);
    VpnState& v = st_->vpn.state;
    // Switched off or to another exit meanwhile: this verdict is about the old one.
    if (v.consume_vid != vid) return;
    if (answered) {
        v.last_probe_ok = now;
        state_.watchdog_strike = false;
        return;
    }
    if (!state_.watchdog_strike) {
        state_.watchdog_strike = true;
        return;
    }
    log("data_plane: vpn exit stopped relaying — tearing down routes (watchdog)");
    end_vpn_consume(*st_->router, v);
    state_.watchdog_strike = false;
}

void MaintLoop::nat_refresh(Instant now, bool forced) {
    stun_refresh(now);
    if (st_->stop.raised()) return;
    nat_refresh_router(now, forced, true);
}

void MaintLoop::nat_refresh_router(Instant now, bool forced, bool wait) {
    // A slow router still at the last refresh's requests: this one is owed and starts
    // once those are settled.
    if (router_) {
        refresh_owed_ = true;
        owed_forced_ = owed_forced_ || forced;
        return;
    }
    RouterRequest r;
    r.forced = forced;
    r.capable = st_->router->exit_capability_available();
    r.gateway = st_->router->default_gateway();
    uint16_t port = st_->id.port;
    if (auto local = st_->socket->local_addr()) port = local->port();
    if (auto test = st_->settings.test_udp_mapping) {
        // A test setting stands for a router that always grants the mapping.
        r.outcome->granted = test;
        r.outcome->source = "test";
    }
    if (r.capable && !r.outcome->granted) {
        r.job = [hooks = hooks_, st = st_, gateway = r.gateway, port](RouterOutcome& out) {
            if (gateway) {
                out.granted = hooks.natpmp_map(*gateway, port, port, vq::natpmp::kOpMapUdp);
                out.source = "nat-pmp";
            }
            if (!out.granted && !st->stop.raised()) {
                out.granted = hooks.upnp_map(gateway, port, port, "UDP");
                out.source = "upnp";
            }
        };
    }
    router_ = std::move(r);
    start_router_job();
    settle_router(now, wait);
}

void MaintLoop::start_router_job() {
    RouterRequest& r = *router_;
    if (!r.job) return;
    // The job's outcome is its own until the thread is joined; the hooks are copies.
    auto body = [job = std::move(r.job), out = r.outcome] { job(*out); };
    auto t = vq::start_thread("wg-router", body, [log = st_->log_line](const std::string& what) {
        log(vq::panic_line("wg-router", what));
    });
    if (t) {
        r.thread = std::move(*t);
    } else {
        body();
    }
}

void MaintLoop::settle_router(Instant now, bool wait) {
    // Every router request runs on a thread of its own; the tick waits for it at most
    // as long as one request may take, and a router slower than that is heard from at a
    // later tick. A running refresh thus never holds up the peer upkeep for long.
    auto deadline = std::chrono::steady_clock::now() + router_wait_;
    auto done = [&] {
        vq::Thread& t = router_->thread;
        if (!t.joinable()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!wait || left.count() <= 0) {
            if (!t.finished()) return false;
            t.join();
            return true;
        }
        return t.join_for(left);
    };
    while (router_) {
        if (!done()) return;
        RouterRequest r = std::move(*router_);
        router_.reset();
        if (st_->stop.raised()) return;
        if (r.stage == RouterRequest::Stage::Udp) {
            std::shared_ptr<RelayTlsServer> retired;
            {
                vq::MutexLock g(st_->ports.mu);
                udp_port_mapping(now, r.forced, r.capable, r.gateway, r.outcome->granted,
                                 r.outcome->source);
                retired = relay_serving_switch();
            }
            // Stopping a server joins its threads; no lock is held for that.
            retired.reset();
            request_tcp443(std::move(r));
        } else {
            vq::MutexLock g(st_->ports.mu);
            tcp443_mapping(now, r.forced, r.server.get(), r.outcome->granted);
            self_attest_start(now, r.server.get());
        }
    }
    if (refresh_owed_ && !st_->stop.raised()) {
        refresh_owed_ = false;
        bool forced = std::exchange(owed_forced_, false);
        // The address was asked for already; only the router's part is owed, and this
        // tick has had its wait.
        nat_refresh_router(now, forced, false);
    }
}

void MaintLoop::request_tcp443(RouterRequest udp) {
    RouterRequest r;
    r.stage = RouterRequest::Stage::Tcp;
    r.forced = udp.forced;
    r.capable = udp.capable;
    r.gateway = udp.gateway;
    {
        vq::MutexLock g(st_->relay.mu);
        r.server = st_->relay.tls;
    }
    if (r.server && r.capable) {
        uint16_t local = r.server->local_addr().port();
        r.job = [hooks = hooks_, st = st_, gateway = r.gateway, local](RouterOutcome& out) {
            if (gateway)
                out.granted = hooks.natpmp_map(*gateway, local, 443, vq::natpmp::kOpMapTcp);
            if (!out.granted && !st->stop.raised())
                out.granted = hooks.upnp_map(gateway, local, 443, "TCP");
        };
    }
    router_ = std::move(r);
    start_router_job();
}

void MaintLoop::udp_port_mapping(Instant now, bool forced, bool capable,
                                 std::optional<uint32_t> gateway, std::optional<uint16_t> granted,
                                 const char* source) {
    std::optional<uint16_t>& held = st_->ports.pmp_external_port;
    std::optional<uint16_t> next = granted;
    if (granted) {
        state_.udp_map_failures = 0;
        state_.last_no_mapping_log.reset();
    } else {
        if (state_.udp_map_failures < std::numeric_limits<uint32_t>::max())
            ++state_.udp_map_failures;
        if (held && !forced && state_.udp_map_failures < kMappingDemoteAfter) {
            log("data_plane: port mapping renewal failed (" +
                std::to_string(state_.udp_map_failures) + "/" +
                std::to_string(kMappingDemoteAfter) + " before demote) — upnp: " + upnp_note());
            next = held;
        }
        if (capable && !held && age_secs(state_.last_no_mapping_log, now) >= kNoMappingLogSecs) {
            log("data_plane: no port mapping yet (gateway " +
                (gateway ? vq::ipv4_text(*gateway) : std::string("none")) +
                "; nat-pmp: no answer; upnp: " + upnp_note() + ")");
            state_.last_no_mapping_log = now;
        }
    }
    if (held && !next) {
        log("data_plane: port mapping lost (nat-pmp no answer; upnp: " + upnp_note() + ")");
    } else if (next && next != held) {
        log(std::string("data_plane: ") + source +
            " mapping granted, external UDP :" + std::to_string(*next));
    }
    held = next;
}

std::shared_ptr<RelayTlsServer> MaintLoop::relay_serving_switch() {
    // Serving needs a way in (a mapped UDP port) and someone to serve (an allowlist,
    // even an empty one).
    bool wanted = false;
    if (st_->ports.pmp_external_port) {
        vq::MutexLock g(st_->relay.mu);
        wanted = st_->relay.forwarding.allowlist().has_value();
    }
    if (st_->relay.serving.exchange(wanted) == wanted) return nullptr;
    if (!wanted) {
        log("data_plane: relay serving OFF (no inbound mapping or no allowlist)");
        vq::MutexLock g(st_->relay.mu);
        return std::move(st_->relay.tls);
    }
    log("data_plane: relay serving ON (reachable — acting as personal relay)");
    // One start per switch to on: a failure leaves the role on without the server
    // until the role goes off and on again.
    vq::MutexLock g(st_->relay.mu);
    if (st_->relay.tls || !hooks_.start_tls_server) return nullptr;
    auto started = hooks_.start_tls_server();
    if (started) {
        st_->relay.tls = std::move(*started);
    } else if (started.error().certificate) {
        log("data_plane: relay cert generation failed: " + started.error().text);
    } else {
        log("data_plane: 443 disguise server failed to start: " + started.error().text);
    }
    return nullptr;
}

void MaintLoop::tcp443_mapping(Instant now, bool forced, const RelayTlsServer* server,
                               std::optional<uint16_t> granted) {
    std::optional<uint16_t>& held = st_->ports.tcp443_external_port;
    std::optional<uint16_t> next = granted;
    if (granted) {
        state_.tcp443_map_failures = 0;
    } else {
        if (state_.tcp443_map_failures < std::numeric_limits<uint32_t>::max())
            ++state_.tcp443_map_failures;
        if (held && server && !forced && state_.tcp443_map_failures < kMappingDemoteAfter) {
            log("data_plane: TCP:443 mapping renewal failed (" +
                std::to_string(state_.tcp443_map_failures) + "/" +
                std::to_string(kMappingDemoteAfter) + " before demote) — upnp: " + upnp_note());
            next = held;
        }
    }
    if (held && !next) {
        if (server)
            log("data_plane: TCP:443 disguise mapping failed (nat-pmp no answer; upnp: " +
                upnp_note() + ") — 443 relay not reachable");
        state_.last_no_tcp443_log.reset();
    } else if (next && next != held) {
        log("data_plane: TCP:443 disguise mapping granted, external :" + std::to_string(*next));
        state_.last_no_tcp443_log.reset();
    } else if (server && !next && age_secs(state_.last_no_tcp443_log, now) >= kNoMappingLogSecs) {
        log("data_plane: no external TCP:443 for the disguise (local :" +
            std::to_string(server->local_addr().port()) + ") — upnp: " + upnp_note());
        state_.last_no_tcp443_log = now;
    }
    held = next;
}

void MaintLoop::self_attest_start(Instant now, const RelayTlsServer* server) {
    std::optional<SockAddr> reflexive;
    {
        vq::MutexLock g(st_->stun.mu);
        reflexive = st_->stun.reflexive;
    }
    std::optional<uint16_t> outside = st_->ports.tcp443_external_port;
    if (!server || !reflexive || !outside || !hooks_.self_dial) {
        st_->ports.tcp443_attested = false;
        state_.last_attest.reset();
        state_.last_attest_at.reset();
        return;
    }
    SockAddr target = reflexive->is_v6() ? SockAddr::v6(reflexive->v6_addr(), *outside)
                                         : SockAddr::v4(reflexive->v4_host(), *outside);
    std::pair<SockAddr, Key32> job{target, server->pin()};
    if (state_.last_attest == job && age_secs(state_.last_attest_at, now) < kSelfDialSecs) return;
    // One self-dial at a time; a running one keeps its job as the last.
    if (state_.attest_busy->exchange(true)) return;
    state_.last_attest = job;
    state_.last_attest_at = now;

    auto body = [st = st_, busy = state_.attest_busy, dial = hooks_.self_dial, job] {
        struct Release {
            std::atomic<bool>& flag;
            ~Release() { flag = false; }
        } release{*busy};
        SelfDialResult r = dial(job.first, job.second);
        if (st->ports.tcp443_attested.exchange(r.usable) == r.usable) return;
        st->log("data_plane: 443 self-dial " + job.first.to_string() + " — " + r.description +
                " ⇒ " +
                (r.usable ? "reporting 443 to the relay-pool"
                          : "NOT reporting 443 (pool keeps no dead/foreign endpoint)"));
    };
    if (auto r = start_thread_("wg-self-dial", std::move(body)); !r) {
        // Forgotten, so the next refresh tries again.
        state_.attest_busy->store(false);
        state_.last_attest.reset();
        state_.last_attest_at.reset();
        log("data_plane: self-dial thread could not start: " + r.error().text);
    }
}

void MaintLoop::stun_refresh(Instant now) {
    // Names are resolved before the lock is taken: a slow resolver must not hold up the
    // receive path, which takes the same lock for every STUN answer.
    struct Request {
        SockAddr target;
        std::array<uint8_t, vq::ice::kStunHeaderLen> bytes;
    };
    std::vector<Request> requests;
    size_t n = std::min<size_t>(st_->id.stun_server_names.size(), 2);
    for (size_t i = 0; i < n; ++i) {
        std::optional<SockAddr> target = resolve_first_v4(st_->id.stun_server_names[i]);
        if (!target) continue;
        auto id = vq::ice::new_transaction_id();
        requests.push_back(Request{*target, vq::ice::build_binding_request(id)});
        // Noted, and the server listed, before the request leaves: its answer may come
        // back at once.
        vq::MutexLock g(st_->stun.mu);
        st_->stun.pending.note_sent(id, now);
        SockAddr plain = vq::net64::normalize(*target);
        auto& list = st_->stun.servers;
        if (std::find(list.begin(), list.end(), plain) == list.end()) list.push_back(plain);
    }
    for (const auto& r : requests) (void)st_->socket->send_to(r.bytes, vq::net64::wire(r.target));
}

void MaintLoop::relay_path_upkeep(Instant now) {
    std::vector<RelayEvent> events;
    std::vector<RelayCandidate> pool;
    {
        vq::MutexLock g(st_->relay.mu);
        events.assign(st_->relay.events.begin(), st_->relay.events.end());
        st_->relay.events.clear();
        pool = st_->relay.candidates;
    }
    if (pool.empty()) return;  // the events are dropped; there is nothing to choose from

    bool connected = relay_link_is_connected(st_->relay);
    std::optional<SockAddr> current_udp;
    {
        vq::MutexLock g(st_->relay.mu);
        const std::optional<RelayLink>& link = st_->relay.held_link();
        if (link && link->kind == RelayLink::Kind::Udp) current_udp = link->udp;
    }
    std::optional<Instant> last_stun;
    {
        vq::MutexLock g(st_->stun.mu);
        last_stun = st_->stun.last_reply;
    }
    bool udp_blocked = whole_secs(last_stun.value_or(state_.loop_started), now) > 94;
    bool peers = relay_peers_present(now);

    RelayFallback& fb = state_.fallback;
    size_t dead_before = fb.dead_udp_ids(now).size();
    RelayTransport transport_before = fb.transport;

    RelayDecision d =
        drive_relay(fb, pool, now, connected, udp_blocked, events, current_udp, peers);

    if (fb.transport != transport_before) {
        log("data_plane: relay transport " + std::string(to_text(transport_before)) + " → " +
            std::string(to_text(fb.transport)) +
            " (udp_blocked=" + (udp_blocked ? "true" : "false") +
            ", relay_peers_present=" + (peers ? "true" : "false") + ")");
        state_.handshake_logged = false;
    }
    if (fb.dead_udp_ids(now).size() > dead_before) {
        log("data_plane: UDP relay " + (current_udp ? current_udp->to_string() : "?") +
            " answered no handshake in its window — skipped for " +
            std::to_string(RelayFallback::kDeadFor.count()) + "s");
    }
    if (!state_.handshake_logged &&
        std::find(events.begin(), events.end(), RelayEvent::FrameReceived) != events.end()) {
        log("data_plane: relay handshake established over " + std::string(to_text(fb.transport)) +
            " " + (current_udp ? current_udp->to_string() : std::string()));
        state_.handshake_logged = true;
    }
    carry_out(d, current_udp, now);
}

bool MaintLoop::relay_peers_present(Instant now) {
    {
        vq::MutexLock g(st_->peers.mu);
        for (const auto& [vid, peer] : st_->peers.table) {
            if (peer.confirmed_endpoint) continue;
            if (peer.live || age_secs(peer.last_rx, now) < 60) return true;
        }
    }
    vq::MutexLock g(st_->relay.mu);
    return age_secs(st_->relay.last_send, now) < 60;
}

void MaintLoop::carry_out(const RelayDecision& d, const std::optional<SockAddr>& previous_udp,
                          Instant now) {
    // The first of each failure line is written at once, then at most once per 30 s.
    auto due = [&](std::optional<Instant>& last) {
        if (last && whole_secs(*last, now) < 30) return false;
        last = now;
        return true;
    };
    switch (d.kind) {
        case RelayDecision::Kind::NoCandidates:
            return;
        case RelayDecision::Kind::Udp:
            if (apply_relay_udp(st_->relay, d.udp)) {
                log("data_plane: relay via UDP " + d.udp.to_string() + " (was " +
                    (previous_udp ? previous_udp->to_string() : std::string("none/443")) + ")");
                state_.handshake_logged = false;
            }
            return;
        case RelayDecision::Kind::Tcp443:
            if (auto r = apply_relay_tcp443(st_, d.host, d.port, d.cert_fp, connect_tcp443_);
                !r && due(state_.last_443_fail_log))
                log("data_plane: 443 relay connect failed: " + r.error().text);
            return;
        case RelayDecision::Kind::NoUsable:
            if (due(state_.last_no_candidate_log))
                log("data_plane: relay pool has no usable candidate for the current transport (a "
                    "UDP entry must be ip:port; a 443 entry must be host:port WITH a cert_fp pin — "
                    "릴레이 탈중앙화)");
            return;
    }
}

void MaintLoop::sweep_forwarding(Instant now) {
    vq::MutexLock g(st_->relay.mu);
    st_->relay.forwarding.sweep(now, kRelayIdleLimit);
}

void MaintLoop::report_dropped_sends() {
    uint64_t dropped;
    {
        vq::MutexLock g(st_->relay.mu);
        dropped = st_->relay.forwarding.take_denied_sends();
    }
    if (dropped > 0)
        log("data_plane: relay dropped " + std::to_string(dropped) +
            " SEND(s) for pairs outside the allowlist");
}

bool MaintLoop::relay_keepalive_due(Instant now) {
    auto& burst = st_->relay.keepalive_burst;
    uint32_t v = burst.load();
    while (v > 0) {
        if (burst.compare_exchange_weak(v, v - 1)) return true;
    }
    return whole_secs(state_.last_keepalive, now) >= kRelayKeepaliveSecs;
}

void MaintLoop::send_relay_keepalive() {
    // Registering again is how this device refreshes its place on the relay.
    auto frame = relay::registration_frame(relay::Key(st_->id.public_key));
    vq::MutexLock g(st_->relay.mu);
    const std::optional<RelayLink>& link = st_->relay.held_link();
    if (!link) return;
    if (link->kind == RelayLink::Kind::Udp) {
        (void)st_->socket->send_to(frame, vq::net64::wire(link->udp));
    } else if (link->tcp) {
        link->tcp->send(frame);
    }
}

void MaintLoop::send_initiation(PeerSession& peer, Instant now,
                                const std::optional<RelayLink>& link,
                                std::span<const uint8_t> packet) {
    count_sent(peer, packet);
    send_to_peer(*st_->socket, link, &st_->relay, *st_->socket, peer.public_key, std::nullopt,
                 peer.endpoints, packet, peer.relay_ok(now));
}

bool MaintLoop::peer_upkeep(Instant now, const std::optional<RelayLink>& link, TickReport& report) {
    size_t epoch = st_->relay.epoch.load();
    if (epoch != state_.seen_epoch && link) state_.relay_changed_at = now;
    std::optional<Instant> relay_changed_at = link ? state_.relay_changed_at : std::nullopt;
    handshakes_left_ = kHandshakesPerTick;
    first_unserved_.reset();

    // Every peer the relay carried went silent: the relay path itself is dead.
    bool relay_peers_silent = false;
    {
        vq::MutexLock g(st_->peers.mu);
        auto held_from = std::chrono::steady_clock::now();
        PeerTable& table = st_->peers.table;
        for (auto& [vid, prep] : prepared_) {
            // A peer that went or changed its key meanwhile has no use for it.
            auto it = table.find(vid);
            if (it != table.end() && prep->pair == it->second.wg->statics())
                it->second.wg->tunnel().offer_prepared(std::move(prep));
        }
        prepared_.clear();
        size_t relay_peers = 0;
        std::optional<Instant> newest_relay_rx;
        auto visit = [&](PeerSession& peer) VQ_REQUIRES(st_->peers.mu) {
            log_path_change(peer, now);
            // The peers on the relay count, and those it carried that went direct since
            // and lost that path too: the relay path is dead once all of them are silent.
            // One that is direct now and alive proves nothing about the relay.
            if (peer.via_relay || (peer.relay_carried && !peer.confirmed_endpoint)) {
                ++relay_peers;
                if (peer.last_rx && (!newest_relay_rx || *peer.last_rx > *newest_relay_rx))
                    newest_relay_rx = peer.last_rx;
            }
            uint64_t initiations = peer.traffic.tx_hs_init;
            upkeep_one(peer, now, link, relay_changed_at);
            // Those that just used theirs first, as many as they used; one for a few more
            // ahead of their turn, so that a new table is covered within seconds.
            size_t have = peer.wg->tunnel().prepared_count();
            uint64_t used = peer.traffic.tx_hs_init - initiations;
            if (used > 0) {
                size_t want = std::min<size_t>(used, noise::Tunnel::kMaxPrepared);
                for (; have < want && to_prepare_.size() < kPreparedPerTick; ++have)
                    to_prepare_.emplace_back(peer.vid, peer.wg->statics());
            } else if (have == 0 && ahead_.size() < kHandshakesPerTick) {
                ahead_.emplace_back(peer.vid, peer.wg->statics());
            }
        };
        auto start = table.begin();
        if (state_.resume_vid)
            if (auto it = table.find(*state_.resume_vid); it != table.end()) start = it;
        for (auto it = start; it != table.end(); ++it) visit(it->second);
        for (auto it = table.begin(); it != start; ++it) visit(it->second);
        relay_peers_silent = relay_peers > 0 && age_secs(newest_relay_rx, now) >= 60;
        if (relay_peers_silent) {
            for (auto& [vid, peer] : st_->peers.table) peer.via_relay = peer.relay_carried = false;
        }
        report.table_held = std::chrono::steady_clock::now() - held_from;
    }
    for (auto& entry : ahead_) {
        if (to_prepare_.size() >= kHandshakesPerTick) break;
        to_prepare_.push_back(std::move(entry));
    }
    ahead_.clear();
    for (auto& [vid, statics] : to_prepare_) {
        if (auto prep = noise::prepare_initiation(std::move(statics)))
            prepared_.emplace_back(vid, std::move(prep));
    }
    to_prepare_.clear();
    if (relay_peers_silent) {
        log("data_plane: relay session path dead — all relay peers silent (trigger 2)");
        st_->relay.push_event(RelayEvent::PathDead);
    }
    state_.seen_epoch = epoch;
    state_.resume_vid = first_unserved_;
    if (!first_unserved_) state_.relay_changed_at.reset();
    return relay_peers_silent;
}

bool MaintLoop::take_handshake(const PeerSession& peer) {
    if (handshakes_left_ == 0) {
        if (!first_unserved_) first_unserved_ = peer.vid;
        return false;
    }
    --handshakes_left_;
    return true;
}

void MaintLoop::restart_handshake(PeerSession& peer, Instant now,
                                  const std::optional<RelayLink>& link) {
    peer.punched.reset();
    peer.punch_attempts = 0;
    peer.last_punch.reset();
    peer.last_initiation = now;
    SessionOutput out = peer.wg->initiate_handshake();
    if (out.kind == SessionOutput::Kind::ToNetwork) {
        send_initiation(peer, now, link, out.bytes);
        peer.arm_resend(out.bytes, now);
    }
}

void MaintLoop::upkeep_one(PeerSession& peer, Instant now, const std::optional<RelayLink>& link,
                           std::optional<Instant> relay_changed_at) {
    diagnose_window(peer, now);
    confirmed_silence(peer, now, link);
    session_timers(peer, now, link);
    if (peer.confirmed_endpoint) {
        peer.resend.reset();
        return;
    }
    resend_initiation(peer, now, link);
    rebuild_session(peer, now, link);
    initiate_if_due(peer, now, link, relay_changed_at);
}

void MaintLoop::log_path_change(PeerSession& peer, Instant now) {
    PeerPath path = current_path(peer);
    if (!peer.logged_path && path.kind == PathKind::None) {
        peer.logged_path = path;
    } else if (!peer.logged_path || !(*peer.logged_path == path)) {
        log("data_plane: peer " + std::to_string(peer.vid) + " path " +
            (peer.logged_path ? peer.logged_path->text() : std::string("new")) + " → " +
            path.text() + " (direct recv " + age_text(peer.last_direct_rx, now) + ", relay recv " +
            age_text(peer.last_relay_rx, now) + ") [" + peer.traffic.text() + "]");
        peer.logged_path = path;
    }
}

void MaintLoop::diagnose_window(PeerSession& peer, Instant now) {
    if (!peer.diag_window) {
        peer.diag_window = std::make_pair(now, peer.traffic);
        return;
    }
    if (whole_secs(peer.diag_window->first, now) < 60) return;
    const std::string vid = std::to_string(peer.vid);
    const PeerTraffic& m = peer.diag_window->second;
    const PeerTraffic& t = peer.traffic;
    bool answered = grew(t.rx_hs_resp, m.rx_hs_resp) || grew(t.rx_data, m.rx_data) ||
                    grew(t.rx_keepalive, m.rx_keepalive) || grew(t.rx_relay, m.rx_relay);
    if (grew(t.tx_hs_init, m.tx_hs_init) >= 3 && grew(t.rx_cookie, m.rx_cookie) >= 3 && !answered) {
        log("data_plane: peer " + vid + " answers our initiations with cookie replies only for " +
            "60s — its device is rate limiting, no session [" + t.text() + "]");
    }
    if (peer.confirmed_endpoint && grew(t.tx_data, m.tx_data) >= 3 && !grew(t.rx_data, m.rx_data)) {
        const char* verdict =
            grew(t.rx_keepalive, m.rx_keepalive)
                ? "keepalives still arrive: session up both ways, loss is inside the peer"
            : grew(t.rx_hs_init, m.rx_hs_init) >= 3
                ? "peer keeps re-initiating, no keepalives: our packets are not reaching it "
                  "(one-way)"
                : "nothing but silence or stray handshakes: undetermined";
        log("data_plane: peer " + vid + " confirmed " + peer.confirmed_endpoint->to_string() +
            " but no data back in 60s — " + verdict + " [" + t.text() + "]");
    }
    peer.diag_window = std::make_pair(now, peer.traffic);
}

void MaintLoop::confirmed_silence(PeerSession& peer, Instant now,
                                  const std::optional<RelayLink>& link) {
    if (!peer.confirmed_endpoint) return;
    const std::string vid = std::to_string(peer.vid);
    uint64_t s = age_secs(peer.last_rx, now);
    std::string silent = s == kNever ? std::string("never") : std::to_string(s);
    if (s >= 20 && s <= 34 && whole_secs(peer.last_initiation, now) >= 5 && take_handshake(peer)) {
        peer.last_initiation = now;
        log("data_plane: peer " + vid + " silent " + silent +
            "s — re-racing all candidates (holding " + peer.confirmed_endpoint->to_string() +
            "; direct recv " + age_text(peer.last_direct_rx, now) + ", relay recv " +
            age_text(peer.last_relay_rx, now) + ") [" + peer.traffic.text() + "]");
        SessionOutput out = peer.wg->initiate_handshake();
        if (out.kind == SessionOutput::Kind::ToNetwork) {
            send_initiation(peer, now, link, out.bytes);
            if (const PunchedSocket* p = punched_on_path(peer))
                (void)p->socket->send_to(out.bytes, vq::net64::wire(p->remote));
        }
    } else if (s >= 35) {
        // A drop is never put off; it uses up the budget all the same.
        if (handshakes_left_ > 0) --handshakes_left_;
        log("data_plane: peer " + vid + " confirmed DROPPED — silent " + silent +
            "s, handshake probes unanswered (direct recv " + age_text(peer.last_direct_rx, now) +
            ", relay recv " + age_text(peer.last_relay_rx, now) + ") [" + peer.traffic.text() +
            "]");
        peer.confirmed_endpoint.reset();
        restart_handshake(peer, now, link);
    }
}

void MaintLoop::session_timers(PeerSession& peer, Instant now,
                               const std::optional<RelayLink>& link) {
    if (handshakes_left_ == 0 && !first_unserved_) first_unserved_ = peer.vid;
    SessionOutput timer = peer.wg->update_timers(handshakes_left_ > 0);
    if (timer.kind != SessionOutput::Kind::ToNetwork || timer.bytes.empty()) return;
    if (timer.bytes[0] == noise::kHandshakeInitiation && handshakes_left_ > 0) --handshakes_left_;
    count_sent(peer, timer.bytes);
    const PunchedSocket* p = punched_on_path(peer);
    UdpSocket& from = p ? *p->socket : *st_->socket;
    send_to_peer(from, link, &st_->relay, *st_->socket, peer.public_key, peer.confirmed_endpoint,
                 peer.endpoints, timer.bytes, peer.relay_ok(now));
}

void MaintLoop::resend_initiation(PeerSession& peer, Instant now,
                                  const std::optional<RelayLink>& link) {
    if (!peer.resend || peer.resend->due > now) return;
    bool more = peer.resend->tries_left >= 2;
    if (peer.resend->tries_left > 0) --peer.resend->tries_left;
    peer.resend->due = now + std::chrono::seconds(1);
    std::vector<uint8_t> packet = more ? peer.resend->packet : std::move(peer.resend->packet);
    if (!more) peer.resend.reset();
    send_to_peer(*st_->socket, link, &st_->relay, *st_->socket, peer.public_key, std::nullopt,
                 peer.endpoints, packet, peer.relay_ok(now));
}

void MaintLoop::rebuild_session(PeerSession& peer, Instant now,
                                const std::optional<RelayLink>& link) {
    if (peer.endpoints.empty() ||
        whole_secs(peer.session_built, now) < rebuild_backoff_secs(peer.rebuild_streak) ||
        !take_handshake(peer))
        return;
    uint32_t index = st_->peers.take_index();
    uint64_t age = whole_secs(peer.session_built, now);
    if (peer.rebuild_streak < std::numeric_limits<uint32_t>::max()) ++peer.rebuild_streak;
    log("data_plane: peer " + std::to_string(peer.vid) + " unconfirmed " + std::to_string(age) +
        "s — rebuilding session (index " + std::to_string(index) + ", streak " +
        std::to_string(peer.rebuild_streak) + ", next in " +
        std::to_string(rebuild_backoff_secs(peer.rebuild_streak)) + "s)");
    uint32_t old_index = peer.wg->index();
    // Same keys, so the same static values: only the session state is new.
    auto prepared = peer.wg->tunnel().take_prepared();
    peer.wg = std::make_unique<WgSession>(peer.wg->statics(), index, st_->clock);
    for (auto& p : prepared) peer.wg->tunnel().offer_prepared(std::move(p));
    st_->peers.session_replaced(peer.vid, old_index);
    peer.session_built = now;
    restart_handshake(peer, now, link);
}

void MaintLoop::initiate_if_due(PeerSession& peer, Instant now,
                                const std::optional<RelayLink>& link,
                                std::optional<Instant> relay_changed_at) {
    bool for_new_link =
        relay_changed_at && whole_secs(peer.last_initiation, *relay_changed_at) >= 1;
    if ((whole_secs(peer.last_initiation, now) < 10 && !for_new_link) || !take_handshake(peer))
        return;
    peer.last_initiation = now;
    SessionOutput out = periodic_initiation(*peer.wg);
    if (out.kind != SessionOutput::Kind::ToNetwork) return;
    send_initiation(peer, now, link, out.bytes);
    peer.arm_resend(out.bytes, now);
    hard_nat_gate(peer, now, out.bytes);
}

void MaintLoop::hard_nat_gate(PeerSession& peer, Instant now,
                              const std::vector<uint8_t>& initiation) {
    std::vector<StunObservation> observations;
    {
        vq::MutexLock g(st_->stun.mu);
        observations = st_->stun.observations;
    }
    vq::ice::NatVerdict self =
        vq::ice::derive_hard_nat(observations, now, vq::ice::kStunVerdictMaxAge);
    if (!state_.last_self_verdict || *state_.last_self_verdict != self) {
        std::string stun;
        for (size_t i = 0; i < observations.size(); ++i) {
            if (i) stun += ", ";
            stun += observations[i].server.to_string() + "=>" + observations[i].mapped.to_string();
        }
        log("data_plane: hard-nat self verdict " + vq::ice::verdict_debug(self) + " (stun " + stun +
            ")");
        state_.last_self_verdict = self;
    }
    vq::ice::NatVerdict other = vq::ice::peer_is_hard_nat(peer.endpoints);

    auto action = vq::ice::gate_action(self, other, peer.punch_attempts, peer.last_punch, now);
    if (action == vq::ice::GateAction::None) {
        if (!peer.last_gate_log || whole_secs(*peer.last_gate_log, now) >= 30) {
            peer.last_gate_log = now;
            log("data_plane: hard-nat gate vid " + std::to_string(peer.vid) + " no punch (self=" +
                vq::ice::verdict_debug(self) + ", peer=" + vq::ice::verdict_debug(other) +
                ", attempts=" + std::to_string(peer.punch_attempts) + "/" +
                std::to_string(vq::ice::kMaxPunchAttempts) + ", cands=[" +
                join_endpoints(peer.endpoints) + "])");
        }
        return;
    }
    std::optional<SockAddr> target = vq::ice::first_public_endpoint(peer.endpoints);
    if (!target) return;

    if (action == vq::ice::GateAction::Burst) {
        bool idle = false;
        if (!st_->hard_nat.burst_running.compare_exchange_strong(idle, true,
                                                                 std::memory_order_acq_rel))
            return;
        ++peer.punch_attempts;
        peer.last_punch = now;
        BurstJob job{st_, initiation, *target, peer.vid, peer.punch_attempts};
        (void)start_burst(start_thread_, std::move(job));
        return;
    }
    bool idle = false;
    if (!st_->hard_nat.punch_running.compare_exchange_strong(idle, true, std::memory_order_acq_rel))
        return;
    ++peer.punch_attempts;
    peer.last_punch = now;
    PunchJob job;
    job.state = st_;
    job.inbound = inbound_;
    job.payload = initiation;
    job.target = *target;
    job.vid = peer.vid;
    job.attempt = peer.punch_attempts;
    job.hold = vq::ice::punch_search_time(peer.punch_attempts);
    (void)start_punch(start_thread_, std::move(job));
}

}  // namespace vq::wg
