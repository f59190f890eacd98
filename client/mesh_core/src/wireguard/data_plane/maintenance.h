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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ice/hard_nat_verdicts.h"
#include "wireguard/data_plane/hard_nat_threads.h"
#include "wireguard/data_plane/relay_links.h"
#include "wireguard/data_plane/state.h"

namespace vq::wg {

inline constexpr std::chrono::milliseconds kMaintTick{250};
inline constexpr uint64_t kWatchdogSecs = 8;
inline constexpr uint64_t kNatRefreshSecs = 30;
inline constexpr uint64_t kRelayKeepaliveSecs = 20;
inline constexpr uint64_t kSweepSecs = 20;
inline constexpr uint64_t kDropReportSecs = 60;
// A relay client silent for longer than this is forgotten by the sweep.
inline constexpr std::chrono::seconds kRelayIdleLimit{120};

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
    // The last hard-NAT self verdict logged; unset until the first one.
    std::optional<vq::ice::NatVerdict> last_self_verdict;
};

// Which phases one tick ran.
struct TickReport {
    bool forced = false;
    bool watchdog = false;
    bool nat_refresh = false;
    bool relay_keepalive = false;
    bool sweep = false;
    bool drop_report = false;
    bool relay_peers_silent = false;  // every peer reached through the relay went silent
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

  private:
    void exit_watchdog(Instant now);
    void nat_refresh(Instant now, bool forced);
    void stun_refresh(Instant now);
    // With `ports` held: the router's UDP mapping, then whether to serve as a relay.
    void udp_port_mapping(Instant now);
    void relay_serving_switch();
    void relay_path_upkeep(Instant now);
    void carry_out(const RelayDecision& d, const std::optional<SockAddr>& previous_udp,
                   Instant now);
    bool relay_peers_present(Instant now);
    void sweep_forwarding(Instant now);
    void report_dropped_sends();
    bool relay_keepalive_due(Instant now);
    void send_relay_keepalive();
    // Returns whether every peer reached through the relay went silent.
    bool peer_upkeep(Instant now, const std::optional<RelayLink>& link);
    void upkeep_one(PeerSession& peer, Instant now, const std::optional<RelayLink>& link,
                    bool relay_changed);
    void hard_nat_gate(PeerSession& peer, Instant now, const std::vector<uint8_t>& initiation);
    void send_initiation(PeerSession& peer, Instant now, const std::optional<RelayLink>& link,
                         std::span<const uint8_t> packet);
    // A fresh initiation from scratch: the punched socket and the punch schedule go, and
    // the initiation is resent on the usual schedule.
    void restart_handshake(PeerSession& peer, Instant now, const std::optional<RelayLink>& link);
    void log(const std::string& line) const { st_->log(line); }

    std::shared_ptr<DataPlaneState> st_;
    ThreadStarter start_thread_;
    Tcp443Connector connect_tcp443_;
    std::shared_ptr<WgInbound> inbound_;  // for the punch threads
    MaintState state_;
};

}  // namespace vq::wg
