#pragma once
// The bytes of one TCP flow of the exit NAT, both ways, on one thread: between the
// socket the namespace accepted for the peer (the client side) and the real connection
// the NAT opened from the host.
//
// Each direction goes through a pipe with splice, so the bytes never pass through this
// process; without a pipe (no descriptor left for one) through a buffer of the thread's.
// A direction holds at most kFlowWindow bytes: a side that takes bytes slower than the
// other sends them fills it, and then its sender's TCP window closes instead of our
// memory filling. A direction whose source ends passes the end on (a shutdown for
// writing) once its bytes are through; a real connection that fails counts as ended.
// The flow is over when both ends went their way, at once when the client's connection
// fails (the real one is then reset), or when the engine cuts it.
#include <atomic>
#include <cstddef>

namespace vq::usernat {

inline constexpr size_t kFlowWindow = 512 * 1024;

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

enum class FlowEnd {
    Finished,      // both sides ended and were told so
    ClientFailed,  // the client's connection failed: the real one was reset
    Cut,           // `cut` was set
};

// Moves the flow's bytes until it is over. Both sockets are non-blocking. Without
// `real_open` (the real connection could not be made) the client is told the end at
// once and its bytes are dropped until it ends too.
FlowEnd relay_tcp(const FlowSocket& client, const FlowSocket& real, bool real_open,
                  const std::atomic<bool>& cut);

}  // namespace vq::usernat
