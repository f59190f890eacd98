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
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "log.h"
#include "vq/common/clock.h"
#include "vq/common/fd.h"
#include "vq/common/thread.h"

namespace vq::helper::ipc {

namespace {

using Clock = std::chrono::steady_clock;

struct Accepted {
    int fd;
    sockaddr_in local;
    sockaddr_in peer;
};

// Connection threads in flight, budgeted per caller uid: one user's idle or slow
// connections use up only that user's slots, never root's or another user's. A caller
// over its budget waits in its own uid's queue (served by the next of its connection
// threads to finish); one over the queue too is turned away at once.
class Budgets {
  public:
    Budgets(size_t per_uid, size_t waiting_per_uid)
        : per_uid_(per_uid), waiting_(waiting_per_uid) {}
    enum class Admit { Start, Queued, Full };
    Admit admit(uid_t uid, const Accepted& c) {
        std::lock_guard lk(mu_);
        auto& used = used_[uid];
        if (used < per_uid_) {
            ++used;
            return Admit::Start;
        }
        auto& q = queued_[uid];
        if (q.size() >= waiting_) return Admit::Full;
        q.push_back(c);
        return Admit::Queued;
    }
    // Gives a slot back, or hands it on to the uid's next waiting connection.
    std::optional<Accepted> release(uid_t uid) {
        std::lock_guard lk(mu_);
        auto q = queued_.find(uid);
        if (q != queued_.end() && !q->second.empty()) {
            Accepted next = q->second.front();
            q->second.pop_front();
            return next;
        }
        if (--used_[uid] == 0) used_.erase(uid);
        return std::nullopt;
    }
    // Closes every waiting connection (the listener stops).
    void close_waiting() {
        std::lock_guard lk(mu_);
        for (auto& [uid, q] : queued_)
            for (const auto& c : q) ::close(c.fd);
        queued_.clear();
    }

  private:
    std::mutex mu_;
    size_t per_uid_;
    size_t waiting_;
    std::map<uid_t, size_t> used_;
    std::map<uid_t, std::deque<Accepted>> queued_;
};

// One refusal line per uid per period, with the number turned away since the last one:
// a caller that connects in a loop must not be able to fill the root-owned log.
class RefusalLog {
  public:
    explicit RefusalLog(std::shared_ptr<vq::Clock> clock) : clock_(std::move(clock)) {}
    // The line to log for this refusal, or nothing while the uid's period runs.
    std::optional<std::string> note(const std::string& who, const std::string& line) {
        auto now = clock_->now();
        std::lock_guard lk(mu_);
        auto& e = seen_[who];
        if (e.logged && now - *e.logged < kRefusalLogPeriod) {
            ++e.suppressed;
            return std::nullopt;
        }
        std::string out = line;
        if (e.suppressed)
            out += " (" + std::to_string(e.suppressed) + " more refused since the last line)";
        e.logged = now;
        e.suppressed = 0;
        return out;
    }

  private:
    struct Entry {
        std::optional<vq::Instant> logged;
        uint64_t suppressed = 0;
    };
    std::shared_ptr<vq::Clock> clock_;
    std::mutex mu_;
    std::map<std::string, Entry> seen_;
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

// The parts that differ between the daemon and the agent.
struct Role {
    bool agent;
    AccessPolicy policy;
    Limits limits;
    // Request bytes in, reply bytes out (nothing to write when empty).
    std::function<std::optional<std::string>(std::string_view)> answer;
    const char* prefix() const { return agent ? "backup agent: " : "ipc: "; }
};

// Logs (daemon only) what went wrong with the transport of a connection.
void transport_error(const Role& role, const std::string& text) {
    if (!role.agent) vq::log::log("connection error: " + text);
}

// Callers turned away at accept: answered at once, then closed by the listener's own
// thread once their request has been read to its end, or after a short wait. Closing
// with a request unread (one that came after the answer went out) resets the
// connection, and the caller sees the reset instead of its answer.
class TurnedAway {
  public:
    static constexpr auto kWait = std::chrono::seconds(1);
    static constexpr size_t kMaxBytes = 64 * 1024;  // read from one caller at most
    static constexpr size_t kMax = 256;             // waiting at once; the oldest goes

