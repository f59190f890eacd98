#include "wireguard/relay/tls_stream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace vq::wg::tls {

namespace {

constexpr size_t kReadAheadBytes = 64 * 1024;

// A socket BIO of our own: OpenSSL's writes with write(), which raises SIGPIPE on a
// socket the peer has closed.
int sock_write(BIO* b, const char* data, size_t len, size_t* written) {
    BIO_clear_retry_flags(b);
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
        return 0;
    }
    *written = static_cast<size_t>(n);
    return 1;
}

int sock_read(BIO* b, char* data, size_t len, size_t* read) {
    BIO_clear_retry_flags(b);
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    ssize_t n = ::recv(fd, data, len, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
        return 0;
    }
    if (n == 0) return 0;  // the peer's end: no retry flag
    *read = static_cast<size_t>(n);
    return 1;
}

long sock_ctrl(BIO*, int cmd, long, void*) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int sock_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* nosignal_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "vq nosignal socket");
        BIO_meth_set_write_ex(m, sock_write);
        BIO_meth_set_read_ex(m, sock_read);
        BIO_meth_set_ctrl(m, sock_ctrl);
        BIO_meth_set_create(m, sock_create);
        return m;
    }();
    return method;
}

int remaining_ms(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::string take_ssl_errors(const std::string& fallback) {
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? fallback : text;
}

Result<Fd> connect_within(const sockaddr* addr, socklen_t len, std::chrono::milliseconds limit) {
    Fd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(error_from_errno(errno));
    if (::connect(fd.get(), addr, len) != 0 && errno != EINPROGRESS)
        return std::unexpected(error_from_errno(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (n == 0) return fail(ErrorKind::TimedOut, "connection timed out");
    if (n < 0) return std::unexpected(error_from_errno(errno));
    int err = 0;
    socklen_t elen = sizeof err;
    (void)::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) return std::unexpected(error_from_errno(err));
    return fd;
}

Result<void> make_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return std::unexpected(error_from_errno(errno));
    return {};
}

void set_nodelay(int fd) {
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int pin_refused_index() {
    static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

Result<std::unique_ptr<TlsStream>> TlsStream::create(Fd fd, SSL_CTX* ctx, Role role) {
    if (auto r = make_nonblocking(fd.get()); !r) return std::unexpected(r.error());
    ERR_clear_error();
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return fail(take_ssl_errors("cannot create TLS session"));
    BIO* bio = BIO_new(nosignal_method());
    if (!bio) {
        SSL_free(ssl);
        return fail(take_ssl_errors("cannot create TLS socket"));
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd.get())));
    SSL_set_bio(ssl, bio, bio);
    // Records are taken from the socket several at a time when they have arrived:
    // without read-ahead each costs one read for its header and another for its body.
    SSL_set_read_ahead(ssl, 1);
    SSL_set_default_read_buffer_len(ssl, kReadAheadBytes);
    if (role == Role::Server)
        SSL_set_accept_state(ssl);
    else
        SSL_set_connect_state(ssl);
    return std::unique_ptr<TlsStream>(new TlsStream(std::move(fd), ssl));
}

TlsStream::~TlsStream() {
    // No SSL_shutdown: the connection ends without a closure alert.
    SSL_free(ssl_);
}

bool TlsStream::pin_refused() const {
    return SSL_get_ex_data(ssl_, pin_refused_index()) != nullptr;
}

bool TlsStream::wait(int ssl_code, std::chrono::milliseconds limit, bool wakeable) {
    pollfd fds[2] = {
        {fd_.get(), static_cast<short>(ssl_code == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0},
        {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, wakeable && wake_fd_ >= 0 ? 2 : 1, static_cast<int>(limit.count()));
    return n > 0 && fds[0].revents != 0;
}

Error TlsStream::ssl_error(int code, int ret) {
    (void)ret;
    if (pin_refused()) {
        ERR_clear_error();
        return Error(ErrorKind::InvalidData, kPinMismatchText);
    }
    if (code == SSL_ERROR_ZERO_RETURN) return Error(ErrorKind::UnexpectedEof, "tls: peer closed");
    if (code == SSL_ERROR_SYSCALL) {
        int err = errno;
        std::string queued = take_ssl_errors("");
        if (!queued.empty()) return Error(ErrorKind::UnexpectedEof, queued);
        if (err == 0) return Error(ErrorKind::UnexpectedEof, "tls: peer closed the connection");
        return error_from_errno(err);
    }
    unsigned long e = ERR_peek_error();
    if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return Error(ErrorKind::UnexpectedEof, take_ssl_errors("tls: unexpected end of stream"));
    return Error(ErrorKind::InvalidData, take_ssl_errors("tls: protocol error"));
}

template <class Op>
TlsStream::ReadResult TlsStream::drive(Op op, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        size_t n = 0;
        int ret = op(&n);
        if (ret == 1) return {Got::Data, n, {}};
        int code = SSL_get_error(ssl_, ret);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            if (!wait(code, std::chrono::milliseconds(remaining_ms(end)), true))
                return {Got::Idle, 0, {}};
            continue;
        }
        if (code == SSL_ERROR_ZERO_RETURN) return {Got::Eof, 0, {}};
        Error e = ssl_error(code, ret);
        // A close without closure alert is an ordinary end here, also mid-handshake.
        if (e.kind == ErrorKind::UnexpectedEof) return {Got::Eof, 0, {}};
        return {Got::Failed, 0, std::move(e)};
    }
}

TlsStream::ReadResult TlsStream::read(std::span<uint8_t> out, std::chrono::milliseconds limit) {
    return drive([&](size_t* n) { return SSL_read_ex(ssl_, out.data(), out.size(), n); }, limit);
}

TlsStream::ReadResult TlsStream::handshake(std::chrono::milliseconds limit) {
    return drive([&](size_t*) { return SSL_is_init_finished(ssl_) ? 1 : SSL_do_handshake(ssl_); },
                 limit);
}

Result<void> TlsStream::write_all(std::span<const uint8_t> data, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    size_t off = 0;
    // An empty write still drives the handshake, to its end.
    for (;;) {
        ERR_clear_error();
        errno = 0;
        size_t n = 0;
        int ret = data.empty() ? SSL_do_handshake(ssl_)
                               : SSL_write_ex(ssl_, data.data() + off, data.size() - off, &n);
        if (ret == 1) {
            off += n;
            if (off >= data.size()) return {};
            continue;
        }
        int code = SSL_get_error(ssl_, ret);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            int left = remaining_ms(end);
            if (left == 0 || !wait(code, std::chrono::milliseconds(left), false))
                return fail(ErrorKind::TimedOut, "tls: timed out");
            continue;
        }
        return std::unexpected(ssl_error(code, ret));
    }
}

}  // namespace vq::wg::tls
