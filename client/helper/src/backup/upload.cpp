#include "backup/upload.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "text_util.h"
#include "vq/common/utf8.h"

namespace vq::backup {

namespace {

// The status line is all we read of a MKCOL answer; a peer that never ends its first
// line gets no more of our memory than this (and one read).
constexpr size_t kMaxAnswerLine = 8192;

bool accepted_mkcol(uint16_t status) {
    return status == 200 || status == 201 || status == 405;
}
bool accepted_put(long status) {
    return status == 200 || status == 201 || status == 204;
}

std::string errno_text(int e) {
    return error_from_errno(e).text;
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

using SteadyClock = std::chrono::steady_clock;

int ms_left(SteadyClock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
}

// Waits until the socket is ready for `events`: 0, or the error (ETIMEDOUT after the
// deadline).
int wait_ready(int fd, short events, SteadyClock::time_point deadline) {
    for (;;) {
        int left = ms_left(deadline);
        if (left == 0) return ETIMEDOUT;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n > 0) return 0;
    }
}

// Connects to the first address within `deadline`; the socket stays non-blocking.
std::expected<int, std::string> connect_within(const addrinfo& ai,
                                               SteadyClock::time_point deadline) {
    int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (fd < 0) return std::unexpected(errno_text(errno));
    Fd guard(fd);
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(errno_text(errno));
        if (int e = wait_ready(fd, POLLOUT, deadline)) return std::unexpected(errno_text(e));
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) return std::unexpected(errno_text(err));
    }
    guard.fd = -1;
    return fd;
}

// The second white-space separated token of a status line, as a number up to 65535.
std::optional<uint16_t> status_of(std::string_view line) {
    auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    auto next_token = [&]() {
        while (!line.empty() && ws(line.front())) line.remove_prefix(1);
        size_t end = 0;
        while (end < line.size() && !ws(line[end])) ++end;
        std::string_view token = line.substr(0, end);
        line.remove_prefix(end);
        return token;
    };
    next_token();
    std::string_view second = next_token();
    if (second.empty()) return std::nullopt;
    return helper::parse_u16_text(second);
}

// "host:port" or "[v6]:port" back into the resolver's two parts.
std::pair<std::string, std::string> split_host_port(std::string_view hp) {
    if (!hp.empty() && hp.front() == '[') {
        size_t close = hp.find(']');
        if (close != std::string_view::npos) {
            std::string_view port = hp.substr(close + 1);
            if (!port.empty() && port.front() == ':') port.remove_prefix(1);
            return {std::string(hp.substr(1, close - 1)), std::string(port)};
        }
    }
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return {std::string(hp), ""};
    return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

}  // namespace

// ---- names and paths ------------------------------------------------------------

UploadTarget UploadTarget::from_config(const BackupConfig& config) {
    return UploadTarget{config.target_host, config.target_share,
                        config.my_device.empty() ? kDefaultDeviceLabel : config.my_device,
                        kWebDavPort};
}

std::string UploadError::display() const {
    switch (kind_) {
        case Kind::Transfer:
            return "전송 실패: " + text_;
        case Kind::Rejected:
            return "대상이 거절함(HTTP " + std::to_string(status_) + ")";
        case Kind::Source:
            return "원본을 읽지 못함: " + text_;
        case Kind::PermissionDenied:
            return "권한 거부 — 이 폴더의 파일 접근 허용이 필요함: " + text_;
    }
    return text_;
}

std::string sanitize_segment(std::string_view name) {
    while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
    std::string out(name);
    for (char& c : out) {
        static constexpr std::string_view kReplaced = "\"*/:<>?\\|";
        if (static_cast<unsigned char>(c) < 0x20 || kReplaced.find(c) != std::string_view::npos)
            c = '_';
    }
    auto trimmed = [](char c) { return c == '.' || c == ' '; };
    size_t start = 0;
    while (start < out.size() && trimmed(out[start])) ++start;
    size_t end = out.size();
    while (end > start && trimmed(out[end - 1])) --end;
    out = out.substr(start, end - start);
    return out.empty() ? "backup" : out;
}

std::string encode_path(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '(' || c == ')' || c == '-' || c == '.' || c == '/' || c == '_' ||
                    c == '~';
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string host_port_text(std::string_view host, uint16_t port) {
    std::string p = std::to_string(port);
    if (host.find(':') != std::string_view::npos && !host.starts_with('['))
        return "[" + std::string(host) + "]:" + p;
    return std::string(host) + ":" + p;
}

std::string to_nfc(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; }))
        return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    icu::StringByteSink<std::string> sink(&out, int32_t(text.size()));
    nfc->normalizeUTF8(0, icu::StringPiece(text.data(), int32_t(text.size())), sink, nullptr,
                       status);
    return U_FAILURE(status) ? std::string(text) : out;
}

