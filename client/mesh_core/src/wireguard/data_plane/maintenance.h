#pragma once
// "wg-maint": the data plane's one upkeep thread. Every 250 ms it runs a tick whose
// phases keep the paths alive: the exit watchdog, the public-address refresh, the
// relay link, and the per-peer upkeep (silence, drops, rebuilds, hard-NAT traversal).
//
// The tick is a plain function of `now` over the shared fields, so the whole schedule
// is exercised with an injected clock and no thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ice/hard_nat_verdicts.h"
#include "natpmp/natpmp.h"
#include "vq/common/thread.h"
#include "wireguard/data_plane/hard_nat_threads.h"
#include "wireguard/data_plane/relay_links.h"
#include "wireguard/data_plane/state.h"
#include "wireguard/relay/relay_tls_server.h"

namespace vq::wg {

inline constexpr std::chrono::milliseconds kMaintTick{250};
// The longest a tick waits for the home router: one NAT-PMP request's limit.
inline constexpr std::chrono::milliseconds kRouterWait = vq::natpmp::kAnswerWait;
inline constexpr uint64_t kWatchdogSecs = 8;
inline constexpr uint64_t kNatRefreshSecs = 30;
inline constexpr uint64_t kRelayKeepaliveSecs = 20;
inline constexpr uint64_t kSweepSecs = 20;
inline constexpr uint64_t kDropReportSecs = 60;
// Mappings that fail this many refreshes in a row are dropped.
inline constexpr uint32_t kMappingDemoteAfter = 3;
// "No mapping" lines repeat at most this often.
inline constexpr uint64_t kNoMappingLogSecs = 600;
// The same public endpoint and pin are dialled again after this long.
inline constexpr uint64_t kSelfDialSecs = 300;
// A relay client silent for longer than this is forgotten by the sweep.
inline constexpr std::chrono::seconds kRelayIdleLimit{120};

// Handshakes the peer upkeep starts in one tick: re-races, rebuilds and periodic
// initiations, each a Diffie-Hellman or two. Peers left over are served by the next
// ticks, so a thousand peers that fell due together spread out instead of holding the
// peer table for one long tick; afterwards they stay spread.
inline constexpr uint32_t kHandshakesPerTick = 32;

// Initiations made ahead of time in one tick, at most: a drop of every peer at once
// (a network outage) must not keep the thread from its next tick for long.
inline constexpr size_t kPreparedPerTick = 2 * kHandshakesPerTick;

// Session rebuild back-off for a streak of rebuilds without a confirmed endpoint:
// 90, 180, 360, then 600 s.
uint64_t rebuild_backoff_secs(uint32_t streak);

// State the loop carries from tick to tick, created when the thread starts.
struct MaintState {
    explicit MaintState(Instant now, size_t epoch);

