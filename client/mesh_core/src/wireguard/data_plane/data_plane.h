#pragma once
// The running WireGuard mesh of one device on one overlay adapter: the shared state
// its threads work on, start-up, stop, the peer table and the outbound path.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vq/common/clock.h"
#include "vq/common/error.h"
#include "vq/common/hex.h"
#include "vq/common/sockaddr.h"
#include "wireguard/data_plane/peers.h"
#include "wireguard/peer_records.h"
#include "wireguard/platform/utun.h"
#include "wireguard/platform/vpn_router.h"
#include "wireguard/relay/relay_forwarding.h"
#include "wireguard/relay/relay_link.h"
#include "wireguard/relay/relay_orchestrator.h"
#include "wireguard/relay/relay_tls_server.h"
#include "wireguard/udp_batch.h"
#include "wireguard/udp_socket.h"

namespace vq::wg {

using LogFn = std::function<void(const std::string&)>;
using platform::UtunTunnel;
using platform::VpnRouter;

// A value behind its own mutex, shared by reference counting.
template <typename T>
struct Locked {
    std::mutex mu;
    T value{};
};
template <typename T>
using Shared = std::shared_ptr<Locked<T>>;

using PeerTable = std::unordered_map<uint32_t, PeerSession>;

// State of the exit-gateway role and of VPN use through an exit peer.
struct VpnState {
    std::optional<uint32_t> consume_vid;
    std::optional<Instant> last_probe_ok;
    bool gateway_on = false;
    std::optional<uint32_t> consume_exit;  // IPv4, host byte order
};

// STUN requests sent from the WireGuard socket whose answers are still welcome. An
// answer counts only when it carries the id of a request sent less than 10 s ago, so
// a forged Binding response from a spoofed server address cannot move `reflexive`.
class StunTransactions {
  public:
    static constexpr std::chrono::seconds kKeep{10};
    static constexpr size_t kMaxOutstanding = 64;
    using Id = std::array<uint8_t, 12>;

    void note_sent(const Id& id, Instant now);
    // True, once, for the id of an outstanding request; the entry is then forgotten.
    bool take(const Id& id, Instant now);
    size_t size() const { return pending_.size(); }

  private:
    void prune(Instant now);
    std::deque<std::pair<Id, Instant>> pending_;
};

struct StunObservation {
    SockAddr server;
    SockAddr mapped;
    Instant at;
};

// The user-space NAT of the exit-gateway role: takes packets bound for the internet.
class UserNat {
  public:
    virtual ~UserNat() = default;
    // Queues the packet without waiting; an engine that has ended drops it.
    virtual void inject(std::vector<uint8_t> packet) = 0;
};
class WgInbound;

// One encrypted message with what is needed to choose its path, copied from the
// peer's record under the table lock.
struct Encapsulated {
    std::vector<SockAddr> candidates;  // filled only when `endpoint` is absent
    std::vector<uint8_t> datagram;
    std::optional<SockAddr> endpoint;
    Key32 public_key{};
    SharedUdpSocket punched_socket;
    uint32_t vid = 0;
    bool relay_ok = false;
};

// Settings a deployment leaves alone and tests change.
struct DataPlaneOptions {
    std::shared_ptr<vq::Clock> clock = vq::SystemClock::shared();
    // "host:port" texts of the two STUN servers; empty: the configured ones.
    std::vector<std::string> stun_servers;
    std::chrono::milliseconds stun_timeout{1500};
    // The public resolver the exit probe asks (IPv4, host byte order); the inbound path
    // takes any packet from it as the probe's answer.
    uint32_t exit_probe_target = 0x01010101;  // 1.1.1.1
    // Test only: an external UDP port the router is taken to have granted, so relay
    // serving can switch on without a router. Unset: CORVANE_TEST_UDP_MAPPING.
    std::optional<uint16_t> test_udp_mapping;
};

// CORVANE_TEST_UDP_MAPPING as a port (1 to 65535), if set.
std::optional<uint16_t> test_udp_mapping_from_env();

class DataPlane {
  public:
    static Result<std::unique_ptr<DataPlane>> start(std::shared_ptr<UtunTunnel> tun, uint16_t port,
                                                    const Key32& private_key, uint32_t my_ipv4,
                                                    const Ipv6Bytes& my_ipv6,
                                                    std::shared_ptr<VpnRouter> router, LogFn log,
                                                    DataPlaneOptions options = {});
    // Stops the tunnel: raises `stop`, tears down exit routes, closes the socket. The
    // threads are not waited for.
    ~DataPlane();
    DataPlane(const DataPlane&) = delete;
    DataPlane& operator=(const DataPlane&) = delete;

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
    // Whether the exit peer `vid` passes a DNS probe to the internet and back.
    bool probe_relay(uint32_t vid, uint32_t attempts) const;

