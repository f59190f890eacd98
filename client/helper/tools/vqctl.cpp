// vqctl [--port N] 'JSON': sends one request to the daemon's local channel and prints
// the reply. Exit status 0 when a reply came, 1 otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

int usage() {
    std::fprintf(stderr, "usage: vqctl [--port N] [--timeout SECONDS] 'JSON'\n");
    return 2;
}

bool parse_number(std::string_view s, unsigned max, unsigned* out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && p == s.data() + s.size() && *out <= max && *out > 0;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned port = 17900;
    unsigned timeout_s = 30;
    const char* request = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if ((a == "--port" || a == "--timeout") && i + 1 < argc) {
            unsigned* dest = a == "--port" ? &port : &timeout_s;
            if (!parse_number(argv[++i], a == "--port" ? 65535 : 86400, dest)) return usage();
        } else if (!request) {
            request = argv[i];
        } else {
            return usage();
        }
    }
    if (!request) return usage();

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "vqctl: socket: %s\n", std::strerror(errno));
        return 1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::fprintf(stderr, "vqctl: connect 127.0.0.1:%u: %s\n", port, std::strerror(errno));
        return 1;
    }
    std::string_view data = request;
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "vqctl: send: %s\n", std::strerror(errno));
            break;  // the daemon may still have answered (e.g. a refusal)
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);

    std::string reply;
    char buf[16384];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(timeout_s * 1000));
        if (r == 0) {
            std::fprintf(stderr, "vqctl: no reply within %u s\n", timeout_s);
            break;
        }
        if (r < 0 && errno == EINTR) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (reply.empty()) {
        std::fprintf(stderr, "vqctl: no reply\n");
        return 1;
    }
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}
