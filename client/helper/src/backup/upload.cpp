#include "backup/upload.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "text_util.h"
#include "vq/common/utf8.h"

namespace vq::backup {

namespace {

constexpr int kMkcolTimeoutSec = 20;
constexpr long kPutTimeoutSec = 300;
// The status line is all we read of a MKCOL answer; a peer that never ends its first
// line gets no more of our memory than this.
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

// Connects to the first address with a time limit; the socket is blocking afterwards.
std::expected<int, std::string> connect_within(const addrinfo& ai, int seconds) {
    int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (fd < 0) return std::unexpected(errno_text(errno));
    Fd guard(fd);
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(errno_text(errno));
        pollfd p{fd, POLLOUT, 0};
        int n;
        do {
            n = ::poll(&p, 1, seconds * 1000);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(errno_text(errno));
        if (n == 0) return std::unexpected(errno_text(ETIMEDOUT));
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) return std::unexpected(errno_text(err));
    }
    int fl = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    timeval tv{kMkcolTimeoutSec, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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

// One libcurl handle for the uploader's life, so consecutive PUTs share a connection.
struct Uploader::Http {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char error[CURL_ERROR_SIZE] = {};

    Http() {
        static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        (void)initialised;
        easy = curl_easy_init();
        headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
        // Without this libcurl waits for "100 Continue" before every body.
        headers = curl_slist_append(headers, "Expect:");
    }
    ~Http() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
};

namespace {

// The PUT body: exactly `left` bytes of the opened file. Running short or failing to
// read ends the transfer at once instead of leaving the target waiting for the rest.
struct Body {
    int fd;
    uint64_t left;
    std::optional<UploadError> failure;
};

size_t read_body(char* buf, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    size_t want = static_cast<size_t>(std::min<uint64_t>(uint64_t(size) * count, body->left));
    if (want == 0) return 0;
    ssize_t n;
    do {
        n = ::read(body->fd, buf, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        body->failure = UploadError::source(errno_text(errno));
        return CURL_READFUNC_ABORT;
    }
    if (n == 0) {
        body->failure = UploadError::source(kSizeChangedText);
        return CURL_READFUNC_ABORT;
    }
    body->left -= uint64_t(n);
    return size_t(n);
}

size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

}  // namespace

Uploader::Uploader(UploadTarget target)
    : target_(std::move(target)),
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
    auto conn = connect_within(*res, kMkcolTimeoutSec);
    ::freeaddrinfo(res);
    if (!conn) return std::unexpected(UploadError::transfer(conn.error()));
    Fd sock(*conn);

    std::string request = "MKCOL /" + encode_path(dir) + " HTTP/1.1\r\nHost: " + host_port_ +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    for (size_t off = 0; off < request.size();) {
        ssize_t n = ::send(sock.fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(UploadError::transfer(errno_text(errno)));
        }
        off += size_t(n);
    }

    std::string line;
    char buf[512];
    while (line.size() < kMaxAnswerLine && line.find('\n') == std::string::npos) {
        ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(UploadError::transfer(errno_text(errno)));
        }
        if (n == 0) break;
        line.append(buf, size_t(n));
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
    CURL* easy = http_->easy;
    if (!easy) return std::unexpected(UploadError::transfer("HTTP client unavailable"));
    const std::string url = "http://" + host_port_ + "/" + encode_path(remote);
    Body body{fd, size, std::nullopt};
    http_->error[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(easy, CURLOPT_READDATA, &body);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, http_->headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, kPutTimeoutSec);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, http_->error);
    // The target is another device of the mesh, reached directly: never through a
    // proxy named in the environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    CURLcode rc = curl_easy_perform(easy);
    if (body.failure) return std::unexpected(*body.failure);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0) {
        if (accepted_put(status)) return {};
        return std::unexpected(UploadError::rejected(uint16_t(std::clamp(status, 0L, 65535L))));
    }
    std::string text = http_->error[0] ? std::string(http_->error) : curl_easy_strerror(rc);
    return std::unexpected(UploadError::transfer(text));
}

}  // namespace vq::backup
