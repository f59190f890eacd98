// The channel's limits, on an in-process listener with small limits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "ipc.h"
#include "testutil.h"

using namespace vq::helper;

namespace {

int connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
    return out;
}

struct Listener {
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit Listener(ipc::Limits limits, ipc::AccessPolicy policy = {}) {
        auto fd = ipc::bind_listener(17900);
        EXPECT_TRUE(fd) << fd.error().text;
        thread = std::thread([this, fd = *fd, limits, policy] {
            (void)ipc::run_listener(fd, stop, std::make_shared<DaemonServices>(), policy, limits);
        });
    }
    ~Listener() {
        stop = true;
        thread.join();
    }
};

}  // namespace

TEST(ListenerLimits, OversizedRequestIsRefusedWithAClearError) {
    Listener l({.max_request_bytes = 1024, .read_time = std::chrono::seconds(30)});
    int fd = connect_to(17900);
    std::string big = R"({"cmd":"log","line":")" + std::string(4096, 'x') + R"("})";
    ::send(fd, big.data(), big.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_to_end(fd), R"j({"ok":false,"error":"request too large (limit 1024 bytes)"})j");
    ::close(fd);
}

TEST(ListenerLimits, RequestThatNeverEndsIsAnsweredAfterTheTimeLimit) {
    Listener l({.read_time = std::chrono::milliseconds(300)});
    int fd = connect_to(17900);
    std::string part = R"({"cmd":"get_status"})";
    ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);  // never shuts down its side
    EXPECT_EQ(read_to_end(fd), R"({"ok":false,"error":"request not complete within 300 ms"})");
    ::close(fd);
}

TEST(ListenerLimits, CappedConnectionsStillServeEveryone) {
    Listener l({.read_time = std::chrono::seconds(30), .max_connections = 2});
    // Two idle connections hold both slots; a third caller is served once one ends.
    int a = connect_to(17900);
    int b = connect_to(17900);
    std::string third;
    std::thread t([&] {
        int c = connect_to(17900);
        std::string req = R"({"cmd":"install_exit_capability"})";
        ::send(c, req.data(), req.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
        third = read_to_end(c);
        ::close(c);
    });
    ::shutdown(a, SHUT_WR);
    EXPECT_TRUE(read_to_end(a).starts_with(R"({"ok":false,"error":"malformed request)"));
    t.join();
    EXPECT_EQ(third, R"({"ok":true,"restart_required":false})");
    ::shutdown(b, SHUT_WR);
    read_to_end(b);
    ::close(a);
    ::close(b);
}
