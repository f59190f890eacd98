#pragma once
// What a running data plane shares between its threads and the callers of its
// operations, grouped by the lock that guards it. Every thread holds the whole state (a
// shared_ptr), so nothing it uses is freed under it.
//
// Lock order. Where locks nest they are taken left to right, never the other way:
//
//     vpn -> ports -> peers -> relay -> exit -> stun -> leaves
//
//   vpn    held across router calls (stop, switching VPN use, the exit probe). The packet
//          paths read the exit peer under it and release it before they take `peers`.
//   ports  the router port mappings; the NAT refresh may update relay serving and read
//          the public address while it holds them.
//   peers  the hot lock: the packet threads hold it while they encrypt or decrypt, and
//          under it send through the relay (`relay`), wake the exit probe or hand a
//          packet to the exit NAT (`exit`), and read the STUN answers (`stun`).
//   exit   the exit NAT's reply sink finds the clients of a batch of replies under `exit`,
//          releases it, and only then takes `peers`; `exit` is never held while an
//          earlier lock is taken.
//   leaves the guest filter's tables and the net64 prefix (process-wide), the thread
//          group's own lock, the bounded channels, the exit NAT's packet buffers
//          (usernat/packet_pool.h), the adapter writer's queue, and the
//          crypto workers' queue and lanes (ordered_pool.h; a batch's work and its
//          sending or delivery run after their lock is let go): nothing is locked while
//          one of them is held.
//
// Each group's members name the lock that guards them (VQ_GUARDED_BY) and the functions
// that expect it held say so (VQ_REQUIRES): clang's lock check (VQ_THREAD_SAFETY) holds
// the code to both. Atomics are read and written without any lock; they carry flags and
// counters whose readers need no consistent view of anything else.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "vq/common/clock.h"
#include "vq/common/error.h"
#include "vq/common/hex.h"
#include "vq/common/mutex.h"
#include "vq/common/thread.h"
#include "vq/mesh/data_plane.h"
#include "wireguard/data_plane/peers.h"
#include "wireguard/data_plane/stun_transactions.h"
#include "wireguard/noise/tunnel.h"
#include "wireguard/relay/relay_forwarding.h"
#include "wireguard/relay/relay_link.h"
#include "wireguard/relay/relay_orchestrator.h"
#include "wireguard/udp_socket.h"

namespace vq::wg {

using PeerTable = std::unordered_map<uint32_t, PeerSession>;

// Who this device is on the mesh; fixed from start to stop.
struct Identity {
    Key32 private_key{};
    Key32 public_key{};
    uint32_t my_ipv4 = 0;  // host byte order
    Ipv6Bytes my_ipv6{};
    uint16_t port = 0;  // the UDP port as requested
    bool gso = false;   // segmented sends in use
    bool gro = false;   // coalesced receives in use
    // "host:port" texts of the STUN servers, resolved again at every refresh.
    std::vector<std::string> stun_server_names{};
};

// Settings of this data plane (DataPlaneOptions); fixed from start to stop.
struct Settings {
    // The public resolver the exit probe asks through an exit peer (host byte order).
    uint32_t exit_probe_target = 0x01010101;  // 1.1.1.1
    std::optional<uint16_t> test_udp_mapping;
};

// Removes the exit routes (IPv4 and IPv6) and the DNS settings of VPN use when they are
// installed, and forgets the exit: nothing of it is left. With `vpn.mu` held; used by
// switching off or to another exit, by stop, and by whatever finds the exit gone.
void end_vpn_consume(VpnRouter& router, VpnState& vpn);

struct VpnGroup {
    mutable vq::Mutex mu;
    VpnState state VQ_GUARDED_BY(mu);

