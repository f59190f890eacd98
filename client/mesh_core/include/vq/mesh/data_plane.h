#pragma once
// The running WireGuard mesh of one device on one overlay adapter, as the daemon's
// tunnel state drives it: start, the operations of the local commands, stop.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vq/common/clock.h"
#include "vq/common/error.h"
#include "vq/common/hex.h"
#include "vq/common/sockaddr.h"
#include "vq/mesh/utun.h"
#include "vq/mesh/vpn_router.h"
#include "vq/schema/peer_records.h"

namespace vq::wg {

// One complete log line; called from any thread of the data plane at any time.
using LogFn = std::function<void(const std::string&)>;
using Ipv6Bytes = std::array<uint8_t, 16>;
using SockAddr = vq::net::SockAddr;

// State of the exit-gateway role and of VPN use through an exit peer.
struct VpnState {
    std::optional<uint32_t> consume_vid;
    std::optional<Instant> last_probe_ok;
    bool gateway_on = false;
    std::optional<uint32_t> consume_exit;  // IPv4, host byte order
};

// Settings a deployment leaves alone and tests change.
struct DataPlaneOptions {
    std::shared_ptr<vq::Clock> clock = vq::SystemClock::shared();
    // "host:port" texts of the two STUN servers; empty: the configured ones.
    std::vector<std::string> stun_servers;
    std::chrono::milliseconds stun_timeout{1500};
    // The public resolver the exit probe asks (IPv4, host byte order); the inbound path
    // takes any packet from it as the probe's answer. Unset: CORVANE_EXIT_PROBE_TARGET,
    // else 1.1.1.1.
    std::optional<uint32_t> exit_probe_target;
    // Stands in for the exit probe: (exit vid, attempts) -> whether the exit answered.
    // Empty: the probe itself.
    std::function<bool(uint32_t vid, uint32_t attempts)> exit_probe;
    // Flows the exit gateway's NAT holds at once, per client address and in all; beyond
    // them a connection waits for a place and a datagram is dropped.
    size_t exit_flows_per_client = 1024;
    size_t exit_flows_total = 4096;
    // Test only: an external UDP port the router is taken to have granted, so relay
    // serving can switch on without a router. Unset: CORVANE_TEST_UDP_MAPPING.
    std::optional<uint16_t> test_udp_mapping;
    // Crypto workers beside the packet threads, as many as given whatever the cores (0:
    // none). Unset: CORVANE_CRYPTO_THREADS and the cores decide.
    std::optional<size_t> crypto_threads;
    // Test only: the crypto workers take every batch, not only those of a packet thread
    // that is bound by its core.
    bool crypto_takes_all = false;
};

// CORVANE_EXIT_PROBE_TARGET when it is a dotted IPv4 address, else 1.1.1.1.
uint32_t exit_probe_target_from_env();

// CORVANE_TEST_UDP_MAPPING as a port (1 to 65535), if set. Test only.
std::optional<uint16_t> test_udp_mapping_from_env();

struct DataPlaneState;
class AdapterWriter;
class CryptoWorkers;
class TxPipeline;
class RxOpenPool;

class DataPlane {
  public:
    // Binds the UDP socket on `port` (a busy port fails with the system's "in use"
    // error before anything else exists), asks the STUN servers once for the public
    // address, and starts the packet and upkeep threads.
    static Result<std::unique_ptr<DataPlane>> start(std::shared_ptr<TunDevice> tun, uint16_t port,
                                                    const Key32& private_key, uint32_t my_ipv4,
                                                    const Ipv6Bytes& my_ipv6,
                                                    std::shared_ptr<VpnRouter> router, LogFn log,
                                                    DataPlaneOptions options = {});
    // Stops, as stop() does.
    ~DataPlane();
    DataPlane(const DataPlane&) = delete;
    DataPlane& operator=(const DataPlane&) = delete;

    // Tears down the exit routes, closes the socket (the port is free when this
    // returns) and waits for every thread of this data plane to end. Idempotent.
    void stop();

    void set_peers(const std::vector<PeerConfig>& peers, uint32_t own_vid);
    void set_relay_candidates(std::vector<RelayCandidate> candidates);
    // True when the relay grants changed.
    bool set_relay_allowlist(RelayAllowlist list);
    std::vector<PeerLiveness> peer_liveness() const;
    std::optional<SockAddr> reflexive_address() const;
    std::optional<uint16_t> pmp_external_port() const;
    uint8_t reachability_grade() const;
    VpnState vpn_snapshot() const;
    // The outside TCP port and certificate pin of this device's TLS relay, while it
    // runs, is mapped on the router and the last self-dial found it usable.
    std::optional<std::pair<uint16_t, Key32>> relay_443_info() const;

    // VPN use through the exit peer `vid`, or off without one. The routes of an earlier
    // exit go first; the new exit's routes are installed only once a probe through it
    // came back. Errors: "exit peer not in session set", "exit peer has no usable IPv4
    // endpoint yet", "no default gateway (offline?)", "exit is not relaying internet
    // traffic yet — routes left unchanged", or the router's own text.
    Result<void> set_vpn_consume(std::optional<uint32_t> vid);
    // This device as the internet exit of its peers: on starts the NAT (its namespace
    // and threads), off stops it. The host's routes are not touched. Error: "exit gateway
    // start failed: {why}" (the role stays off).
    Result<void> set_exit_gateway(bool enabled);
    // Whether the exit peer `vid` passes a DNS query to the internet and its answer back,
    // trying `attempts` times for 500 ms each.
    bool probe_relay(uint32_t vid, uint32_t attempts) const;

    // The host's network path changed: forget every peer's direct path, re-handshake
    // with all of them at once and refresh the public address in the next tick.
    void network_changed();

    // What the data plane's threads share; for its own modules and their tests.
    const std::shared_ptr<DataPlaneState>& state() const { return state_; }

  private:
    explicit DataPlane(std::shared_ptr<DataPlaneState> state);
    Result<void> start_threads();

    std::shared_ptr<DataPlaneState> state_;
    DataPlaneOptions options_;
    // Closed by stop, so their threads end at once. The crypto workers and their batches
    // only with crypto threads.
    std::shared_ptr<AdapterWriter> writer_;
    std::shared_ptr<CryptoWorkers> workers_;
    std::shared_ptr<TxPipeline> pipeline_;
    std::shared_ptr<RxOpenPool> rx_pool_;
    bool stopped_ = false;
};

// The host's address toward the internet, for the device's LAN candidate. `probe` is
// the address the socket is pointed at (nothing is sent).
std::optional<uint32_t> primary_lan_ipv4(const SockAddr& probe = *SockAddr::parse("8.8.8.8:80"));

// Deletes the namespaces of exit NATs whose daemon no longer runs (a daemon that was
// killed cannot remove its own).
void remove_stale_exit_namespaces(const LogFn& log);

}  // namespace vq::wg