std::string remote_path(const UploadTarget& target, std::string_view root_name,
                        std::string_view rel_path) {
    std::string path = target.share;
    path += '/';
    path += sanitize_segment(target.device);
    path += '/';
    path += sanitize_segment(root_name);
    path += '/';
    path += rel_path;
    return to_nfc(path);
}

std::vector<std::string> remote_dirs(std::string_view remote) {
    std::vector<std::string> dirs;
    size_t last = remote.rfind('/');
    if (last == std::string_view::npos) return dirs;
    std::string acc;
    std::string_view rest = remote.substr(0, last);
    while (true) {
        size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        if (!seg.empty()) {
            if (!acc.empty()) acc += '/';
            acc += seg;
            dirs.push_back(acc);
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return dirs;
}

// ---- the uploader ---------------------------------------------------------------

// The PUTs' one kept HTTP/1.1 connection. Each request's head leaves corked and its
// body follows straight from the file (sendfile), so head and body go out together:
// the server answers at once (a head and body sent apart cost rclone's server a third
// more time per small file), and nothing waits for an acknowledgement. Requests go one
// at a time, in order; an answer is read whole before the next request.
struct Uploader::Http {
    int fd = -1;
    std::string in;  // bytes read but not yet taken by an answer
    ~Http() { drop(); }
    void drop() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        in.clear();
    }
};

namespace {

// A response head larger than this is not one a WebDAV server sends.
constexpr size_t kMaxAnswerHead = 64 * 1024;

// How often a wait looks again at how much of the request the target has taken: the
// floor is judged on bytes it acknowledged, which no readiness of the socket reports.
constexpr auto kLookAgain = std::chrono::seconds(1);

// One request on one connection, paced: every wait lasts until the socket is ready, the
// target falls below its pace, or it is time to look at its progress again.
struct Wire {
    Wire(int socket, RequestPace& p) : fd(socket), pace(p) {}

    int fd;
    RequestPace& pace;
    uint64_t written = 0;  // bytes of the request handed to the socket
    uint64_t heard = 0;    // bytes of the answer read
    std::string slow;      // why the pace ran out, once it has

    // The bytes written that the target has not acknowledged yet.
    uint64_t unacked() const {
        int queued = 0;
        // Unknown counts as taken: a failure to look never ends an honest transfer.
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
        return std::min<uint64_t>(written, uint64_t(queued));
    }

    // 0 when ready for `events`; EAGAIN when it is time to look again; ETIMEDOUT once the
    // target is too slow (`slow` says why); or the error.
    int wait_once(short events) {
        const Instant now = SteadyClock::now();
        if (pace.stage() == RequestPace::Stage::sending) pace.sent(now, written - unacked());
        if (auto why = pace.too_slow(now)) {
            slow = *why;
            return ETIMEDOUT;
        }
        const auto until = std::min(pace.due(), now + kLookAgain);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, int(std::clamp<int64_t>(left, 1, INT32_MAX)));
        if (n < 0) return errno == EINTR ? EAGAIN : errno;
        return n > 0 ? 0 : EAGAIN;
    }
    int wait(short events) {
        for (;;)
            if (int r = wait_once(events); r != EAGAIN) return r;
    }

    // The answer's bytes so far; `head_done` once its final head is whole.
    void answered(bool head_done) { pace.received(SteadyClock::now(), heard, head_done); }

    // A wait that ended without the socket being ready, as the failure to report.
    UploadError failure(int e) const {
        return UploadError::transfer(e == ETIMEDOUT && !slow.empty() ? slow : errno_text(e));
    }
};

// Why one exchange failed. `stale`: a kept connection that the server had already
// closed, noticed before any byte of an answer; the request may go again on a new one.
struct PutFailure {
    UploadError error;
    bool stale = false;
};

bool stale_errno(int e) {
    return e == EPIPE || e == ECONNRESET;
}

// The head, held back until the body follows it (none: sent at once).
std::optional<PutFailure> send_head(Wire& w, std::string_view head, bool body_follows,
                                    bool reused) {
    int flags = MSG_NOSIGNAL | (body_follows ? MSG_MORE : 0);
    for (size_t off = 0; off < head.size();) {
        ssize_t n = ::send(w.fd, head.data() + off, head.size() - off, flags);
        if (n >= 0) {
            off += size_t(n);
            w.written += uint64_t(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (int e = w.wait(POLLOUT)) return PutFailure{w.failure(e)};
            continue;
        }
        int e = errno;
        return PutFailure{UploadError::transfer(errno_text(e)),
                          reused && off == 0 && stale_errno(e)};
    }
    return std::nullopt;
}

// sendfile takes no MSG_NOSIGNAL: a target that closes while the body is going would
// raise SIGPIPE, which ends the whole process. The signal is held back for this thread
// during the call and a SIGPIPE the call raised is taken again; the call reports EPIPE.
ssize_t sendfile_quietly(int socket, int file, off_t* at, size_t count) {
    sigset_t pipe, old, pending;
    ::sigemptyset(&pipe);
    ::sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &old);
    const bool was_pending = ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE);
    const ssize_t n = ::sendfile(socket, file, at, count);
    const int e = errno;
    if (n < 0 && e == EPIPE && !was_pending) {
        const timespec now{0, 0};
        while (::sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = e;
    return n;
}

// Exactly `size` bytes of the file from its start. A file that ends early is a source
// failure: the transfer stops at once instead of leaving the server waiting.
std::optional<PutFailure> send_body(Wire& w, int file, uint64_t size, bool reused) {
    off_t at = 0;
    while (uint64_t(at) < size) {
        size_t want = size_t(std::min<uint64_t>(size - uint64_t(at), 1u << 30));
        ssize_t n = sendfile_quietly(w.fd, file, &at, want);
        if (n > 0) {
            w.written += uint64_t(n);
            continue;
        }
        if (n == 0) return PutFailure{UploadError::source(kSizeChangedText)};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (int e = w.wait(POLLOUT)) return PutFailure{w.failure(e)};
            continue;
        }
        int e = errno;
        // Only a socket error can mean that the kept connection had gone.
        bool socket_side = stale_errno(e);
        if (!socket_side && e != ENOTCONN) return PutFailure{UploadError::source(errno_text(e))};
        return PutFailure{UploadError::transfer(errno_text(e)), reused && at == 0 && socket_side};
    }
    return std::nullopt;
}

// Waits until the target has taken the whole request, or has begun to answer: from
// then its answer is due. On a slow link the socket's buffers hold minutes of the body
// after its last byte was written.
std::optional<PutFailure> settle(Wire& w) {
    for (;;) {
        if (w.unacked() == 0) break;
        const int r = w.wait_once(POLLIN);
        if (r == 0) break;
        if (r != EAGAIN) return PutFailure{w.failure(r)};
    }
    w.pace.request_done(SteadyClock::now());
    return std::nullopt;
}

// Reads more of the answer into `in`: 0, -1 at the end of the stream, or the error.
int read_more(Wire& w, std::string& in) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::recv(w.fd, buf, sizeof buf, 0);
        if (n > 0) {
            in.append(buf, size_t(n));
            w.heard += uint64_t(n);
            w.answered(false);
            return 0;
        }
        if (n == 0) return -1;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (int e = w.wait(POLLIN)) return e;
            continue;
        }
        return errno;
    }
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