    std::shared_ptr<WgInbound> inbound_ctx() const;

    // The host's network path changed: forget every peer's direct path, re-handshake
    // with all of them at once and refresh the public address in the next tick.
    void network_changed();

    // Shared fields, in declaration order.
    std::shared_ptr<UtunTunnel> tun;
    SharedUdpSocket socket;
    Shared<PeerTable> sessions;
    std::shared_ptr<std::atomic<bool>> stop;
    Shared<uint32_t> next_index;
    Shared<std::optional<SockAddr>> reflexive;
    Shared<std::vector<StunObservation>> stun_observations;
    Shared<std::vector<SockAddr>> stun_servers;
    // Ids of the STUN requests sent from `socket`; whoever sends one notes it here.
    Shared<StunTransactions> stun_pending;
    Shared<std::optional<uint16_t>> pmp_external_port_;
    Shared<VpnState> vpn_state;
    std::shared_ptr<VpnRouter> router;
    std::shared_ptr<LogFn> log;
    Shared<std::shared_ptr<UserNat>> usernat;
    Shared<std::map<Ipv6Bytes, uint32_t>> exit_clients;  // IPv4 as ::ffff:a.b.c.d
    Shared<std::optional<std::promise<void>>> probe_waiter;
    Shared<std::optional<RelayLink>> relay_link;
    std::shared_ptr<std::atomic<bool>> relay_serving;
    Shared<RelayForwarding> relay_forwarding;
    Shared<std::optional<FrameReceiver>> relay_local_rx;
    Shared<std::shared_ptr<RelayTlsServer>> relay_tls;
    Shared<std::optional<uint16_t>> tcp443_external_port;
    std::shared_ptr<std::atomic<bool>> tcp443_attested;
    std::shared_ptr<std::atomic<bool>> force_refresh;
    std::shared_ptr<std::atomic<uint32_t>> relay_keepalive_burst;
    Shared<std::vector<RelayCandidate>> relay_candidates;
    Shared<std::deque<RelayEvent>> relay_events;
    Shared<std::optional<Instant>> last_relay_send;
    Shared<std::optional<Instant>> last_stun_reply;
    std::shared_ptr<std::atomic<bool>> burst_running;
    std::shared_ptr<std::atomic<bool>> punch_running;
    std::shared_ptr<std::atomic<size_t>> maint_epoch;
    // Plain values.
    Key32 private_key{};
    Key32 public_key{};
    Ipv6Bytes my_ipv6{};
    uint32_t my_ipv4 = 0;
    uint32_t exit_probe_target = 0;
    std::optional<uint16_t> test_udp_mapping;
    uint16_t port = 0;
    // "host:port" texts of the STUN servers, resolved again at every refresh.
    std::vector<std::string> stun_server_names;
    bool gso = false;
    bool gro = false;
    std::shared_ptr<vq::Clock> clock;