    // The exit peer in use, read and released at once (the packet paths' way).
    std::optional<uint32_t> exit_vid() const VQ_EXCLUDES(mu) {
        vq::MutexLock g(mu);
        return state.consume_vid;
    }
};

struct PortsGroup {
    mutable vq::Mutex mu;
    // UDP port mapped on the home router.
    std::optional<uint16_t> pmp_external_port VQ_GUARDED_BY(mu);
    // TCP port mapped to the 443 server.
    std::optional<uint16_t> tcp443_external_port VQ_GUARDED_BY(mu);
    std::atomic<bool> tcp443_attested{false};  // the last self-dial reached our 443
};

struct Ipv6BytesHash {
    size_t operator()(const Ipv6Bytes& a) const noexcept;
};

// The peer table and the indexes through which the packet paths find a peer without
// walking the table: by key (an initiation or a relayed message names its sender's key),
// by session index (every other message names the receiving session), and by overlay
// address (a packet from the adapter). Where two peers claim one key or address, the
// index keeps the one the table's iteration meets first, as a walk of the table would.
struct PeersGroup {
    mutable vq::Mutex mu;
    PeerTable table VQ_GUARDED_BY(mu);
    // Local session index of the next session built; every session gets a new one.
    uint32_t next_index VQ_GUARDED_BY(mu) = 1;
    // The entries the last peer list left out, each logged once while it stays so.
    std::set<std::string> skipped VQ_GUARDED_BY(mu);

    uint32_t take_index() VQ_REQUIRES(mu) { return next_index++; }
    // Builds the indexes again after peers came or went or their keys, sessions or
    // routes changed.
    void reindex() VQ_REQUIRES(mu);
    // `vid`'s session was replaced by one with an index of its own.
    void session_replaced(uint32_t vid, uint32_t old_index) VQ_REQUIRES(mu);

    // The peer of a key, if any.
    PeerSession* find_key(const Key32& key) VQ_REQUIRES(mu);
    // The peer whose session a response, cookie reply or transport message with this
    // receiver index is addressed to, if any.
    PeerSession* find_receiver(uint32_t wire_index) VQ_REQUIRES(mu);
    // The peer owning an overlay destination. For IPv4 only routes without a `source`
    // count.
    PeerSession* find_route_v4(uint32_t dst) VQ_REQUIRES(mu);
    PeerSession* find_route_v6(const Ipv6Bytes& dst) VQ_REQUIRES(mu);

  private:
    // The table is changed in a few places that call reindex() afterwards; an index of
    // another size than the table is out of date all the same.
    void ensure_indexed() VQ_REQUIRES(mu) {
        if (indexed_size_ != table.size()) reindex();
    }
    // A hit of an index whose peer no longer matches: the index is built again once.
    template <typename Map, typename Key, typename Matches>
    PeerSession* lookup(Map& map, const Key& key, Matches matches) VQ_REQUIRES(mu);

    std::unordered_map<Key32, uint32_t, vq::Key32Hash> by_key_ VQ_GUARDED_BY(mu);
    // A session's 24-bit index -> vid.
    std::unordered_map<uint32_t, uint32_t> by_session_ VQ_GUARDED_BY(mu);
    std::unordered_map<uint32_t, uint32_t> by_ipv4_ VQ_GUARDED_BY(mu);
    std::unordered_map<Ipv6Bytes, uint32_t, Ipv6BytesHash> by_ipv6_ VQ_GUARDED_BY(mu);
    size_t indexed_size_ VQ_GUARDED_BY(mu) = 0;
};

struct RelayGroup {
    mutable vq::Mutex mu;
    // This device's own relay connection.
    std::optional<RelayLink> link VQ_GUARDED_BY(mu);
    // The personal relay forwarding table; the TCP 443 server shares it and `mu`.
    RelayForwarding forwarding VQ_GUARDED_BY(mu);
    std::deque<RelayEvent> events VQ_GUARDED_BY(mu);           // for the relay upkeep, oldest first
    std::vector<RelayCandidate> candidates VQ_GUARDED_BY(mu);  // the relay pool
    std::optional<Instant> last_send VQ_GUARDED_BY(mu);        // a packet last left through `link`
    std::shared_ptr<RelayTlsServer> tls VQ_GUARDED_BY(mu);     // the TCP 443 server while it runs

    std::atomic<bool> serving{false};          // this device serves as a personal relay
    std::atomic<uint32_t> keepalive_burst{0};  // registrations still to send at once
    std::atomic<size_t> epoch{0};              // raised whenever `link` is replaced