struct Answer {
    uint16_t status = 0;
    bool keep = false;  // the connection may carry the next request
};

// One answer, body included (read and dropped). Interim 1xx answers are passed over.
std::expected<Answer, PutFailure> read_answer(Uploader::Http& h, Wire& w, bool reused) {
    bool heard = !h.in.empty();
    auto more = [&]() -> std::optional<PutFailure> {
        int r = read_more(w, h.in);
        if (r == 0) {
            heard = true;
            return std::nullopt;
        }
        bool gone = r == -1 || r == ECONNRESET;
        UploadError error = r == -1 ? UploadError::transfer("연결이 응답 전에 끊김") : w.failure(r);
        return PutFailure{std::move(error), reused && !heard && gone};
    };
    for (;;) {
        size_t end;
        while ((end = h.in.find("\r\n\r\n")) == std::string::npos) {
            if (h.in.size() > kMaxAnswerHead)
                return std::unexpected(PutFailure{UploadError::transfer("응답 머리가 너무 큼")});
            if (auto f = more()) return std::unexpected(*f);
        }
        std::string_view head(h.in.data(), end);
        std::string_view line = head.substr(0, head.find("\r\n"));
        std::optional<uint16_t> status = status_of(line);
        if (!status || !line.starts_with("HTTP/"))
            return std::unexpected(PutFailure{
                UploadError::transfer("응답을 읽지 못함: " + std::string(vq::utf8::trim(line)))});
        Answer a;
        a.status = *status;
        a.keep = line.starts_with("HTTP/1.1");
        std::optional<uint64_t> length;
        bool chunked = false;
        for (size_t at = line.size(); at < head.size();) {
            size_t next = head.find("\r\n", at + 2);
            if (next == std::string_view::npos) next = head.size();
            std::string_view field = head.substr(at + 2, next - at - 2);
            at = next;
            size_t colon = field.find(':');
            if (colon == std::string_view::npos) continue;
            std::string name = lower_ascii(vq::utf8::trim(field.substr(0, colon)));
            std::string value = lower_ascii(vq::utf8::trim(field.substr(colon + 1)));
            if (name == "content-length") {
                uint64_t v = 0;
                auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
                if (ec != std::errc() || p != value.data() + value.size())
                    return std::unexpected(
                        PutFailure{UploadError::transfer("응답의 Content-Length를 읽지 못함")});
                length = v;
            } else if (name == "transfer-encoding") {
                chunked = value.find("chunked") != std::string::npos;
            } else if (name == "connection") {
                if (value.find("close") != std::string::npos) a.keep = false;
                if (value.find("keep-alive") != std::string::npos) a.keep = true;
            }
        }
        h.in.erase(0, end + 4);
        if (a.status >= 100 && a.status < 200) continue;  // "100 Continue" and the like
        // The final head is whole: its body is held to the floor from here.
        w.answered(true);
        if (a.status == 204 || a.status == 304) return a;
        if (chunked) {
            // Chunks: a hexadecimal size line, the data and CR LF; the last has size 0,
            // then trailer lines up to an empty one.
            for (;;) {
                size_t eol;
                while ((eol = h.in.find("\r\n")) == std::string::npos)
                    if (auto f = more()) return std::unexpected(*f);
                uint64_t n = 0;
                auto [p, ec] = std::from_chars(h.in.data(), h.in.data() + eol, n, 16);
                if (ec != std::errc())
                    return std::unexpected(
                        PutFailure{UploadError::transfer("응답의 chunk 길이를 읽지 못함")});
                h.in.erase(0, eol + 2);
                if (n == 0) {
                    for (;;) {
                        while ((eol = h.in.find("\r\n")) == std::string::npos)
                            if (auto f = more()) return std::unexpected(*f);
                        h.in.erase(0, eol + 2);
                        if (eol == 0) return a;
                    }
                }
                while (h.in.size() < n + 2) {
                    uint64_t drop = std::min<uint64_t>(n, h.in.size());
                    h.in.erase(0, size_t(drop));
                    n -= drop;
                    if (auto f = more()) return std::unexpected(*f);
                }
                h.in.erase(0, size_t(n + 2));
            }
        }
        if (length) {
            uint64_t left = *length;
            for (;;) {
                uint64_t drop = std::min<uint64_t>(left, h.in.size());
                h.in.erase(0, size_t(drop));
                left -= drop;
                if (left == 0) return a;
                if (auto f = more()) return std::unexpected(*f);
            }
        }
        // Neither: the body runs to the end of the stream.
        for (;;) {
            h.in.clear();
            int r = read_more(w, h.in);
            if (r > 0) return std::unexpected(PutFailure{w.failure(r)});
            if (r < 0) {
                a.keep = false;
                return a;
            }
        }
    }
}

}  // namespace

