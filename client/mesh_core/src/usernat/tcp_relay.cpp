#include "usernat/tcp_relay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>

namespace vq::usernat {

namespace {

constexpr uint64_t kRelayWakerTag = 0;  // flow ids start above it
constexpr int kRelayEventsPerWait = 64;

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
// Room in a relay thread's pipe for one read of kFlowWindow bytes however the kernel
// has them in pages.
constexpr int kPipeBytes = 4 * static_cast<int>(kFlowWindow);

// A relay thread's way between two sockets. Through its pipe (splice) the bytes of a
// flow go from one socket to the other as the kernel's own pages, never copied into
// this process; the pipe is empty again after each move, as what the destination does
// not take at once is read out of it into the direction's own buffer. Without a pipe,
// and for bytes that are only dropped, the thread's read buffer does it.
struct RelayPath {
    std::vector<uint8_t> scratch = std::vector<uint8_t>(kFlowWindow);
    int pipe_r = -1, pipe_w = -1;

    RelayPath() {
        int p[2];
        if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return;
        pipe_r = p[0];
        pipe_w = p[1];
        (void)::fcntl(pipe_w, F_SETPIPE_SZ, kPipeBytes);
    }
    ~RelayPath() {
        if (pipe_r >= 0) ::close(pipe_r);
        if (pipe_w >= 0) ::close(pipe_w);
    }
    RelayPath(const RelayPath&) = delete;
    RelayPath& operator=(const RelayPath&) = delete;

    bool piped() const { return pipe_r >= 0; }
    // Reads `n` bytes out of the pipe into `out` (or, without `out`, drops them).
    void take_from_pipe(size_t n, std::vector<uint8_t>* out) {
        if (out) out->resize(n);
        size_t got = 0;
        while (got < n) {
            uint8_t* to = out ? out->data() + got : scratch.data();
            size_t want = out ? n - got : std::min(n - got, scratch.size());
            ssize_t r = ::read(pipe_r, to, want);
            if (r > 0) {
                got += static_cast<size_t>(r);
            } else if (r < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        if (out) out->resize(got);
    }
};

// A write into a socket whose connection is gone raises SIGPIPE for the writing thread
// (a splice cannot say MSG_NOSIGNAL): the relay threads keep it blocked, and take it
// back after each such failure.
void block_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
void take_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec none{};
    while (::sigtimedwait(&set, nullptr, &none) == SIGPIPE) {
    }
}

// One direction of a flow: bytes from one socket to the other.
class RelayDirection {
  public:
    enum class Step { Ok, FromFailed, ToFailed };

    // The source ended (or can no longer be read).
    void end_source() { eof_ = true; }
    // The destination takes nothing more: what arrives is dropped.
    void drop_output() {
        dead_ = true;
        release();
    }
    // The end went on to the destination, or nothing more can.
    bool finished() const { return eof_ && (shut_ || dead_) && (held() == 0 || dead_); }

