#pragma once
// The local request channel on the loopback address: one connection per command. The
// client sends one request and shuts down its sending side; we answer with one reply
// and close. Only callers the kernel names as root or an allowed uid are served.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "backup_service.h"
#include "caller_uid.h"
#include "dispatch.h"
#include "vq/common/clock.h"
#include "vq/common/error.h"

namespace vq::helper::ipc {

struct Limits {
    size_t max_request_bytes = 4 * 1024 * 1024;
    std::chrono::milliseconds read_time = std::chrono::seconds(10);
    // Connection threads at once for each caller uid (root is one uid among them); a
    // caller over it waits, up to `max_waiting_per_uid` of them, and is turned away
    // beyond that. Refused callers take none.
    size_t max_connections_per_uid = 16;
    size_t max_waiting_per_uid = 256;
    // Time of the refusal lines (one per uid and kRefusalLogPeriod); the system's when null.
    // (`{}`: g++ 12 warns of a designated initializer that leaves it out, GCC bug 96868.)
    std::shared_ptr<vq::Clock> clock{};
};

inline constexpr auto kRefusalLogPeriod = std::chrono::seconds(30);

inline constexpr const char* kCallerNotAllowed = "caller not allowed";

// A listening TCP socket on 127.0.0.1:port (never a wildcard address).
Result<int> bind_listener(uint16_t port);

// Serves the daemon's commands on `listen_fd` until `stop` is true (checked at least
// every 100 ms). Takes ownership of the socket.
Result<void> run_listener(int listen_fd, const std::atomic<bool>& stop,
                          std::shared_ptr<DaemonServices> services, AccessPolicy policy,
                          Limits limits = {});

// The backup agent's listener: the four backup commands only.
Result<void> run_backup_listener(int listen_fd, const std::atomic<bool>& stop,
                                 std::shared_ptr<BackupService> backup, AccessPolicy policy,
                                 Limits limits = {});

}  // namespace vq::helper::ipc