Uploader::Uploader(UploadTarget target, UploadLimits limits)
    : target_(std::move(target)),
      limits_(limits),
      host_port_(host_port_text(target_.host, target_.port)),
      http_(std::make_unique<Http>()) {}

Uploader::~Uploader() = default;

UploadResult Uploader::upload(std::string_view root_name, const scan::PendingFile& file) {
    const std::string remote = remote_path(target_, root_name, file.rel_path);
    for (const auto& dir : remote_dirs(remote)) {
        if (created_dirs_.contains(dir)) continue;
        if (auto r = mkcol(dir); !r) return r;
        created_dirs_.insert(dir);
    }
    // Opened as the file itself (never through a link swapped in since the scan) and
    // without blocking on a pipe; what is sent is checked on the open descriptor.
    Fd fd(::open(file.abs_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0) {
        int e = errno;
        if (e == EACCES || e == EPERM)
            return std::unexpected(UploadError::permission_denied(errno_text(e)));
        return std::unexpected(UploadError::source(errno_text(e)));
    }
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return std::unexpected(UploadError::source(errno_text(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(UploadError::source("not a regular file"));
    if (uint64_t(st.st_size) != file.size)
        return std::unexpected(UploadError::source(kSizeChangedText));
    return put(remote, fd.fd, uint64_t(st.st_size));
}

UploadResult Uploader::mkcol(const std::string& dir) {
    auto conn = connect_to(SteadyClock::now() + limits_.step);
    if (!conn) return std::unexpected(conn.error());
    Fd sock(*conn);

    // A few bytes: their sending may take one step.
    std::string request = "MKCOL /" + encode_path(dir) + " HTTP/1.1\r\nHost: " + host_port_ +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const auto sending = SteadyClock::now() + limits_.step;
    for (size_t off = 0; off < request.size();) {
        ssize_t n = ::send(sock.fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n >= 0) {
            off += size_t(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return std::unexpected(UploadError::transfer(errno_text(errno)));
        if (int e = wait_ready(sock.fd, POLLOUT, sending))
            return std::unexpected(e == ETIMEDOUT
                                       ? UploadError::transfer("MKCOL 요청을 " +
                                                               seconds_text(limits_.step) +
                                                               "초 동안 보내지 못함")
                                       : UploadError::transfer(errno_text(e)));
    }

    // The status line, whole, within the answer's limit of the request's end: a target
    // that sends it a byte at a time is given up on like one that sends nothing.
    RequestPace pace = RequestPace::mkcol(limits_, SteadyClock::now());
    pace.request_done(SteadyClock::now());
    Wire w(sock.fd, pace);
    std::string line;
    while (line.size() < kMaxAnswerLine && line.find('\n') == std::string::npos) {
        const int r = read_more(w, line);
        if (r == -1) break;
        if (r != 0) return std::unexpected(w.failure(r));
    }
    if (size_t lf = line.find('\n'); lf != std::string::npos) line.resize(lf + 1);
    if (!vq::utf8::is_valid(line))
        return std::unexpected(UploadError::transfer("stream did not contain valid UTF-8"));

    std::optional<uint16_t> status = status_of(line);
    if (!status)
        return std::unexpected(
            UploadError::transfer("응답을 읽지 못함: " + std::string(vq::utf8::trim(line))));
    if (!accepted_mkcol(*status)) return std::unexpected(UploadError::rejected(*status));
    return {};
}

UploadResult Uploader::put(const std::string& remote, int fd, uint64_t size) {
    const std::string head =
        "PUT /" + encode_path(remote) + " HTTP/1.1\r\nHost: " + host_port_ +
        "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
        "\r\n\r\n";
    Http& h = *http_;
    // A kept connection the server closed while idle shows only when it is used: then
    // the request goes once more, on a new connection.
    for (int attempt = 0;; ++attempt) {
        // A kept connection with something to read before it was asked anything has
        // been ended by the server (or is out of step): a new one is made at once.
        if (h.fd >= 0) {
            pollfd p{h.fd, POLLIN | POLLRDHUP, 0};
            if (!h.in.empty() || ::poll(&p, 1, 0) != 0) h.drop();
        }
        bool reused = h.fd >= 0;
        if (!reused) {
            auto c = connect_to(SteadyClock::now() + limits_.step);
            if (!c) return std::unexpected(c.error());
            h.fd = *c;
            int one = 1;
            (void)::setsockopt(h.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        // The request may take as long as the target keeps taking it; its answer is due
        // soon after the target has all of it.
        RequestPace pace = RequestPace::put(limits_, SteadyClock::now());
        Wire w(h.fd, pace);
        std::optional<PutFailure> failed = send_head(w, head, size > 0, reused);
        if (!failed && size > 0) failed = send_body(w, fd, size, reused);
        if (!failed) failed = settle(w);
        std::optional<Answer> answer;
        if (!failed) {
            auto a = read_answer(h, w, reused);
            if (a)
                answer = *a;
            else
                failed = a.error();
        }
        if (answer) {
            if (!answer->keep) h.drop();
            if (accepted_put(answer->status)) return {};
            return std::unexpected(UploadError::rejected(answer->status));
        }
        h.drop();
        if (!failed->stale || attempt > 0) return std::unexpected(failed->error);
    }
}

std::expected<int, UploadError> Uploader::connect_to(SteadyClock::time_point deadline) {
    auto [host, port] = split_host_port(host_port_);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        std::string text = rc == EAI_SYSTEM ? errno_text(errno) : ::gai_strerror(rc);
        return std::unexpected(UploadError::transfer(text));
    }
    if (!res) return std::unexpected(UploadError::transfer("주소를 풀지 못함: " + host_port_));
    auto conn = connect_within(*res, deadline);
    ::freeaddrinfo(res);
    if (!conn) return std::unexpected(UploadError::transfer(conn.error()));
    return *conn;
}

}  // namespace vq::backup