  private:
    DataPlane() = default;
    Result<void> spawn_outbound();
    Result<void> spawn_inbound();
    Result<void> spawn_timers();
    void write_log(const std::string& line) const { (*log)(line); }
};

// The outbound path's working set: packets read from the adapter, encrypted in one
// pass under the table lock, then sent. Allocated once per thread.
struct TxBatch {
    static constexpr size_t kMax = 64;
    static constexpr size_t kSlot = platform::kTunReadLimit;
    using Direct = udp_batch::Datagram;
    // A datagram for a peer without a confirmed endpoint, and that peer's paths.
    struct Unconfirmed {
        size_t off = 0;
        size_t len = 0;
        size_t peer = 0;  // index into `unconfirmed_peers`
    };
    struct PeerPaths {
        uint32_t vid = 0;
        Key32 public_key{};
        std::vector<SockAddr> candidates;
        bool relay_ok = false;
    };
    std::vector<uint8_t> in = std::vector<uint8_t>(kMax * kSlot);
    std::array<size_t, kMax> in_len{};
    size_t count = 0;
    // Encrypted datagrams for confirmed endpoints and for unconfirmed peers, back to back.
    std::vector<uint8_t> out = std::vector<uint8_t>(kMax * (kSlot + 64));
    std::vector<Direct> direct;
    std::vector<Unconfirmed> unconfirmed;
    std::vector<PeerPaths> unconfirmed_peers;
    // Messages that take a punched socket.
    std::vector<Encapsulated> other;
    // Relay send frames of the unconfirmed datagrams, back to back, and the send lists.
    std::vector<uint8_t> framed = std::vector<uint8_t>(kMax * (kSlot + 64 + 37));
    std::vector<Direct> runs;

    std::span<uint8_t> slot(size_t i) { return {in.data() + i * kSlot, kSlot}; }
    void encapsulate(Locked<PeerTable>& sessions, Locked<VpnState>& vpn_state, uint32_t my_ipv4,
                     Instant now);
    void send(UdpSocket& socket, bool gso, Locked<std::optional<RelayLink>>& relay_link,
              Locked<RelayForwarding>& relay_forwarding,
              Locked<std::optional<Instant>>& last_relay_send, Instant now);

  private:
    // Every candidate endpoint, then this device's own relay table or the relay link,
    // as send_to_peer does for one message, in runs.
    void send_unconfirmed(UdpSocket& socket, bool gso, Locked<std::optional<RelayLink>>& relay_link,
                          Locked<RelayForwarding>& relay_forwarding,
                          Locked<std::optional<Instant>>& last_relay_send, Instant now);
};

// Outbound path pieces, shared with the other senders of the data plane.
std::optional<Encapsulated> route_and_encapsulate(Locked<PeerTable>& sessions,
                                                  Locked<VpnState>& vpn_state, uint32_t my_ipv4,
                                                  std::span<const uint8_t> packet, Instant now);
void send_one(UdpSocket& main_socket, Locked<std::optional<RelayLink>>& relay_link,
              Locked<RelayForwarding>& relay_forwarding,
              Locked<std::optional<Instant>>& last_relay_send, const Encapsulated& msg,
              Instant now);
void send_to_peer(UdpSocket& send_socket, const std::optional<RelayLink>& relay_link,
                  Locked<RelayForwarding>* forwarding, UdpSocket& main_socket,
                  const Key32& public_key, const std::optional<SockAddr>& endpoint,
                  std::span<const SockAddr> candidates, std::span<const uint8_t> datagram,
                  bool relay_ok);

// Appends a relay event; the queue keeps at most 256, dropping the oldest.
void push_relay_event_bounded(Locked<std::deque<RelayEvent>>& queue, RelayEvent event);

// The host's address toward the internet, for the device's LAN candidate. `probe` is
// the address the socket is pointed at (nothing is sent).
std::optional<uint32_t> primary_lan_ipv4(const SockAddr& probe = *SockAddr::parse("8.8.8.8:80"));

// Starts a named thread; the error names the thread when the system refuses.
Result<void> spawn_named(const std::string& name, std::function<void()> body, const LogFn& log);

}  // namespace vq::wg
