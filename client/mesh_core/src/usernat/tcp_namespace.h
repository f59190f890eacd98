#pragma once
// The exit NAT's TCP stack: the kernel's own TCP, inside a private network namespace
// of its own ("vqnat-<pid>"), so that the peers' connections end in a real TCP
// implementation while nothing of them touches the host's stack.
//
//   peers' TCP packets --write_packet/write_frame_parts--> TUN "vqnat0" in the namespace
//     --> nftables TPROXY (any destination, mark 1) --> table 100: local default
//     --> IP_TRANSPARENT listener --accept--> a socket whose local address is the
//         destination the peer asked for
//   the namespace's answers <--read-- the same TUN
//
// The TUN takes and gives large TCP segments (virtio-net headers, checksum and TSO
// offloads) where the kernel allows: the namespace's TCP then handles a run of one
// flow's packets at once, and sends its own in large segments that the reader cuts.
//
// The namespace has no address of its own and routes only the overlay prefixes back
// into the TUN. Only the descriptors live in it: a short helper thread enters it to
// open them, so the threads that use them (and the real connections the NAT opens)
// stay in the daemon's namespace. This class is the whole of that arrangement; a
// user-space TCP/IP stack could stand in its place behind the same calls.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "usernat/flow_key.h"
#include "vq/common/error.h"
#include "vq/common/process.h"

namespace vq::usernat {

using LogFn = std::function<void(const std::string&)>;

inline constexpr const char* kNamespacePrefix = "vqnat-";

// Settings of the connections that the namespace's TCP terminates.
inline constexpr int kKeepaliveSecs = 15;
inline constexpr unsigned kUserTimeoutMs = 60'000;

class TcpNamespace {
  public:
    struct Options {
        std::string name;                    // empty: "vqnat-<pid>"
        std::shared_ptr<ToolRunner> runner;  // empty: the system's tools
    };

    // Builds the namespace, its TUN, routes, rules and listeners. On failure nothing
    // is left behind and the text says which step failed.
    static Result<std::unique_ptr<TcpNamespace>> create(Options options, const LogFn& log);
    // Closes every descriptor and deletes the namespace.
    ~TcpNamespace();
    TcpNamespace(const TcpNamespace&) = delete;
    TcpNamespace& operator=(const TcpNamespace&) = delete;

    const std::string& name() const { return name_; }
    int tun_fd() const { return tun_; }
    // The IPv4 listener, and the IPv6 one when the namespace has IPv6.
    const std::vector<int>& listener_fds() const { return listeners_; }

    // Whether frames on the TUN carry a virtio-net header (tun_offload.h): then reads
    // give a header and a packet or large segment, and write_frame_parts takes the same.
    bool offloads() const { return offloads_; }
    // A peer's packet into the namespace; false when the kernel refused it.
    bool write_packet(std::span<const uint8_t> packet);
    // A frame (virtio-net header, then a packet or a large segment) in pieces, written
    // together; offloads only.
    bool write_frame_parts(std::span<const std::span<const uint8_t>> parts);

    struct Accepted {
        int fd = -1;           // non-blocking, stack settings applied; the caller owns it
        SockAddr client;       // the peer's address and port
        SockAddr destination;  // where the peer was connecting to
    };
    // The next connection waiting on `listener`; nothing when none waits, or when the
    // accept failed otherwise: then `failure`, when given, holds its errno (EMFILE, ...).
    std::optional<Accepted> accept_one(int listener, int* failure = nullptr);

    static std::string default_name();
    // Deletes "vqnat-<pid>" namespaces whose process no longer runs; a namespace of a
    // running process is never touched (several daemons may share the machine).
    static void remove_stale(ToolRunner& runner, const LogFn& log);

  private:
    TcpNamespace() = default;
    void close_fds();

    std::string name_;
    std::shared_ptr<ToolRunner> runner_;
    int tun_ = -1;
    bool offloads_ = false;
    std::vector<int> listeners_;
    bool created_ = false;
};

// Resets a TCP connection on close (RST instead of FIN) and closes the descriptor.
void close_with_reset(int fd);

}  // namespace vq::usernat
