// A keep-alive load client for the share server's benchmark: CLIENTS connections, each
// sending one request at a time (no pipelining) for SECONDS, all on one epoll thread so
// the client costs the same against any server. Prints one line:
//   requests=N rps=R p50_us=A p99_us=B errors=E
// Usage: webdav_requests_load HOST PORT METHOD PATH CLIENTS SECONDS [DEPTH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Conn {
    int fd = -1;
    std::string in;
    size_t sent = 0;
    Clock::time_point started;
};

// Whether `in` holds one whole answer; its length then.
bool complete(const std::string& in, const std::string& method, size_t& length, bool& bad) {
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string head = in.substr(0, end);
    bad = head.compare(0, 12, "HTTP/1.1 200") != 0 && head.compare(0, 12, "HTTP/1.1 207") != 0;
    size_t body = 0;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        body = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
        // Chunked answers end with an empty chunk.
        const size_t last = in.find("\r\n0\r\n\r\n", end);
        if (last == std::string::npos) return false;
        length = last + 7;
        return true;
    }
    if (method == "HEAD") body = 0;
    if (in.size() < end + 4 + body) return false;
    length = end + 4 + body;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s HOST PORT METHOD PATH CLIENTS SECONDS [DEPTH]\n", argv[0]);
        return 2;
    }
    const std::string host = argv[1], method = argv[3], path = argv[4];
    const int port = std::atoi(argv[2]), clients = std::atoi(argv[5]);
    const double seconds = std::atof(argv[6]);
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + host + ":" + argv[2] +
                          "\r\nUser-Agent: webdav_requests_load\r\n";
    if (argc > 7) request += std::string("Depth: ") + argv[7] + "\r\n";
    request += "\r\n";

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    const int ep = epoll_create1(0);
    std::vector<Conn> conns(static_cast<size_t>(clients));
    for (int i = 0; i < clients; ++i) {
        Conn& c = conns[size_t(i)];
        c.fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::perror("connect");
            return 1;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = uint32_t(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    }
    std::vector<uint32_t> latencies;
    latencies.reserve(1 << 20);
    long errors = 0;
    auto send_one = [&](Conn& c) {
        c.started = Clock::now();
        c.in.clear();
        if (write(c.fd, request.data(), request.size()) != ssize_t(request.size())) ++errors;
    };
    const auto start = Clock::now();
    const auto stop =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (auto& c : conns) send_one(c);
    std::vector<epoll_event> events(static_cast<size_t>(clients));
    char buf[256 * 1024];
    int open = clients;
    while (open > 0) {
        const int n = epoll_wait(ep, events.data(), clients, 1000);
        if (n <= 0) {
            if (Clock::now() > stop + std::chrono::seconds(10)) break;  // a server that hangs
            continue;
        }
        for (int k = 0; k < n; ++k) {
            Conn& c = conns[events[size_t(k)].data.u32];
            const ssize_t got = read(c.fd, buf, sizeof buf);
            if (got <= 0) {
                ++errors;
                epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                close(c.fd);
                --open;
                continue;
            }
            c.in.append(buf, size_t(got));
            size_t length = 0;
            bool bad = false;
            if (!complete(c.in, method, length, bad)) continue;
            const auto now = Clock::now();
            latencies.push_back(uint32_t(
                std::chrono::duration_cast<std::chrono::microseconds>(now - c.started).count()));
            if (bad) ++errors;
            if (now < stop) {
                send_one(c);
            } else {
                epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                close(c.fd);
                --open;
            }
        }
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
        return latencies.empty() ? 0u : latencies[size_t(p * double(latencies.size() - 1))];
    };
    std::printf("requests=%zu rps=%.0f p50_us=%u p99_us=%u errors=%ld\n", latencies.size(),
                double(latencies.size()) / took, pct(0.5), pct(0.99), errors);
    return errors == 0 ? 0 : 1;
}
