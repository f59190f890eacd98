#pragma once
// The TLS relay server on TCP 443, which lets devices whose UDP is blocked reach this
// device's relay over what looks like HTTPS to a web server. What the data plane reads
// of a running server: the pin of its certificate and the address it listens on.
//
// Each admitted connection gets a thread: TLS, then an HTTP request head within a
// deadline. A request that asks for an upgrade enters the relay stream (relay frames
// both ways, registration proven per connection), where the key must be proven within a
// few seconds; anything else gets a stock nginx 404 page. Connections without a proof
// hold seats of their own, never those of proven devices (relay_admission.h).
// Destroying the server stops it; connection threads notice within a second and end on
// their own.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vq/common/clock.h"
#include "vq/common/error.h"
#include "vq/common/hex.h"
#include "vq/common/mutex.h"
#include "vq/common/sockaddr.h"
#include "wireguard/relay/relay_admission.h"
#include "wireguard/relay/relay_forwarding.h"

namespace vq::wg {

class UdpSocket;
struct RelayCert;

namespace tls {
class TlsStream;
}

// Limits of one connection; tests shorten them.
struct RelayTlsTimings {
    Duration head_deadline = std::chrono::seconds(15);  // TLS and the request head together
    Duration idle = std::chrono::seconds(120);          // no bytes from the client
    Duration proof_deadline = std::chrono::seconds(5);  // from the 101 to the key's proof
    std::chrono::milliseconds head_poll{1000};          // stop is seen this often in the head
    std::chrono::milliseconds stream_poll{50};          // ... and in the stream
    std::chrono::milliseconds write_limit{10000};       // one whole write
    std::chrono::milliseconds accept_poll{200};         // a wait for a connection, at most
    std::chrono::milliseconds accept_pause{200};        // after a failed accept (no descriptors)
};

struct RelayTlsConn;

// What the server's threads share with the data plane; each holder keeps it alive.
struct RelayTlsShared {
    std::shared_ptr<vq::Mutex> table_mu;  // guards `table`
    std::shared_ptr<RelayForwarding> table;
    std::shared_ptr<UdpSocket> socket;  // for forwarding to clients registered over UDP
    bool gso = false;                   // the socket sends segmented runs
    std::function<void(const std::string&)> log;
    std::shared_ptr<vq::Clock> clock;
    RelayTlsTimings timings;
    RelayAdmissionLimits limits;
    // Runs one accepted connection; empty: the relay protocol. Tests hand in their own.
    std::function<void(RelayTlsConn&)> handler;
    // Accepts one connection as accept4 with SOCK_CLOEXEC does (errno set on failure);
    // empty: accept4 itself. Tests count the calls.
    std::function<int(int listener, sockaddr* from, socklen_t* from_len)> accept;
};

class RelayTlsServer {
  public:
    RelayTlsServer(const Key32& pin, const vq::net::SockAddr& local_addr)
        : pin_(pin), local_addr_(local_addr) {}
    virtual ~RelayTlsServer() = default;
    RelayTlsServer(const RelayTlsServer&) = delete;
    RelayTlsServer& operator=(const RelayTlsServer&) = delete;

    // Listens on `bind` (port 0: the system's choice) with `cert`, whose key bytes are
    // wiped once loaded. Nothing runs after an error.
    static Result<std::shared_ptr<RelayTlsServer>> start(const vq::net::SockAddr& bind,
                                                         RelayCert cert, RelayTlsShared shared);

    // SHA-256 of the server's certificate (DER), the pin its clients check.
    const Key32& pin() const { return pin_; }
    const vq::net::SockAddr& local_addr() const { return local_addr_; }
    // Connections being served now (0 for a server that is not running).
    virtual uint32_t active_connections() const { return 0; }

  private:
    Key32 pin_;
    vq::net::SockAddr local_addr_;
};

// One connection in the relay stream: what its frames may change.
struct RelayStreamConn {
    uint64_t id = 0;
    std::optional<Key32> registration;
    FrameSender queue;        // the connection's outbound queue
    bool challenged = false;  // a challenge for a served key was queued
};

// Acts on every whole frame at the front of `buf` and removes it; true when a length
// field is oversized (the connection ends).
bool dispatch_all(std::vector<uint8_t>& buf, RelayStreamConn& conn, const RelayTlsShared& shared);

// One accepted connection, as its thread gets it.
struct RelayTlsConn {
    int fd = -1;  // owned by handle_conn
    void* ssl_ctx = nullptr;
    const RelayTlsShared* shared = nullptr;
    uint64_t id = 0;
    const std::atomic<bool>* stop = nullptr;
    // The connection's seat; none counts as proven from the start.
    std::shared_ptr<RelayAdmission::Slot> slot;
};

void handle_conn(RelayTlsConn& conn);

// Of all connections that never got into the relay stream, or got in without proving a
// key, one line per 60 s is logged.
void log_rate_limited(const RelayTlsShared& shared, const std::string& line);
// Forgets the last rate-limited line (tests).
void reset_log_rate_limit();

}  // namespace vq::wg