    Instant loop_started;
    Instant last_watchdog;
    bool watchdog_strike = false;
    Instant last_nat_refresh;
    uint32_t udp_map_failures = 0;
    std::optional<Instant> last_no_mapping_log;
    uint32_t tcp443_map_failures = 0;
    std::optional<Instant> last_no_tcp443_log;
    std::optional<std::pair<SockAddr, Key32>> last_attest;
    std::optional<Instant> last_attest_at;
    std::shared_ptr<std::atomic<bool>> attest_busy = std::make_shared<std::atomic<bool>>(false);
    RelayFallback fallback;
    bool handshake_logged = false;
    // Start 60 s back so the first occurrence is logged at once; unset (also "due")
    // where the clock cannot go back that far.
    std::optional<Instant> last_443_fail_log;
    std::optional<Instant> last_no_candidate_log;
    Instant last_keepalive;
    Instant last_sweep;
    Instant last_drop_report;
    size_t seen_epoch = 0;
    // Where the last tick ran out of handshakes: the next tick's walk of the table starts
    // with this peer, so no peer waits behind others for long.
    std::optional<uint32_t> resume_vid;
    // When a new relay link was seen; kept while some peers could not yet re-initiate
    // for it for want of handshakes in the tick.
    std::optional<Instant> relay_changed_at;
    // The last hard-NAT self verdict logged; unset until the first one.
    std::optional<vq::ice::NatVerdict> last_self_verdict;
};

// The self-dial's verdict on this device's outside TCP:443 endpoint.
struct SelfDialResult {
    bool usable = false;      // our own pin answered, or nothing disproved the endpoint
    std::string description;  // how the dial went, for the log
};

// Why the TCP:443 server did not start: its certificate, or the server itself.
struct TlsStartError {
    bool certificate = false;
    std::string text;
};

// What the network upkeep reaches outside this loop: the exit probe, the home router,
// the TCP:443 server and the self-dial. Members left empty take the real ones where
// this build has them; tests hand in fakes.
struct UpkeepHooks {
    // One probe through the exit peer `vid`; true when the internet answered.
    std::function<bool(uint32_t vid)> probe_exit;
    // NAT-PMP at the gateway (host byte order) with opcode 1 (UDP) or 2 (TCP).
    std::function<std::optional<uint16_t>(uint32_t gateway, uint16_t internal_port,
                                          uint16_t external_port, uint8_t opcode)>
        natpmp_map;
    // UPnP IGD; the protocol is "UDP" or "TCP".
    std::function<std::optional<uint16_t>(std::optional<uint32_t> gateway, uint16_t internal_port,
                                          uint16_t external_port, std::string_view protocol)>
        upnp_map;
    // The note of the last failed UPnP attempt, emptied.
    std::function<std::string()> upnp_note;
    // A fresh certificate and the TCP:443 server on it, listening on any port.
    std::function<std::expected<std::shared_ptr<RelayTlsServer>, TlsStartError>()> start_tls_server;
    // Dials `target` over TLS and checks that our own `pin` answers.
    std::function<SelfDialResult(const SockAddr& target, const Key32& pin)> self_dial;
};

// A fresh certificate and the TCP:443 server on it, on every IPv4 address and a port of
// the system's choosing, sharing the data plane's forwarding table.
std::expected<std::shared_ptr<RelayTlsServer>, TlsStartError> start_relay_tls_server(
    const std::shared_ptr<DataPlaneState>& st);

// Which phases one tick ran.
struct TickReport {
    bool forced = false;
    bool watchdog = false;
    bool nat_refresh = false;
    bool relay_keepalive = false;
    bool sweep = false;
    bool drop_report = false;
    bool relay_peers_silent = false;         // every peer reached through the relay went silent
    std::chrono::nanoseconds table_held{0};  // how long the per-peer upkeep held the table
};

class MaintLoop {
  public:
    // `start_thread` starts the hard-NAT threads; empty: the data plane's own starter.
    // `connect_tcp443` makes TCP:443 relay links; empty: the TLS relay client.
    explicit MaintLoop(std::shared_ptr<DataPlaneState> state, ThreadStarter start_thread = {},
                       Tcp443Connector connect_tcp443 = {});

    // One tick at `now`: takes the forced-refresh flag and runs the phases in order.
    TickReport tick(Instant now);
    // The thread body: a tick every 250 ms until stop.
    void run();

    const MaintState& state() const { return state_; }
    // Replaces the network upkeep's reach outside the loop; empty members keep theirs.
    void set_upkeep_hooks(UpkeepHooks hooks);
    // How long a tick waits for the home router (tests shorten it).
    void set_router_wait(std::chrono::milliseconds wait) { router_wait_ = wait; }
    // Router requests still out, or a refresh owed behind them.
    bool router_pending() const { return router_.has_value() || refresh_owed_; }

  private:
    // What one refresh asks of the home router, on a thread of its own, and what the
    // router said.
    struct RouterOutcome {
        std::optional<uint16_t> granted;
        const char* source = "";
    };
    struct RouterRequest {
        enum class Stage { Udp, Tcp };
        Stage stage = Stage::Udp;
        bool forced = false;
        bool capable = false;
        std::optional<uint32_t> gateway;
        std::shared_ptr<RelayTlsServer> server;   // Tcp: the server whose port is mapped
        std::function<void(RouterOutcome&)> job;  // none: nothing to ask
        std::shared_ptr<RouterOutcome> outcome = std::make_shared<RouterOutcome>();
        vq::Thread thread;
    };

