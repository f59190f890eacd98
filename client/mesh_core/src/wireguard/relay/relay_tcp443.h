#pragma once
// The TCP 443 relay client: this device's relay link when UDP does not get through. One
// TLS connection to a relay device's disguise listener, trusted by the certificate's
// pin alone, an HTTP upgrade, then relay frames both ways. A thread of its own dials,
// runs the session, and dials again with a doubling back-off after every end, until
// the handle is dropped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vq/common/clock.h"
#include "vq/common/error.h"
#include "vq/common/hex.h"
#include "wireguard/channel.h"
#include "wireguard/relay/http_upgrade.h"
#include "wireguard/relay/relay_forwarding.h"
#include "wireguard/relay/relay_link.h"
#include "wireguard/relay/tls_stream.h"

namespace vq::wg {

// A session as dialed: the stream after the 101 answer and the bytes that followed it.
struct Tcp443Established {
    std::unique_ptr<tls::TlsStream> stream;
    std::vector<uint8_t> leftover;
};

using Tcp443FrameHandler = std::function<void(std::span<const uint8_t> frame)>;

// What the client thread reaches outside itself; tests replace members. Empty members
// take the real ones.
struct Tcp443Env {
    std::shared_ptr<vq::Clock> clock;
    std::function<void(std::chrono::milliseconds)> sleep;  // one back-off slice
    std::function<uint32_t()> random;                      // the jitter's source
    std::function<Result<Tcp443Established>()> dial;
    // Runs one established session until it ends.
    std::function<void(Tcp443Established&)> run_session;
    std::function<void()> on_exit;  // the thread is about to end
};

class Tcp443Relay final : public RelayFrameSink {
  public:
    static constexpr size_t kQueueCapacity = 1024;

    // Builds the pinned TLS configuration (its failure is the only error) and starts the
    // thread; nothing touches the network before this returns.
    static Result<std::shared_ptr<Tcp443Relay>> connect(
        std::string host, uint16_t port, std::string path, const Key32& pin,
        std::vector<uint8_t> registration, std::function<void(const std::string&)> log,
        std::function<void(std::span<const uint8_t> frame, const RelayReplyFn& reply)> on_frame,
        Tcp443Env env = {});
    // Stops the thread: it ends at its next look at the stop flag.
    ~Tcp443Relay() override;

    void send(std::span<const uint8_t> frame) override;
    bool connected() const override;
    const std::string& addr() const { return addr_; }
    const Key32& pin() const { return pin_; }

    struct Flags {
        std::atomic<bool> stop{false};
        std::atomic<bool> connected{false};
        Waker waker;
        // A dropped link says nothing more: its owner's log may be gone.
        std::mutex log_mu;
        bool log_open = true;
    };

  private:
    Tcp443Relay() = default;
    std::string addr_;
    Key32 pin_{};
    FrameSender sender_;
    std::shared_ptr<Flags> flags_;
};

// TCP to host:port (10 s per resolved address), TLS with `ctx`, the upgrade request
// for `path` and its answer.
Result<Tcp443Established> connect_stream(SSL_CTX* ctx, const std::string& host, uint16_t port,
                                         const std::string& path);

// Reads the answer head, each read waiting at most `limit`.
Result<http::UpgradeAnswer> read_upgrade_response(tls::TlsStream& stream,
                                                  std::chrono::milliseconds limit);

// One session: frames from `queue` out, frames from the relay to `handler`, until the
// relay closes, an error, an oversized frame or stop.
void run_connection(tls::TlsStream& stream, std::vector<uint8_t> leftover, FrameReceiver& queue,
                    const std::atomic<bool>& stop, Waker& waker, const Tcp443FrameHandler& handler);

// Writes every frame waiting in `queue`, whole and in order, a few to each TLS record;
// false on a write error.
bool write_queued(tls::TlsStream& stream, FrameReceiver& queue, std::chrono::milliseconds limit);

// Whether a dial error means another certificate answered.
bool is_pin_mismatch(const std::string& error_text);

}  // namespace vq::wg
