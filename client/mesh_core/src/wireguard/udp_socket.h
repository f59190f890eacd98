#pragma once
// The data plane's UDP socket, shared by its threads. The owner can close it while
// other threads still hold it: the close waits for calls in progress to return and
// later calls fail with EBADF, so the port is free as soon as close() returns and no
// descriptor number is ever reused under a running call.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "vq/common/error.h"
#include "vq/common/sockaddr.h"

namespace vq::wg {

class UdpSocket {
  public:
    explicit UdpSocket(int fd) : fd_(fd) {}
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Binds 0.0.0.0:port (IPv4, all local addresses). The bind error is returned
    // unchanged (its text names "in use" for a busy port).
    static Result<std::shared_ptr<UdpSocket>> bind_v4(uint16_t port);

    // Sends one datagram; returns the byte count or the system error.
    Result<size_t> send_to(std::span<const uint8_t> data, const vq::net::SockAddr& to);
    // Receives one datagram, honouring the receive time limit.
    Result<size_t> recv_from(std::span<uint8_t> buf, vq::net::SockAddr& from);

    Result<void> set_recv_timeout(std::chrono::milliseconds limit);
    // Receive and send buffer sizes; tries the privileged variants first.
    void set_buffer_sizes(int bytes);
    std::optional<vq::net::SockAddr> local_addr();

    // Runs fn(fd) while the socket stays open; false when it was closed.
    template <typename F>
    bool with_fd(F&& fn) {
        Use use(*this);
        if (!use.ok) return false;
        fn(fd_.load(std::memory_order_relaxed));
        return true;
    }

    // Wakes blocked receivers, waits for calls in progress, closes the descriptor.
    // Idempotent.
    void close();
    bool closed() const { return closing_.load(); }

  private:
    struct Use {
        explicit Use(UdpSocket& s) : s(s) {
            s.users_.fetch_add(1);
            ok = !s.closing_.load();
            if (!ok) s.users_.fetch_sub(1);
        }
        ~Use() {
            if (ok) s.users_.fetch_sub(1);
        }
        UdpSocket& s;
        bool ok = false;
    };

    std::atomic<int> fd_;
    std::atomic<int> users_{0};
    std::atomic<bool> closing_{false};
};

using SharedUdpSocket = std::shared_ptr<UdpSocket>;

}  // namespace vq::wg
