#include "ipc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "log.h"
#include "vq/common/thread.h"

namespace vq::helper::ipc {

namespace {

using Clock = std::chrono::steady_clock;

// Connection threads in flight; the accept loop waits for a free slot.
class Slots {
  public:
    explicit Slots(size_t max) : max_(max) {}
    // False when `stop` turned true while waiting.
    bool acquire(const std::atomic<bool>& stop) {
        std::unique_lock lk(mu_);
        while (used_ >= max_) {
            if (stop.load(std::memory_order_relaxed)) return false;
            cv_.wait_for(lk, std::chrono::milliseconds(100));
        }
        ++used_;
        return true;
    }
    void release() {
        {
            std::lock_guard lk(mu_);
            --used_;
        }
        cv_.notify_one();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    size_t max_;
    size_t used_ = 0;
};

enum class ReadOutcome { Complete, TooLarge, TimedOut, Failed };

// Reads to the end of the stream within the time and size limits.
ReadOutcome read_request(int fd, const Limits& limits, std::string* out, int* err) {
    auto deadline = Clock::now() + limits.read_time;
    char buf[16384];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return ReadOutcome::TimedOut;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, int(left.count()));
        if (r < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            return ReadOutcome::Failed;
        }
        if (r == 0) return ReadOutcome::TimedOut;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            *err = errno;
            return ReadOutcome::Failed;
        }
        if (n == 0) return ReadOutcome::Complete;
        if (out->size() + size_t(n) > limits.max_request_bytes) return ReadOutcome::TooLarge;
        out->append(buf, size_t(n));
    }
}

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(size_t(n));
    }
    return 0;
}

// Closes after the reply: when the caller's request was not read to its end, closing
// at once would reset the connection and could discard the reply before the caller
// reads it, so what is left is drained for a short while first.
void finish(int fd, bool drained) {
    ::shutdown(fd, SHUT_WR);
    if (!drained) {
        auto deadline = Clock::now() + std::chrono::seconds(1);
        char buf[16384];
        size_t budget = 16 * 1024 * 1024;
        while (budget > 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            budget -= std::min(budget, size_t(n));
        }
    }
    ::close(fd);
}

struct Accepted {
    int fd;
    sockaddr_in local;
    sockaddr_in peer;
};

// The parts that differ between the daemon and the agent.
struct Role {
    bool agent;
    AccessPolicy policy;
    Limits limits;
    // Request bytes in, reply bytes out (nothing to write when empty).
    std::function<std::optional<std::string>(std::string_view)> answer;
};

// Logs (daemon only) what went wrong with the transport of a connection.
void transport_error(const Role& role, const std::string& text) {
    if (!role.agent) vq::log::log("connection error: " + text);
}