    std::optional<RelayLink> link_copy() const VQ_EXCLUDES(mu);
    // The link in place, for a caller that holds `mu` while it uses it.
    const std::optional<RelayLink>& held_link() const VQ_REQUIRES(mu) { return link; }
    // Appends an event; beyond kRelayEventCap the oldest goes.
    void push_event(RelayEvent event) VQ_EXCLUDES(mu);
};

// The user-space NAT of the exit-gateway role, as the inbound path sees it: it takes the
// packets that peers send toward the internet.
class UserNat {
  public:
    virtual ~UserNat() = default;
    // Queues the packets of one receive run in their order, without waiting, with one
    // hand-over; an engine that has ended drops them. `packets` is left empty.
    virtual void inject_all(std::vector<std::vector<uint8_t>>& packets) = 0;
    // Tops `spares` up to `want` buffers the NAT is done with, for the next run's
    // packets to be copied into; a NAT that keeps none leaves it as it is.
    virtual void take_spares(std::vector<std::vector<uint8_t>>& spares, size_t want) {
        (void)spares;
        (void)want;
    }
};

struct ExitGroup {
    vq::Mutex mu;
    std::shared_ptr<UserNat> usernat VQ_GUARDED_BY(mu);  // the exit role's NAT while it runs
    // Inner source address (IPv4 as ::ffff:a.b.c.d) -> vid of the peer that sent it.
    std::map<Ipv6Bytes, uint32_t> clients VQ_GUARDED_BY(mu);
    // Present while an exit probe waits for its answer.
    std::optional<std::promise<void>> probe_waiter VQ_GUARDED_BY(mu);

    // Takes the NAT out (with `mu` held only for the swap); the caller drops it outside
    // every lock, which stops the NAT and waits for its threads.
    std::shared_ptr<UserNat> take_nat() VQ_EXCLUDES(mu);
};

struct StunGroup {
    vq::Mutex mu;
    StunTransactions pending VQ_GUARDED_BY(mu);       // requests from the WireGuard socket
    std::vector<SockAddr> servers VQ_GUARDED_BY(mu);  // addresses asked so far
    std::vector<StunObservation> observations VQ_GUARDED_BY(mu);  // each server's last answer
    std::optional<SockAddr> reflexive VQ_GUARDED_BY(mu);          // this device's public address
    std::optional<Instant> last_reply VQ_GUARDED_BY(mu);
};

// At most one hard-NAT burst and one searching punch at a time: the gate sets a flag
// before it starts the thread, the thread clears it.
struct HardNatFlags {
    std::atomic<bool> burst_running{false};
    std::atomic<bool> punch_running{false};
};

struct DataPlaneState {
    struct Setup {
        // The `{}`s: g++ 12 warns of every member that a designated initializer leaves
        // out and that has no initializer of its own, though each is value-initialized
        // (GCC bug 96868).
        Identity identity{};
        Settings settings{};
        std::shared_ptr<TunDevice> tun{};
        SharedUdpSocket socket{};
        std::shared_ptr<VpnRouter> router{};
        LogFn log{};
        std::shared_ptr<vq::Clock> clock{};
    };
    explicit DataPlaneState(Setup setup);
    DataPlaneState(const DataPlaneState&) = delete;
    DataPlaneState& operator=(const DataPlaneState&) = delete;

    // Fixed from start to stop; used without a lock.
    const Identity id;
    // The handshake's view of `id.private_key`, shared by every peer's session.
    const std::shared_ptr<const noise::StaticIdentity> local_keys;
    const Settings settings;
    const std::shared_ptr<TunDevice> tun;  // the overlay adapter
    const SharedUdpSocket socket;          // the WireGuard socket
    const std::shared_ptr<VpnRouter> router;
    const LogFn log_line;
    const std::shared_ptr<vq::Clock> clock;

    vq::StopSignal stop;
    std::atomic<bool> force_refresh{false};  // set by network_changed, taken by a tick

    VpnGroup vpn;
    PortsGroup ports;
    PeersGroup peers;
    RelayGroup relay;
    ExitGroup exit;
    StunGroup stun;
    HardNatFlags hard_nat;

    // Every thread of this data plane; DataPlane::stop joins them.
    vq::ThreadGroup threads;

    void log(const std::string& line) const { log_line(line); }
    Instant now() const { return clock->now(); }
    // Starts a thread that stop() joins; a failure escaping it is logged as a panic.
    // The error names the thread when the system refuses or the data plane is stopping.
    Result<void> start_thread(const std::string& name, std::function<void()> body);
};

}  // namespace vq::wg
