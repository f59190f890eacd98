#pragma once
// The exit NAT's engine: it takes the peers' internet-bound packets and relays them
// from the host, and produces every packet that goes back to the peers.
//
// Flow of one pass of Engine::run (one thread owns everything below):
//   1. intake: each packet from the data plane is checked (parse_intake), refused when
//      its destination is not the internet (a SYN then gets a reset); TCP goes into the
//      TCP namespace, UDP out of a host socket of its flow (DNS queries with their EDNS
//      size lowered first), unless the client holds too many flows;
//   2. reports of the relay threads: the ends of TCP flows;
//   3. a connection the namespace accepted becomes a TCP flow on one of a fixed set of
//      relay threads, which opens the real connection from the host and moves the bytes
//      both ways between it and the accepted socket (usernat/tcp_relay.h). A client at
//      its cap, or the NAT at its own, makes the connection wait (accepted, without a
//      real connection yet) until one of its flows ends; while too many wait, the
//      namespace keeps the next ones in its listen queue;
//   4. the answers of the UDP flows' host sockets, which this thread waits on with the
//      rest, go back as packets built here;
//   5. every 5 s, UDP flows idle for 60 s are retired.
// With the namespace TUN's offloads, the TCP packets of one pass of intake go into
// the namespace coalesced, flow by flow; their checksums are not read again (each
// packet's integrity was proven by its WireGuard tag), the kernel completes the
// joined segments' own.
// The emit thread hands every packet toward the peers to the reply sink, in runs: those
// the engine builds, and the namespace's TCP, which it reads from the TUN itself.
// So the NAT runs on a fixed number of threads however many flows it holds: this one,
// the emit thread and the relay threads.
//
// Teardown mirrors start-up: the emit thread ends, the relay threads cut their flows and
// are joined, the UDP flows' sockets close, then the namespace goes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "usernat/channel.h"
#include "usernat/flow_key.h"
#include "usernat/packet.h"
#include "usernat/packet_pool.h"
#include "usernat/policy.h"
#include "usernat/tcp_namespace.h"
#include "usernat/tcp_relay.h"
#include "vq/common/clock.h"
#include "vq/common/error.h"
#include "vq/common/process.h"
#include "vq/common/thread.h"
#include "wireguard/platform/tun_offload.h"

namespace vq::usernat {

using Packet = std::vector<uint8_t>;
using ReplyFn = std::function<void(Packet)>;

// Where the emit thread hands the packets toward the peers: one by one, and after each
// run of them (what it found waiting at once) end_run(), by which every packet given
// must be on its way. So a sink may keep a run's packets and send them together.
class ReplyRuns {
  public:
    virtual ~ReplyRuns() = default;
    virtual void add(std::span<const uint8_t> packet) = 0;
    virtual void end_run() = 0;
};

// Each packet to a function of its own, at once.
class EachReply final : public ReplyRuns {
  public:
    explicit EachReply(ReplyFn fn) : fn_(std::move(fn)) {}
    void add(std::span<const uint8_t> packet) override {
        fn_(Packet(packet.begin(), packet.end()));
    }
    void end_run() override {}

