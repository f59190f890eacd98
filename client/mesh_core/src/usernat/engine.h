#pragma once
// The exit NAT's engine: it takes the peers' internet-bound packets and relays them
// from the host, and produces every packet that goes back to the peers.
//
// Flow of one pass of Engine::run (one thread owns everything below):
//   1. intake: each packet from the data plane is checked (parse_intake), refused when
//      its destination is not the internet (a SYN then gets a reset) or its client
//      holds too many flows; TCP goes into the TCP namespace, UDP out of a host socket
//      of its flow (DNS queries with their EDNS size lowered first);
//   2. reports of the flow threads: the ends of TCP flows, UDP datagrams (answered with
//      a packet built here);
//   3. a connection the namespace accepted becomes a TCP flow with a thread of its own,
//      which opens the real connection from the host and moves the bytes both ways
//      between it and the accepted socket (usernat/tcp_relay.h);
//   4. every 5 s, UDP flows idle for 60 s are retired.
// With the namespace TUN's offloads, the TCP packets of one pass of intake go into
// the namespace coalesced, flow by flow.
// The emit thread hands every packet toward the peers to the reply function: those the
// engine builds, and the namespace's TCP, which it reads from the TUN itself.
//
// Teardown mirrors start-up: flows are cut (their threads woken), the emit thread and
// every flow thread are joined, then the namespace goes.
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

inline constexpr size_t kFlowReadBuffer = 65535;
inline constexpr std::chrono::milliseconds kUdpReadTimeout{500};
inline constexpr std::chrono::seconds kUdpIdle{60};
inline constexpr std::chrono::seconds kSweepEvery{5};

struct EngineOptions {
    std::shared_ptr<vq::Clock> clock = vq::SystemClock::shared();
    size_t max_flows_per_client = FlowCaps::kDefaultPerClient;
    size_t max_flows_total = FlowCaps::kDefaultTotal;
    std::string namespace_name;          // empty: "vqnat-<pid>"
    std::shared_ptr<ToolRunner> runner;  // empty: the system's tools
};

// Counters other threads may read while the engine runs.
struct EngineStats {
    std::atomic<size_t> tcp_flows{0};
    std::atomic<size_t> udp_flows{0};
    std::atomic<size_t> flow_threads{0};  // TCP flow and UDP reader threads alive
    std::atomic<uint64_t> passes{0};
    std::atomic<uint64_t> refused{0};  // connections and datagrams refused at intake
};

class Engine {
  public:
    // Builds the TCP namespace and starts the emit thread ("Engine::new").
    static Result<std::unique_ptr<Engine>> create(ReplyFn reply, LogFn log,
                                                  EngineOptions options = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Runs passes until `stop` is seen. The inbound channel must wake waker().
    void run(Channel<Packet>::Receiver& inbound, const std::atomic<bool>& stop);

    std::shared_ptr<Waker> waker() const { return waker_; }
    std::shared_ptr<const EngineStats> stats() const { return stats_; }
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

    void intake(Packet packet);
    void intake_tcp(const Intake& in, std::span<const uint8_t> packet);
    void intake_udp(const Intake& in, std::span<uint8_t> packet);
    // Writes what the intake coalesced for the namespace.
    void flush_to_stack();
    void report(FromReal r);
    void accept_from(int listener);
    void open_tcp(TcpNamespace::Accepted a);
    UdpFlow* open_udp(const FlowKey& key);
    // Counts a new flow of `client` against the caps; false (and a spaced line) beyond them.
    bool take_flow_slot(const SockAddr& client);
    void finish(uint64_t id, bool abort);
    void sweep_udp(Instant now);
    void refresh_host_addresses();
    void emit(Packet p);
    // Starts an unnamed flow thread; false when the system refuses one.
    bool start_flow_thread(std::function<void()> body);
    void spaced_line(Spaced& s, const std::string& text);
    void refuse_line(const FlowKey& key);

    EngineOptions opt_;
    LogFn log_;
    std::shared_ptr<Waker> waker_;
    std::shared_ptr<EngineStats> stats_ = std::make_shared<EngineStats>();
    std::unique_ptr<TcpNamespace> stack_;
    int epoll_ = -1;
    int netlink_ = -1;

    Channel<Packet>::Sender emit_tx_;
    vq::Thread emit_thread_;
    Channel<FromReal>::Sender report_tx_;
    Channel<FromReal>::Receiver report_rx_;

    DestinationPolicy policy_;
    FlowCaps caps_;
    std::unordered_map<uint64_t, std::unique_ptr<TcpFlow>> tcp_;
    std::unordered_map<FlowKey, uint64_t, FlowKeyHash> tcp_index_;
    std::unordered_map<FlowKey, std::unique_ptr<UdpFlow>, FlowKeyHash> udp_;
    vq::ThreadGroup flow_threads_;  // TCP flows and UDP readers; finished ones are joined as
                                    // new ones start
    uint64_t next_id_ = 16;
    vq::wg::tun_offload::Coalescer to_stack_;
    size_t to_stack_count_ = 0;
    std::vector<Packet> to_stack_keep_;  // the packets to_stack_'s frames are made of
    Instant last_sweep_{};
    Spaced refused_line_, cap_line_, thread_line_;
    std::vector<uint8_t> buf_ = std::vector<uint8_t>(kFlowReadBuffer);
};

}  // namespace vq::usernat
