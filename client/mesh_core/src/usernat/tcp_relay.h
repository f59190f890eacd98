#pragma once
// The bytes of the exit NAT's TCP flows, both ways, on a fixed set of relay threads:
// between the socket the namespace accepted for the peer (the client side) and the real
// connection the NAT opens from the host. A flow costs no thread of its own: each relay
// thread waits on the sockets of all its flows at once (epoll, edge-triggered) and moves
// what is ready. So ten thousand flows cost as many threads as ten.
//
// A flow's life on its relay thread:
//   1. the real connection is opened without waiting (the system's own connect time-out
//      applies); the client's bytes wait in their socket meanwhile;
//   2. connected, each direction moves bytes through the thread's one pipe (splice: the
//      kernel's pages go from socket to socket, never copied into the daemon), or its
//      one read buffer where it has no pipe: what the destination takes at once goes
//      straight on, the rest waits in the flow's own buffer (at most one read, allocated
//      only while it holds bytes), and the source is read no further until it has gone.
//      A side that takes bytes slower than the other sends them thus closes the sender's
//      TCP window instead of filling our memory;
//   3. a direction whose source ends passes the end on (a shutdown for writing) once its
//      bytes are through; a real connection that fails or cannot be opened counts as
//      ended: the client is told the end at once and its bytes are dropped until it ends
//      too;
//   4. the flow is over when both ends went their way, at once when the client's
//      connection fails (the real one is then reset), or when the engine cuts it. Its
//      end is reported to the engine.
// One flow moves at most kFlowTurn bytes at a time before the thread's other flows get
// their turn.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "usernat/flow_key.h"
#include "vq/common/error.h"
#include "vq/common/thread.h"

namespace vq::usernat {

// The most bytes one direction holds back while its destination does not take them.
inline constexpr size_t kFlowWindow = 64 * 1024;
inline constexpr size_t kFlowTurn = 1024 * 1024;

// A socket that more than one thread holds: closed by the last holder, and cut (shut
// down both ways, reset at the close) by whoever ends the flow early.
struct FlowSocket {
    int fd;
    explicit FlowSocket(int f) : fd(f) {}
    ~FlowSocket();
    FlowSocket(const FlowSocket&) = delete;
    FlowSocket& operator=(const FlowSocket&) = delete;
    // Whoever waits on the socket wakes (reads return 0, writes fail), and the last
    // close resets the connection, so a peer that still sends learns at once.
    void cut() const;
};

class TcpRelayPool {
  public:
    // Called on a relay thread when a flow is over, with its id.
    using OnEnd = std::function<void(uint64_t id)>;
    using LogFn = std::function<void(const std::string&)>;

    // `threads` relay threads (at least 1); `count`, when given, follows how many flows
    // they hold. A failure names what could not be made.
    static Result<std::unique_ptr<TcpRelayPool>> start(
        size_t threads, OnEnd on_end, LogFn log,
        std::shared_ptr<std::atomic<size_t>> count = nullptr);
    // Cuts every flow and joins the threads.
    ~TcpRelayPool();
    TcpRelayPool(const TcpRelayPool&) = delete;
    TcpRelayPool& operator=(const TcpRelayPool&) = delete;

    // Takes a flow: opens `real` (a non-blocking TCP socket of `dst`'s family) to `dst`
    // and relays between it and `client` (non-blocking) until the flow is over.
    void add(uint64_t id, std::shared_ptr<FlowSocket> client, std::shared_ptr<FlowSocket> real,
             const SockAddr& dst);
    // Ends the flow at once, both connections cut; its end is still reported.
    void cut(uint64_t id);

    size_t threads() const { return threads_.size(); }
    // Flows the threads hold now.
    size_t flows() const { return flows_->load(); }

  private:
    class Worker;
    TcpRelayPool() = default;
    Worker& worker_of(uint64_t id) { return *workers_[id % workers_.size()]; }

    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<vq::Thread> threads_;
    std::shared_ptr<std::atomic<size_t>> flows_ = std::make_shared<std::atomic<size_t>>(0);
};

}  // namespace vq::usernat