void serve_connection(const Role& role, const Accepted& c) {
    auto uid = tcp_peer_uid(c.local, c.peer);
    if (!uid && uid.error().kind == ErrorKind::NotFound) {
        // The caller closed before it could be identified (a port probe): nobody is
        // left to answer, and nothing was asked.
        ::close(c.fd);
        return;
    }
    if (!uid || !role.policy.allows(*uid)) {
        std::string who =
            uid ? "uid " + std::to_string(*uid) : "unknown uid (" + uid.error().text + ")";
        vq::log::log(std::string(role.agent ? "backup agent: " : "ipc: ") + "refused caller " +
                     who + " from 127.0.0.1:" + std::to_string(ntohs(c.peer.sin_port)) + ": " +
                     kCallerNotAllowed);
        write_all(c.fd, encode_reply_or_fallback(error_reply(kCallerNotAllowed)));
        finish(c.fd, false);
        return;
    }

    std::string request;
    int err = 0;
    switch (read_request(c.fd, role.limits, &request, &err)) {
        case ReadOutcome::Complete:
            break;
        case ReadOutcome::Failed:
            transport_error(role, error_from_errno(err).text);
            ::close(c.fd);
            return;
        case ReadOutcome::TooLarge: {
            std::string text = "request too large (limit " +
                               std::to_string(role.limits.max_request_bytes) + " bytes)";
            vq::log::log(std::string(role.agent ? "backup agent: " : "ipc: ") + text);
            write_all(c.fd, encode_reply_or_fallback(error_reply(text)));
            finish(c.fd, false);
            return;
        }
        case ReadOutcome::TimedOut: {
            auto ms = role.limits.read_time.count();
            std::string text =
                "request not complete within " +
                (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
            vq::log::log(std::string(role.agent ? "backup agent: " : "ipc: ") + text);
            write_all(c.fd, encode_reply_or_fallback(error_reply(text)));
            finish(c.fd, false);
            return;
        }
    }

    auto reply = role.answer(request);
    if (reply) {
        if (int e = write_all(c.fd, *reply)) transport_error(role, error_from_errno(e).text);
    }
    finish(c.fd, true);
}

// The connection threads end on their own (each request is read with a time limit);
// a listener that stops waits this long for them.
constexpr auto kConnectionDrain = std::chrono::seconds(30);

Result<void> serve(int listen_fd, const std::atomic<bool>& stop, std::shared_ptr<const Role> role) {
    auto slots = std::make_shared<Slots>(role->limits.max_connections);
    ThreadGroup connections;
    for (;;) {
        if (stop.load(std::memory_order_relaxed)) {
            ::close(listen_fd);
            connections.join_all(kConnectionDrain);
            return {};
        }
        if (!slots->acquire(stop)) continue;
        // Waiting in poll rather than sleeping keeps the stop check at 100 ms without
        // adding that delay to every request.
        pollfd p{listen_fd, POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        if (r <= 0) {
            slots->release();
            continue;
        }
        Accepted c{};
        socklen_t plen = sizeof c.peer;
        c.fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&c.peer), &plen, SOCK_CLOEXEC);
        if (c.fd < 0) {
            int e = errno;
            slots->release();
            if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
            vq::log::log(
                std::string(role->agent ? "backup agent accept error: " : "accept error: ") +
                error_from_errno(e).text);
            // A persistent failure (no descriptors left) must not spin the CPU.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        socklen_t llen = sizeof c.local;
        ::getsockname(c.fd, reinterpret_cast<sockaddr*>(&c.local), &llen);
        auto body = [role, c, slots] {
            // The slot is given back however the connection ends.
            struct Release {
                Slots& slots;
                ~Release() { slots.release(); }
            } release{*slots};
            try {
                serve_connection(*role, c);
            } catch (...) {
                ::close(c.fd);
                throw;
            }
        };
        auto on_panic = [agent = role->agent](const std::string& what) {
            vq::log::report_panic(what);
            if (!agent) vq::log::log("connection handler panicked: " + what);
        };
        if (auto r = connections.start("", std::move(body), std::move(on_panic)); !r) {
            vq::log::report_panic("failed to spawn thread: " + r.error().text);
            std::_Exit(101);
        }
    }
}

}  // namespace

Result<int> bind_listener(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(error_from_errno(errno));
    int one = 1;
    // Lets a restarted daemon bind while old connections linger in TIME_WAIT; a
    // listener that is still running keeps the port exclusively.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected(error_from_errno(e));
    }
    return fd;
}

template <typename Answer>
static std::shared_ptr<Role> make_role(bool agent, AccessPolicy policy, Limits limits,
                                       Answer answer) {
    auto role = std::make_shared<Role>();
    role->agent = agent;
    role->policy = std::move(policy);
    role->limits = limits;
    role->answer = std::move(answer);
    return role;
}

Result<void> run_listener(int listen_fd, const std::atomic<bool>& stop,
                          std::shared_ptr<DaemonServices> services, AccessPolicy policy,
                          Limits limits) {
    return serve(listen_fd, stop,
                 make_role(false, std::move(policy), limits,
                           [services](std::string_view bytes) -> std::optional<std::string> {
                               return daemon_reply(bytes, *services);
                           }));
}

Result<void> run_backup_listener(int listen_fd, const std::atomic<bool>& stop,
                                 std::shared_ptr<BackupService> backup, AccessPolicy policy,
                                 Limits limits) {
    return serve(listen_fd, stop,
                 make_role(true, std::move(policy), limits, [backup](std::string_view bytes) {
                     return agent_reply(bytes, *backup);
                 }));
}

}  // namespace vq::helper::ipc