    // Moves what can move without waiting, reading at most `budget` bytes (less what it
    // reads); `moved` is set when anything moved.
    Step step(int from, int to, RelayPath& path, bool& moved, size_t& budget) {
        while (held() > 0 && !dead_) {
            ssize_t n = ::send(to, held_.data() + off_, held(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                off_ += static_cast<size_t>(n);
                moved = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::Ok;
            return Step::ToFailed;
        }
        release();
        while (!eof_ && budget > 0) {
            size_t want = std::min(path.scratch.size(), budget);
            bool piped = path.piped() && !dead_;
            ssize_t n = piped ? ::splice(from, nullptr, path.pipe_w, nullptr, want, kSpliceFlags)
                              : ::recv(from, path.scratch.data(), want, MSG_DONTWAIT);
            if (n == 0) {
                eof_ = moved = true;
                break;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return Step::FromFailed;
            }
            moved = true;
            size_t got = static_cast<size_t>(n);
            budget -= got;
            if (dead_) continue;
            size_t sent = 0;
            while (sent < got) {
                ssize_t s =
                    piped ? ::splice(path.pipe_r, nullptr, to, nullptr, got - sent, kSpliceFlags)
                          : ::send(to, path.scratch.data() + sent, got - sent,
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
                if (s > 0) {
                    sent += static_cast<size_t>(s);
                    continue;
                }
                if (s < 0 && errno == EINTR) continue;
                if (s < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                if (piped) {
                    take_sigpipe();
                    path.take_from_pipe(got - sent, nullptr);
                }
                return Step::ToFailed;
            }
            if (sent < got) {
                // The destination is full: the rest waits here, and the source is read
                // no further until it has gone on.
                if (piped)
                    path.take_from_pipe(got - sent, &held_);
                else
                    held_.assign(path.scratch.begin() + static_cast<ptrdiff_t>(sent),
                                 path.scratch.begin() + static_cast<ptrdiff_t>(got));
                off_ = 0;
                return Step::Ok;
            }
        }
        if (eof_ && held() == 0 && !shut_ && !dead_) {
            (void)::shutdown(to, SHUT_WR);
            shut_ = moved = true;
        }
        return Step::Ok;
    }

  private:
    size_t held() const { return held_.size() - off_; }
    void release() {
        if (held_.capacity() == 0) return;
        std::vector<uint8_t>().swap(held_);
        off_ = 0;
    }

    std::vector<uint8_t> held_;  // bytes the destination has not taken yet, from off_
    size_t off_ = 0;
    bool eof_ = false;
    bool shut_ = false;
    bool dead_ = false;
};

}  // namespace

FlowSocket::~FlowSocket() {
    ::close(fd);
}

void FlowSocket::cut() const {
    linger l{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    (void)::shutdown(fd, SHUT_RDWR);
}

class TcpRelayPool::Worker {
  public:
    Worker(OnEnd on_end, std::shared_ptr<std::atomic<size_t>> count)
        : on_end_(std::move(on_end)), count_(std::move(count)) {}
    ~Worker() {
        if (epoll_ >= 0) ::close(epoll_);
        if (waker_ >= 0) ::close(waker_);
    }

    Result<void> init() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        waker_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (epoll_ < 0 || waker_ < 0) return fail(std::string("relay: ") + std::strerror(errno));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kRelayWakerTag;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, waker_, &ev) != 0)
            return fail(std::string("relay epoll_ctl: ") + std::strerror(errno));
        return {};
    }

    struct Message {
        uint64_t id = 0;
        bool cut = false;
        std::shared_ptr<FlowSocket> client, real;
        SockAddr dst;
    };
    void post(Message m) {
        {
            std::lock_guard g(mu_);
            inbox_.push_back(std::move(m));
        }
        wake();
    }
    void stop() {
        {
            std::lock_guard g(mu_);
            stopping_ = true;
        }
        wake();
    }

    void run() {
        block_sigpipe();
        RelayPath path;
        epoll_event events[kRelayEventsPerWait];
        std::deque<Message> taken;
        while (true) {
            int n = ::epoll_wait(epoll_, events, kRelayEventsPerWait, ready_.empty() ? -1 : 0);
            if (n < 0 && errno != EINTR) break;
            for (int i = 0; i < n; ++i) {
                uint64_t tag = events[i].data.u64;
                if (tag == kRelayWakerTag) {
                    uint64_t drain;
                    (void)!::read(waker_, &drain, sizeof drain);
                } else {
                    mark_ready(tag);
                }
            }
            bool stopping = false;
            {
                std::lock_guard g(mu_);
                taken.swap(inbox_);
                stopping = stopping_;
            }
            for (Message& m : taken) {
                if (m.cut)
                    end(m.id, true);
                else
                    open(std::move(m));
            }
            taken.clear();
            if (stopping) break;
            // Each ready flow gets one turn; one that used its whole turn stays ready.
            std::vector<uint64_t> turn(ready_.begin(), ready_.end());
            for (uint64_t id : turn) {
                auto it = flows_.find(id);
                if (it == flows_.end()) {
                    ready_.erase(id);
                    continue;
                }
                if (!step(id, it->second, path)) ready_.erase(id);
            }
        }
        while (!flows_.empty()) end(flows_.begin()->first, true);
    }

  private:
    struct Flow {
        std::shared_ptr<FlowSocket> client, real;
        bool connecting = true;
        RelayDirection up;    // the client's bytes toward the destination
        RelayDirection down;  // and the destination's back
    };

    void wake() {
        uint64_t one = 1;
        (void)!::write(waker_, &one, sizeof one);
    }

    void mark_ready(uint64_t id) { ready_.insert(id); }

    void open(Message m) {
        Flow f;
        f.client = std::move(m.client);
        f.real = std::move(m.real);
        uint64_t id = m.id;
        int r = ::connect(f.real->fd, m.dst.sa(), m.dst.len());
        if (r == 0) {
            connected(f);
        } else if (errno != EINPROGRESS) {
            real_gone(f);
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.u64 = id;
        (void)::epoll_ctl(epoll_, EPOLL_CTL_ADD, f.client->fd, &ev);
        (void)::epoll_ctl(epoll_, EPOLL_CTL_ADD, f.real->fd, &ev);
        flows_.emplace(id, std::move(f));
        count_->fetch_add(1);
        // What arrived before the registration raised no event of its own.
        mark_ready(id);
    }

    static void connected(Flow& f) {
        f.connecting = false;
        int one = 1;
        (void)::setsockopt(f.real->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    // The real side failing ends what comes from it (its end goes to the client once its
    // bytes are through) and what goes to it (the client's bytes are dropped).
    static void real_gone(Flow& f) {
        f.connecting = false;
        f.down.end_source();
        f.up.drop_output();
    }

    // One turn of a flow; true when it used its whole turn and has more to move.
    bool step(uint64_t id, Flow& f, RelayPath& path) {
        if (f.connecting) {
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(f.real->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                real_gone(f);
            } else {
                sockaddr_storage peer{};
                socklen_t plen = sizeof peer;
                if (::getpeername(f.real->fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0)
                    return false;  // still connecting: the real socket's event will come
                connected(f);
            }
        }
        size_t budget = kFlowTurn;
        while (true) {
            bool moved = false;
            switch (f.up.step(f.client->fd, f.real->fd, path, moved, budget)) {
                case RelayDirection::Step::FromFailed:
                    end(id, true);
                    return false;
                case RelayDirection::Step::ToFailed:
                    real_gone(f);
                    moved = true;
                    break;
                case RelayDirection::Step::Ok:
                    break;
            }
            switch (f.down.step(f.real->fd, f.client->fd, path, moved, budget)) {
                case RelayDirection::Step::ToFailed:
                    end(id, true);
                    return false;
                case RelayDirection::Step::FromFailed:
                    real_gone(f);
                    moved = true;
                    break;
                case RelayDirection::Step::Ok:
                    break;
            }
            if (f.up.finished() && f.down.finished()) {
                end(id, false);
                return false;
            }
            if (budget == 0) return true;
            if (!moved) return false;
        }
    }

    // The flow is over: its sockets leave this thread (cut when it ends early) and the
    // engine hears of it.
    void end(uint64_t id, bool cut) {
        auto it = flows_.find(id);
        if (it == flows_.end()) return;
        Flow& f = it->second;
        (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, f.client->fd, nullptr);
        (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, f.real->fd, nullptr);
        if (cut) {
            f.real->cut();
            f.client->cut();
        }
        flows_.erase(it);
        ready_.erase(id);
        count_->fetch_sub(1);
        on_end_(id);
    }

    OnEnd on_end_;
    std::shared_ptr<std::atomic<size_t>> count_;
    int epoll_ = -1;
    int waker_ = -1;
    std::mutex mu_;
    std::deque<Message> inbox_;  // under mu_
    bool stopping_ = false;      // under mu_
    // The relay thread's own.
    std::unordered_map<uint64_t, Flow> flows_;
    std::unordered_set<uint64_t> ready_;  // flows to step without a new event
};

Result<std::unique_ptr<TcpRelayPool>> TcpRelayPool::start(
    size_t threads, OnEnd on_end, LogFn log, std::shared_ptr<std::atomic<size_t>> count) {
    std::unique_ptr<TcpRelayPool> pool(new TcpRelayPool());
    if (count) pool->flows_ = std::move(count);
    for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
        auto w = std::make_unique<Worker>(on_end, pool->flows_);
        if (auto r = w->init(); !r) return std::unexpected(r.error());
        pool->workers_.push_back(std::move(w));
    }
    for (auto& w : pool->workers_) {
        auto t = vq::start_thread(
            "", [worker = w.get()] { worker->run(); },
            [log](const std::string& what) { log(vq::panic_line("", what)); });
        if (!t) return fail("relay thread could not start: " + t.error().text);
        pool->threads_.push_back(std::move(*t));
    }
    return pool;
}

TcpRelayPool::~TcpRelayPool() {
    for (auto& w : workers_) w->stop();
    for (auto& t : threads_) t.join();
}

void TcpRelayPool::add(uint64_t id, std::shared_ptr<FlowSocket> client,
                       std::shared_ptr<FlowSocket> real, const SockAddr& dst) {
    worker_of(id).post({id, false, std::move(client), std::move(real), dst});
}

void TcpRelayPool::cut(uint64_t id) {
    worker_of(id).post({id, true, nullptr, nullptr, SockAddr()});
}

}  // namespace vq::usernat
