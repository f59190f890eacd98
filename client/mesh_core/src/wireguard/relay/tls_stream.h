#pragma once
// One TLS connection over a non-blocking TCP socket, both ends of the TCP 443 relay.
// Every operation waits in poll with a limit the caller gives, so a silent or trickling
// peer can never hold a thread past its deadline; a Waker lets another thread cut a
// wait short. The socket BIO sends with MSG_NOSIGNAL: a peer that closed never raises
// SIGPIPE. Closing never sends a TLS closure alert.
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "vq/common/error.h"
#include "vq/common/fd.h"

namespace vq::wg::tls {

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtx = std::shared_ptr<SSL_CTX>;

inline SslCtx wrap_ctx(SSL_CTX* c) {
    return SslCtx(c, SslCtxFree{});
}

// The text of OpenSSL's error queue (emptied), or `fallback` when it holds nothing.
std::string take_ssl_errors(const std::string& fallback);

using vq::Fd;

// A non-blocking TCP connection to `addr`, made within `limit` (TimedOut after it).
Result<Fd> connect_within(const sockaddr* addr, socklen_t len, std::chrono::milliseconds limit);

// Non-blocking mode and TCP no-delay; failures of the second are ignored.
Result<void> make_nonblocking(int fd);
void set_nodelay(int fd);

class TlsStream {
  public:
    enum class Role { Client, Server };
    // Outcome of one read: bytes, nothing within the limit, the peer's end, a failure.
    enum class Got { Data, Idle, Eof, Failed };
    struct ReadResult {
        Got got = Got::Idle;
        size_t n = 0;
        Error error;
    };

    // Takes the socket (made non-blocking here). Nothing but creating the session.
    static Result<std::unique_ptr<TlsStream>> create(Fd fd, SSL_CTX* ctx, Role role);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    SSL* ssl() { return ssl_; }
    int fd() const { return fd_.get(); }
    // Another descriptor whose readiness ends a wait early (an eventfd); -1 for none.
    void set_wake_fd(int fd) { wake_fd_ = fd; }

    // Reads up to out.size() plaintext bytes, driving the handshake as needed, waiting
    // at most `limit` for the socket.
    ReadResult read(std::span<uint8_t> out, std::chrono::milliseconds limit);
    // Drives the handshake alone, waiting at most `limit` for the socket: Data (no bytes)
    // once it is complete, at once when it was already; Idle while it is not; Eof or
    // Failed as read() gives them. Plaintext that came with its end stays for read().
    ReadResult handshake(std::chrono::milliseconds limit);
    // Writes everything, driving the handshake as needed; fails with TimedOut when it
    // is not done within `limit`.
    Result<void> write_all(std::span<const uint8_t> data, std::chrono::milliseconds limit);

    // Set on the session when the client's pin check refused the server's certificate.
    bool pin_refused() const;

  private:
    TlsStream(Fd fd, SSL* ssl) : fd_(std::move(fd)), ssl_(ssl) {}
    Error ssl_error(int code, int ret);
    // Runs `op` (an SSL call that gives 1 on success) until it succeeds, fails, or
    // `limit` passes waiting for the socket (or the waker).
    template <class Op>
    ReadResult drive(Op op, std::chrono::milliseconds limit);
    // Waits for the socket (or the waker, when `wakeable`); false when `limit` passed
    // or the waker fired first.
    bool wait(int ssl_code, std::chrono::milliseconds limit, bool wakeable);

    Fd fd_;
    SSL* ssl_ = nullptr;
    int wake_fd_ = -1;
};

// Index of the SSL ex_data slot where the pin check marks a refused certificate.
int pin_refused_index();

inline constexpr const char* kPinMismatchText =
    "relay 443 cert fingerprint does not match the pinned value";

}  // namespace vq::wg::tls
