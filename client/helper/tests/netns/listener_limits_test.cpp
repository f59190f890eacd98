// The channel's limits, on an in-process listener with small limits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "ipc.h"
#include "log.h"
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

std::string ask(uint16_t port, const std::string& request) {
    int fd = connect_to(port);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string reply = read_to_end(fd);
    ::close(fd);
    return reply;
}

// Work done as uid/gid 65534 in a forked child that uses plain system calls only (the
// test process has threads). `opened` runs in the child and returns the number of
// connections it counted as it wanted; the child then waits for `release()` before it
// closes what it holds, so the parent can act while they are open.
class Nobody {
  public:
    explicit Nobody(std::function<int()> opened) {
        if (::pipe(to_parent_) != 0 || ::pipe(to_child_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            int v = -1;
            if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0)
                v = opened();
            (void)!::write(to_parent_[1], &v, sizeof v);
            char c;
            (void)!::read(to_child_[0], &c, 1);
            ::_exit(0);
        }
    }
    // The child's count, once it has done its part.
    int result() {
        int v = -1;
        if (pid_ > 0 && ::read(to_parent_[0], &v, sizeof v) != sizeof v) v = -1;
        return v;
    }
    void release() {
        if (pid_ <= 0) return;
        (void)!::write(to_child_[1], "x", 1);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    ~Nobody() {
        release();
        for (int fd : {to_parent_[0], to_parent_[1], to_child_[0], to_child_[1]}) ::close(fd);
    }

  private:
    pid_t pid_ = -1;
    int to_parent_[2] = {-1, -1};
    int to_child_[2] = {-1, -1};
};

// Opens `n` connections and keeps them; with `read_reply`, counts those answered with
// the refusal and closed by the server.
int open_idle(int n, bool read_reply) {
    int counted = 0;
    for (int i = 0; i < n; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(17900);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
        if (!read_reply) {
            ++counted;
            continue;
        }
        timeval tv{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[256];
        size_t got = 0;
        ssize_t r;
        while (got < sizeof buf - 1 && (r = ::recv(fd, buf + got, sizeof buf - 1 - got, 0)) > 0)
            got += size_t(r);
        buf[got] = 0;
        if (r == 0 && std::strstr(buf, "caller not allowed")) ++counted;
    }
    return counted;
}

// Lines the channel logs, kept by the test.
struct LogLines {
    std::mutex mu;
    std::vector<std::string> lines;
    LogLines() {
        vq::log::set_test_sink([this](const std::string& l) {
            std::lock_guard g(mu);
            lines.push_back(l);
        });
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "vq-listener-log-XXXXXX").string();
        static const std::filesystem::path dir = ::mkdtemp(tmpl.data());
        vq::log::init_in(dir);
        // The directory goes with the process, once the writer has ended (not with a
        // child forked from it).
        static const pid_t owner = ::getpid();
        std::atexit([] {
            if (::getpid() != owner) return;
            vq::log::shutdown();
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
    }
    // Lines (from the `from`th on) that contain `text`.
    std::vector<std::string> with(const std::string& text, size_t from = 0) {
        std::lock_guard g(mu);
        std::vector<std::string> out;
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos) out.push_back(lines[i]);
        return out;
    }
    // Waits until everything logged so far has arrived; returns the number of lines.
    size_t settle() {
        static int n = 0;
        std::string marker = "test marker " + std::to_string(++n);
        vq::log::log(marker);
        EXPECT_TRUE(vq::test::wait_until([&] { return !with(marker).empty(); }));
        std::lock_guard g(mu);
        return lines.size();
    }
};

LogLines& log_lines() {
    static LogLines* l = new LogLines();  // the log writer outlives every test
    return *l;
}

constexpr const char* kStatus = R"({"cmd":"get_status"})";

}  // namespace

// With no descriptor left the caller's connection stays queued: the listener pauses
// after each failed accept (one line each) instead of spinning, and answers the caller
// once descriptors are free again.
TEST(ListenerLimits, WithNoDescriptorLeftFailedAcceptsArePacedAndTheCallerIsServedAfter) {
    if (!vq::test::NoDescriptorsLeft::possible())
        GTEST_SKIP() << "a sanitizer's runtime needs descriptors";
    auto& log = log_lines();
    Listener l({});
    const std::string failed = "accept error: " + vq::error_from_errno(EMFILE).text;
    size_t from = log.settle();
    // The caller's socket is made first; it connects once nothing is left.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(17900);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto used_up = std::make_unique<vq::test::NoDescriptorsLeft>();
    ASSERT_TRUE(used_up->ok());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::send(fd, kStatus, std::strlen(kStatus), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    ASSERT_TRUE(vq::test::wait_until([&] { return log.with(failed, from).size() >= 2; }));

    // A listener that waited on the readable socket alone would fail thousands of times
    // here; one that pauses fails once per pause (fewer when the machine is busy).
    const size_t before = log.with(failed, from).size();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto pauses = (std::chrono::steady_clock::now() - t0) / std::chrono::milliseconds(100);
    used_up.reset();
    log.settle();
    // (a line or two of before may still have been on its way to the log)
    EXPECT_LE(log.with(failed, from).size() - before, size_t(pauses) + 4);

    EXPECT_NE(read_to_end(fd).find("service_version"), std::string::npos);
    ::close(fd);
}

TEST(ListenerLimits, OversizedRequestIsRefusedWithAClearError) {
    Listener l(
        {.max_request_bytes = 1024, .read_time = std::chrono::seconds(30), .clock = nullptr});
    int fd = connect_to(17900);
    std::string big = R"({"cmd":"log","line":")" + std::string(4096, 'x') + R"("})";
    ::send(fd, big.data(), big.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_to_end(fd), R"j({"ok":false,"error":"request too large (limit 1024 bytes)"})j");
    ::close(fd);
}

TEST(ListenerLimits, RequestThatNeverEndsIsAnsweredAfterTheTimeLimit) {
    Listener l({.read_time = std::chrono::milliseconds(300), .clock = nullptr});
    int fd = connect_to(17900);
    std::string part = R"({"cmd":"get_status"})";
    ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);  // never shuts down its side
    EXPECT_EQ(read_to_end(fd), R"({"ok":false,"error":"request not complete within 300 ms"})");
    ::close(fd);
}

TEST(ListenerLimits, CappedConnectionsStillServeEveryone) {
    Listener l(
        {.read_time = std::chrono::seconds(30), .max_connections_per_uid = 2, .clock = nullptr});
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

// Idle connections of another user never hold up root: a refused uid is answered and
// closed at accept, and an allowed one fills only its own slots.
TEST(ListenerLimits, IdleConnectionsOfAnotherUidNeverStallRoot) {
    struct Case {
        const char* what;
        ipc::AccessPolicy policy;
        bool refused;
    };
    for (const Case& c : {Case{"refused uid", {}, true}, Case{"allowed uid", {{65534}}, false}}) {
        SCOPED_TRACE(c.what);
        // Slow callers are kept a minute: anything that waited on them would show.
        Listener l(
            {.read_time = std::chrono::seconds(60), .max_connections_per_uid = 4, .clock = nullptr},
            c.policy);
        Nobody nobody([&] { return open_idle(300, c.refused); });
        // Every refused connection was answered and closed while the rest are held open.
        EXPECT_EQ(nobody.result(), 300);
        auto t0 = std::chrono::steady_clock::now();
        std::string reply = ask(17900, kStatus);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        std::printf("# %s: root get_status answered in %lld ms with 300 idle connections open\n",
                    c.what, static_cast<long long>(ms));
        EXPECT_NE(reply.find(R"("service_version":28)"), std::string::npos) << reply;
        EXPECT_LT(ms, 20000);
        nobody.release();
    }
}

// A refused caller whose request comes only after the refusal went out (a slow client,
// a loaded machine) still reads the answer to its end: the connection is closed once that
// request is read, not reset by a close with the request unread. Each caller here reads
// the answer before it sends anything, then sends, shuts down its side and waits for the
// connection to end; it counts when every step went through and no reset came.
TEST(ListenerLimits, ARefusedCallerThatSendsLateStillGetsACleanAnswer) {
    Listener l({.clock = nullptr});
    Nobody late([] {
        int clean = 0;
        for (int i = 0; i < 10; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(17900);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            timeval tv{30, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(fd);
                continue;
            }
            char buf[256];
            size_t got = 0;
            ssize_t r;
            while (got < sizeof buf - 1 && (r = ::recv(fd, buf + got, sizeof buf - 1 - got, 0)) > 0)
                got += size_t(r);
            buf[got] = 0;
            const char req[] = R"({"cmd":"get_status"})";
            bool ok =
                r == 0 && std::strcmp(buf, R"({"ok":false,"error":"caller not allowed"})") == 0;
            ok = ok && ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == ssize_t(sizeof req - 1);
            ok = ok && ::shutdown(fd, SHUT_WR) == 0;
            // Closed on both sides, one way or the other, within the limit.
            tcp_info info{};
            for (int wait = 0; ok && wait < 3000; ++wait) {
                socklen_t len = sizeof info;
                if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) break;
                if (info.tcpi_state == TCP_CLOSE) break;
                ::poll(nullptr, 0, 10);
            }
            int err = -1;
            socklen_t elen = sizeof err;
            ok = ok && info.tcpi_state == TCP_CLOSE &&
                 ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
            clean += ok;
            ::close(fd);
        }
        return clean;
    });
    EXPECT_EQ(late.result(), 10);
}

// A refused caller that connects in a loop gets one log line per 30 s, which then says
// how many were turned away meanwhile.
TEST(ListenerLimits, RefusalLinesAreBoundedPerUid) {
    auto& log = log_lines();
    auto clock = std::make_shared<vq::FakeClock>();
    Listener l({.clock = clock});
    const std::string refused = "ipc: refused caller uid 65534";
    size_t from = log.settle();
    {
        Nobody loop([] {
            int n = 0;
            for (int i = 0; i < 500; ++i) {
                int fd = open_idle(1, true);
                n += fd;
            }
            return n;
        });
        EXPECT_EQ(loop.result(), 500);
    }
    log.settle();
    EXPECT_EQ(log.with(refused, from).size(), 1u);

    clock->advance(ipc::kRefusalLogPeriod + std::chrono::seconds(1));
    {
        Nobody once([] { return open_idle(1, true); });
        EXPECT_EQ(once.result(), 1);
    }
    log.settle();
    EXPECT_EQ(log.with(refused, from).size(), 2u);
    EXPECT_EQ(log.with("(499 more refused since the last line)", from).size(), 1u);
    // Root is served all along.
    EXPECT_NE(ask(17900, kStatus).find("service_version"), std::string::npos);
}