  private:
    ReplyFn fn_;
};

inline constexpr size_t kFlowReadBuffer = 65535;
inline constexpr std::chrono::seconds kUdpIdle{60};
inline constexpr std::chrono::seconds kSweepEvery{5};

struct EngineOptions {
    std::shared_ptr<vq::Clock> clock = vq::SystemClock::shared();
    // Flows at once per client address and in all (never more than the descriptor
    // limit allows). Beyond them a TCP connection waits for a place, up to
    // max_waiting connections, and a UDP datagram is dropped.
    size_t max_flows_per_client = FlowCaps::kDefaultPerClient;
    size_t max_flows_total = FlowCaps::kDefaultTotal;
    size_t max_waiting = FlowCaps::kDefaultTotal;
    // Relay threads of the TCP flows; 0: from the cores.
    size_t relay_threads = 0;
    std::string namespace_name;          // empty: "vqnat-<pid>"
    std::shared_ptr<ToolRunner> runner;  // empty: the system's tools
};

// Counters other threads may read while the engine runs.
struct EngineStats {
    std::atomic<size_t> tcp_flows{0};
    std::atomic<size_t> udp_flows{0};
    std::atomic<size_t> relayed{0};  // TCP flows the relay threads hold
    std::atomic<size_t> waiting{0};  // accepted connections waiting for a place
    std::atomic<uint64_t> passes{0};
    std::atomic<uint64_t> refused{0};  // connections and datagrams refused
    // Accepts from the namespace that failed other than for want of a connection (no
    // descriptor left): each pauses the listeners for a moment.
    std::atomic<uint64_t> accept_failures{0};
};

class Engine {
  public:
    // Builds the TCP namespace and starts the emit thread ("Engine::new").
    static Result<std::unique_ptr<Engine>> create(std::unique_ptr<ReplyRuns> replies, LogFn log,
                                                  EngineOptions options = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Runs passes until `stop` is seen. The inbound channel must wake waker().
    void run(Channel<Packet>::Receiver& inbound, const std::atomic<bool>& stop);

    std::shared_ptr<Waker> waker() const { return waker_; }
    std::shared_ptr<const EngineStats> stats() const { return stats_; }
    // Where the packets' buffers go once the engine is done with them.
    std::shared_ptr<PacketPool> pool() const { return pool_; }
    const std::string& namespace_name() const { return stack_->name(); }

  private:
    struct TcpFlow;
    struct UdpFlow;
    // A line about a condition that can repeat per packet: at most one per 10 s, with
    // the number left out since.
    struct Spaced {
        std::optional<Instant> last;
        uint64_t suppressed = 0;
    };

    Engine() = default;

    struct Waiting {
        int fd = -1;
        FlowKey key;
    };

    void intake(Packet packet);
    // The policy's verdict on the packet's destination; the last one is kept until the
    // host's addresses change (a stream's packets all ask about the same).
    bool allows(const Intake& in);
    void intake_tcp(const Intake& in, std::span<const uint8_t> packet);
    void intake_udp(const Intake& in, std::span<uint8_t> packet);
    // Writes what the intake coalesced for the namespace.
    void flush_to_stack();
    void report(FromReal r);
    void accept_from(int listener);
    // An accepted connection: a flow now, or one waiting for a place.
    void take_connection(int fd, const FlowKey& key);
    // Starts the connections that wait, as far as places allow.
    void start_waiting();
    void open_tcp(int fd, const FlowKey& key);
    UdpFlow* open_udp(const FlowKey& key);
    void read_udp(uint64_t id);
    // Counts a new flow of `client` against the caps; false (and a spaced line) beyond them.
    bool take_flow_slot(const SockAddr& client);
    void cap_line(const SockAddr& client, const char* what);
    void finish(uint64_t id, bool abort);
    void sweep_udp(Instant now);
    void refresh_host_addresses();
    // The listeners are waited on only while connections may be taken.
    void watch_listeners(bool on);
    void emit(Packet p);
    void spaced_line(Spaced& s, const std::string& text);
    void refuse_line(const FlowKey& key);

    EngineOptions opt_;
    LogFn log_;
    std::shared_ptr<Waker> waker_;
    std::shared_ptr<EngineStats> stats_ = std::make_shared<EngineStats>();
    std::shared_ptr<PacketPool> pool_ = std::make_shared<PacketPool>();
    std::unique_ptr<TcpNamespace> stack_;
    int epoll_ = -1;
    int netlink_ = -1;

    Channel<Packet>::Sender emit_tx_;
    vq::Thread emit_thread_;
    Channel<FromReal>::Sender report_tx_;
    Channel<FromReal>::Receiver report_rx_;

    DestinationPolicy policy_;
    struct Verdict {
        bool v6 = false;
        IpKey dst{};
        bool allowed = false;
    };
    std::optional<Verdict> last_verdict_;
    FlowCaps caps_;
    size_t max_waiting_ = 0;
    std::unique_ptr<TcpRelayPool> relay_;
    std::unordered_map<uint64_t, std::unique_ptr<TcpFlow>> tcp_;
    std::unordered_map<FlowKey, uint64_t, FlowKeyHash> tcp_index_;
    std::unordered_map<FlowKey, std::unique_ptr<UdpFlow>, FlowKeyHash> udp_;
    std::unordered_map<uint64_t, FlowKey> udp_ids_;
    std::deque<Waiting> waiting_;  // oldest first
    bool listening_ = true;
    std::optional<Instant> accept_paused_until_;  // the listeners rest after a failed accept
    uint64_t next_id_ = 16;
    // Every packet here came out of a WireGuard session, its tag checked.
    vq::wg::tun_offload::Coalescer to_stack_{
        vq::wg::tun_offload::Coalescer::Checksums::Authenticated};
    size_t to_stack_count_ = 0;
    std::vector<Packet> to_stack_keep_;  // the packets to_stack_'s frames are made of
    std::vector<Packet> spent_;          // the pass's other packets, for the pool
    Instant last_sweep_{};
    Spaced refused_line_, cap_line_;
    std::vector<uint8_t> buf_ = std::vector<uint8_t>(kFlowReadBuffer);
};

}  // namespace vq::usernat
