#pragma once
// An owned file descriptor, closed when it goes, and the process's descriptor limit.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace vq {

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = o.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Whether an accept that failed with `e` only found no connection to take (none queued,
// a signal, a caller that gave up first). Any other failure (no descriptor left, ...)
// leaves the connection queued and the listener readable: its caller pauses instead of
// waiting on the listener, which would spin.
inline bool accept_error_is_transient(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED;
}

// Lifts the soft limit of open descriptors to the hard one (a soft limit of 1024 is
// common, and one relay or exit NAT may hold more sockets than that).
inline void raise_open_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace vq