    void exit_watchdog(Instant now);
    void nat_refresh(Instant now, bool forced);
    void nat_refresh_router(Instant now, bool forced, bool wait);
    void start_router_job();
    // Settles what the router answered, in order (the UDP mapping and relay serving,
    // then the TCP:443 mapping and the self-dial); with `wait`, waiting for the router
    // at most kRouterWait.
    void settle_router(Instant now, bool wait);
    void request_tcp443(RouterRequest udp);
    void stun_refresh(Instant now);
    // Settles the UDP mapping from this refresh's attempt, then whether to serve as a
    // relay; returns a server to be stopped once the lock is gone.
    void udp_port_mapping(Instant now, bool forced, bool capable, std::optional<uint32_t> gateway,
                          std::optional<uint16_t> granted, const char* source)
        VQ_REQUIRES(st_->ports.mu);
    std::shared_ptr<RelayTlsServer> relay_serving_switch() VQ_REQUIRES(st_->ports.mu);
    // Settles the TCP:443 mapping, then the self-dial.
    void tcp443_mapping(Instant now, bool forced, const RelayTlsServer* server,
                        std::optional<uint16_t> granted) VQ_REQUIRES(st_->ports.mu);
    void self_attest_start(Instant now, const RelayTlsServer* server) VQ_REQUIRES(st_->ports.mu);
    std::string upnp_note() const { return hooks_.upnp_note(); }
    void relay_path_upkeep(Instant now);
    void carry_out(const RelayDecision& d, const std::optional<SockAddr>& previous_udp,
                   Instant now);
    bool relay_peers_present(Instant now);
    void sweep_forwarding(Instant now);
    void report_dropped_sends();
    bool relay_keepalive_due(Instant now);
    void send_relay_keepalive();
    // Returns whether every peer reached through the relay went silent.
    bool peer_upkeep(Instant now, const std::optional<RelayLink>& link, TickReport& report);
    // One peer's upkeep at a tick after its path line: its rules in order, each a
    // function below. The retries of an unconfirmed peer are left out once it has a
    // confirmed endpoint.
    void upkeep_one(PeerSession& peer, Instant now, const std::optional<RelayLink>& link,
                    std::optional<Instant> relay_changed_at) VQ_REQUIRES(st_->peers.mu);
    // The peer's path line, when its path differs from the one last logged; a direct
    // path clears the peer's relay mark.
    void log_path_change(PeerSession& peer, Instant now) VQ_REQUIRES(st_->peers.mu);
    // Once a minute: a line saying why a peer gives nothing back, when it does not.
    void diagnose_window(PeerSession& peer, Instant now) VQ_REQUIRES(st_->peers.mu);
    // A confirmed peer silent for 20 s is raced again on every candidate; at 35 s it is
    // dropped and its handshake starts over.
    void confirmed_silence(PeerSession& peer, Instant now, const std::optional<RelayLink>& link)
        VQ_REQUIRES(st_->peers.mu);
    // The session's own timers (keepalives, retries, rekeys); a retry or a rekey takes a
    // handshake of this tick's budget, and stays due for the next tick without one.
    void session_timers(PeerSession& peer, Instant now, const std::optional<RelayLink>& link)
        VQ_REQUIRES(st_->peers.mu);
    // The last initiation of an unconfirmed peer sent again, 1 s apart, twice.
    void resend_initiation(PeerSession& peer, Instant now, const std::optional<RelayLink>& link)
        VQ_REQUIRES(st_->peers.mu);
    // An unconfirmed peer's session that never comes up, rebuilt from scratch, less and
    // less often.
    void rebuild_session(PeerSession& peer, Instant now, const std::optional<RelayLink>& link)
        VQ_REQUIRES(st_->peers.mu);
    // An unconfirmed peer's initiation every 10 s; sooner after a new relay link, unless
    // it initiated less than 1 s before the link changed or has since.
    void initiate_if_due(PeerSession& peer, Instant now, const std::optional<RelayLink>& link,
                         std::optional<Instant> relay_changed_at) VQ_REQUIRES(st_->peers.mu);
    void hard_nat_gate(PeerSession& peer, Instant now, const std::vector<uint8_t>& initiation);
    void send_initiation(PeerSession& peer, Instant now, const std::optional<RelayLink>& link,
                         std::span<const uint8_t> packet);
    // A fresh initiation from scratch: the punched socket and the punch schedule go, and
    // the initiation is resent on the usual schedule.
    void restart_handshake(PeerSession& peer, Instant now, const std::optional<RelayLink>& link);
    // Takes one handshake of this tick's budget for `peer`; false when none is left.
    bool take_handshake(const PeerSession& peer);
    void log(const std::string& line) const { st_->log(line); }

    std::shared_ptr<DataPlaneState> st_;
    ThreadStarter start_thread_;
    Tcp443Connector connect_tcp443_;
    UpkeepHooks hooks_;
    std::shared_ptr<WgInbound> inbound_;  // for the punch threads
    MaintState state_;
    uint32_t handshakes_left_ = 0;            // of this tick
    std::optional<uint32_t> first_unserved_;  // of this tick
    // Initiations are made ahead of time, for the peers that just used theirs and a few
    // without one: after the table is released, so that the key agreements of the next
    // initiations cost the packet threads nothing. They reach their sessions at the next
    // tick.
    std::vector<std::pair<uint32_t, std::shared_ptr<const noise::StaticPair>>> to_prepare_;
    std::vector<std::pair<uint32_t, std::shared_ptr<const noise::StaticPair>>> ahead_;
    std::vector<std::pair<uint32_t, std::unique_ptr<noise::PreparedInitiation>>> prepared_;
    // The router requests in flight, and a refresh that fell due meanwhile. Last, so
    // that its thread is joined before anything it reads goes.
    std::chrono::milliseconds router_wait_ = kRouterWait;
    bool refresh_owed_ = false;
    bool owed_forced_ = false;
    std::optional<RouterRequest> router_;
};

}  // namespace vq::wg
