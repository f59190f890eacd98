#include "usernat/tcp_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vq::usernat {

namespace {

constexpr int kPollSliceMs = 1000;  // the cut flag is looked at this often at least

void take_sigpipe() {
    int saved = errno;
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    timespec none{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &none) == SIGPIPE) {
    }
    errno = saved;
}

// SIGPIPE held back on the calling thread while it lives in a scope.
class SigpipeBlocked {
  public:
    SigpipeBlocked() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        (void)::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
    }
    ~SigpipeBlocked() {
        take_sigpipe();
        (void)::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

  private:
    sigset_t old_;
};

// One direction of the flow: bytes from `from` to `to`.
class Pump {
  public:
    enum class Step { Ok, FromFailed, ToFailed };

    Pump(int from, int to) : from_(from), to_(to) {
        int p[2];
        if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
            pipe_r_ = p[0];
            pipe_w_ = p[1];
            // The pipe holds the direction's window; where the system allows less,
            // the window is what it allows.
            int got = ::fcntl(pipe_w_, F_SETPIPE_SZ, static_cast<int>(kFlowWindow));
            if (got <= 0) got = ::fcntl(pipe_w_, F_GETPIPE_SZ);
            cap_ = got > 0 ? static_cast<size_t>(got) : 65536;
        } else {
            buf_.resize(kFlowWindow);
            cap_ = kFlowWindow;
        }
    }
    ~Pump() {
        if (pipe_r_ >= 0) ::close(pipe_r_);
        if (pipe_w_ >= 0) ::close(pipe_w_);
    }
    Pump(const Pump&) = delete;
    Pump& operator=(const Pump&) = delete;

    // The source ended (or can no longer be read).
    void end_source() { eof_ = true; }
    // The destination takes nothing more: what arrives is dropped.
    void drop_output() {
        dead_ = true;
        held_ = 0;
    }
    bool source_ended() const { return eof_; }
    // The end went on to the destination, or nothing more can.
    bool finished() const { return eof_ && (shut_ || dead_) && (held_ == 0 || dead_); }

    short from_events() const { return !eof_ && (dead_ || held_ < cap_) ? POLLIN : 0; }
    short to_events() const { return held_ > 0 && !dead_ ? POLLOUT : 0; }

    // Moves what can move without waiting; `moved` is set when anything did.
    Step step(bool& moved) {
        for (bool again = true; again;) {
            again = false;
            while (!eof_ && (dead_ || held_ < cap_)) {
                ssize_t n = take();
                if (n > 0) {
                    if (!dead_) held_ += static_cast<size_t>(n);
                    moved = again = true;
                    continue;
                }
                if (n == 0) {
                    eof_ = moved = true;
                    break;
                }
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return Step::FromFailed;
            }
            while (held_ > 0 && !dead_) {
                ssize_t n = give();
                if (n > 0) {
                    held_ -= static_cast<size_t>(n);
                    moved = again = true;
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                return Step::ToFailed;
            }
        }
        if (eof_ && held_ == 0 && !shut_ && !dead_) {
            (void)::shutdown(to_, SHUT_WR);
            shut_ = moved = true;
        }
        return Step::Ok;
    }

  private:
    ssize_t take() {
        if (dead_) {
            char scratch[16384];
            return ::recv(from_, scratch, sizeof scratch, MSG_DONTWAIT);
        }
        if (pipe_w_ >= 0)
            return ::splice(from_, nullptr, pipe_w_, nullptr, cap_ - held_,
                            SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
        if (off_ + held_ == buf_.size() && off_ > 0) {
            std::copy(buf_.begin() + static_cast<ptrdiff_t>(off_),
                      buf_.begin() + static_cast<ptrdiff_t>(off_ + held_), buf_.begin());
            off_ = 0;
        }
        return ::recv(from_, buf_.data() + off_ + held_, buf_.size() - off_ - held_, MSG_DONTWAIT);
    }
    ssize_t give() {
        if (pipe_r_ >= 0) {
            ssize_t n =
                ::splice(pipe_r_, nullptr, to_, nullptr, held_, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
            // splice has no MSG_NOSIGNAL: the signal of a closed connection waits,
            // blocked, on this thread; it is taken here, as send would not have raised it.
            if (n < 0 && errno == EPIPE) take_sigpipe();
            return n;
        }
        ssize_t n = ::send(to_, buf_.data() + off_, held_, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            off_ = static_cast<size_t>(n) == held_ ? 0 : off_ + static_cast<size_t>(n);
        }
        return n;
    }

    int from_;
    int to_;
    int pipe_r_ = -1;
    int pipe_w_ = -1;
    std::vector<uint8_t> buf_;  // without a pipe: held bytes at [off_, off_ + held_)
    size_t off_ = 0;
    size_t cap_ = 0;
    size_t held_ = 0;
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

FlowEnd relay_tcp(const FlowSocket& client, const FlowSocket& real, bool real_open,
                  const std::atomic<bool>& cut) {
    SigpipeBlocked quiet;
    Pump up(client.fd, real.fd);    // the client's bytes toward the destination
    Pump down(real.fd, client.fd);  // and the destination's back
    // The real side failing ends what comes from it (its end goes to the client once
    // its bytes are through) and what goes to it (the client's bytes are dropped).
    auto real_gone = [&] {
        down.end_source();
        up.drop_output();
    };
    if (!real_open) real_gone();
    auto client_failed = [&] {
        real.cut();
        client.cut();
        return FlowEnd::ClientFailed;
    };
    while (!cut.load()) {
        bool moved = false;
        switch (up.step(moved)) {
            case Pump::Step::FromFailed:
                return client_failed();
            case Pump::Step::ToFailed:
                real_gone();
                moved = true;
                break;
            case Pump::Step::Ok:
                break;
        }
        switch (down.step(moved)) {
            case Pump::Step::ToFailed:
                return client_failed();
            case Pump::Step::FromFailed:
                real_gone();
                moved = true;
                break;
            case Pump::Step::Ok:
                break;
        }
        if (up.finished() && down.finished()) return FlowEnd::Finished;
        if (moved) continue;
        // Only what a side is waited for is asked of it: a socket that both ends have
        // shut reports a hang-up to every poll, asked or not.
        short ce = static_cast<short>(up.from_events() | down.to_events());
        short re = real_open ? static_cast<short>(down.from_events() | up.to_events()) : 0;
        pollfd p[2] = {{ce ? client.fd : -1, ce, 0}, {re ? real.fd : -1, re, 0}};
        if (::poll(p, 2, kPollSliceMs) < 0 && errno != EINTR) return client_failed();
    }
    real.cut();
    client.cut();
    return FlowEnd::Cut;
}

}  // namespace vq::usernat