    ~TurnedAway() {
        for (const auto& w : waiting_) ::close(w.fd);
    }
    void answer(int fd, const std::string& text) {
        write_all(fd, encode_reply_or_fallback(error_reply(text)));
        ::shutdown(fd, SHUT_WR);
        if (waiting_.size() >= kMax) {
            ::close(waiting_.front().fd);
            waiting_.pop_front();
        }
        waiting_.push_back({fd, Clock::now() + kWait, 0});
    }
    // Their sockets, to wait on with the listener's.
    void add_to(std::vector<pollfd>& fds) const {
        for (const auto& w : waiting_) fds.push_back({w.fd, POLLIN, 0});
    }
    // How long the listener may wait before the next of them is due.
    std::chrono::milliseconds due_in(std::chrono::milliseconds cap) const {
        auto now = Clock::now();
        for (const auto& w : waiting_) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(w.until - now);
            cap = std::min(cap, std::max(left, std::chrono::milliseconds(0)));
        }
        return cap;
    }
    // Reads what came (`ready`: their poll results, in the order of add_to) and closes
    // those whose request ended, that sent too much, or whose wait is over.
    void serve(std::span<const pollfd> ready) {
        auto now = Clock::now();
        size_t i = 0;
        for (auto it = waiting_.begin(); it != waiting_.end(); ++i) {
            bool done = now >= it->until;
            if (!done && i < ready.size() && ready[i].revents != 0) done = drain(*it);
            if (done) {
                ::close(it->fd);
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
    }

  private:
    struct Waiting {
        int fd;
        Clock::time_point until;
        size_t read;
    };
    // True once nothing more is to be read: the end, an error, or too much.
    static bool drain(Waiting& w) {
        char buf[16384];
        for (;;) {
            ssize_t n = ::recv(w.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) return true;
            if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
            w.read += size_t(n);
            if (w.read > kMaxBytes) return true;
        }
    }
    std::deque<Waiting> waiting_;
};

// The caller's uid, or the reason it is refused; nothing when nobody is left to answer.
struct Caller {
    std::optional<uid_t> uid;
    std::string refusal;  // a log line; empty when served
    bool gone = false;
};

Caller identify(const Role& role, const Accepted& c) {
    auto uid = tcp_peer_uid(c.local, c.peer);
    // The caller closed before it could be identified (a port probe): nobody is left to
    // answer, and nothing was asked.
    if (!uid && uid.error().kind == ErrorKind::NotFound) return {std::nullopt, "", true};
    if (uid && role.policy.allows(*uid)) return {*uid, "", false};
    std::string who =
        uid ? "uid " + std::to_string(*uid) : "unknown uid (" + uid.error().text + ")";
    return {uid ? std::optional<uid_t>(*uid) : std::nullopt,
            std::string(role.prefix()) + "refused caller " + who + " from 127.0.0.1:" +
                std::to_string(ntohs(c.peer.sin_port)) + ": " + kCallerNotAllowed,
            false};
}

void serve_connection(const Role& role, const Accepted& c) {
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
            vq::log::log(role.prefix() + text);
            write_all(c.fd, encode_reply_or_fallback(error_reply(text)));
            finish(c.fd, false);
            return;
        }
        case ReadOutcome::TimedOut: {
            auto ms = role.limits.read_time.count();
            std::string text =
                "request not complete within " +
                (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
            vq::log::log(role.prefix() + text);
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
    auto budgets = std::make_shared<Budgets>(role->limits.max_connections_per_uid,
                                             role->limits.max_waiting_per_uid);
    RefusalLog refusals(role->limits.clock ? role->limits.clock : vq::SystemClock::shared());
    TurnedAway turned_away;
    ThreadGroup connections;
    std::vector<pollfd> fds;
    for (;;) {
        if (stop.load(std::memory_order_relaxed)) {
            ::close(listen_fd);
            budgets->close_waiting();
            connections.join_all(kConnectionDrain);
            return {};
        }
        // Waiting in poll rather than sleeping keeps the stop check at 100 ms without
        // adding that delay to every request.
        fds.assign(1, pollfd{listen_fd, POLLIN, 0});
        turned_away.add_to(fds);
        int ready =
            ::poll(fds.data(), fds.size(),
                   static_cast<int>(turned_away.due_in(std::chrono::milliseconds(100)).count()));
        turned_away.serve(std::span<const pollfd>(fds).subspan(1));
        if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;
        Accepted c{};
        socklen_t plen = sizeof c.peer;
        c.fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&c.peer), &plen, SOCK_CLOEXEC);
        if (c.fd < 0) {
            int e = errno;
            // A caller that gave up before it was taken is no failure of ours.
            if (vq::accept_error_is_transient(e)) continue;
            vq::log::log(
                std::string(role->agent ? "backup agent accept error: " : "accept error: ") +
                error_from_errno(e).text);
            // A persistent failure (no descriptors left) must not spin the CPU.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        socklen_t llen = sizeof c.local;
        ::getsockname(c.fd, reinterpret_cast<sockaddr*>(&c.local), &llen);

        // The caller is identified before it gets anything else: a refused caller is
        // answered and closed here, holding no thread and no slot.
        Caller who = identify(*role, c);
        if (who.gone) {
            ::close(c.fd);
            continue;
        }
        if (!who.refusal.empty()) {
            std::string key = who.uid ? std::to_string(*who.uid) : "unknown";
            if (auto line = refusals.note(key, who.refusal)) vq::log::log(*line);
            turned_away.answer(c.fd, kCallerNotAllowed);
            continue;
        }
        uid_t uid = *who.uid;
        switch (budgets->admit(uid, c)) {
            case Budgets::Admit::Start:
                break;
            case Budgets::Admit::Queued:
                continue;
            case Budgets::Admit::Full: {
                std::string text = "too many connections of uid " + std::to_string(uid);
                if (auto line = refusals.note("busy " + std::to_string(uid),
                                              std::string(role->prefix()) + text))
                    vq::log::log(*line);
                turned_away.answer(c.fd, text);
                continue;
            }
        }
        auto body = [role, c, uid, budgets] {
            // The thread serves the uid's waiting connections after its own, in order.
            std::optional<Accepted> next = c;
            while (next) {
                Accepted cur = *next;
                try {
                    serve_connection(*role, cur);
                } catch (...) {
                    ::close(cur.fd);
                    // This thread ends here; its slot is given back, and the callers it
                    // would have served next are not left waiting for ever.
                    while (auto waiting = budgets->release(uid)) ::close(waiting->fd);
                    throw;
                }
                next = budgets->release(uid);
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
