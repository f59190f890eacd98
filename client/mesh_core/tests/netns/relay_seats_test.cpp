// The TCP 443 relay's unproven seats under a flood from the device's own network. In this
// test's namespace the whole of 10.77.0.0/24 is local: the relay server listens there,
// keyless holders dial it from addresses of that /24 and dial again at once whenever the
// server closes one of their connections, and the device, our real relay client with its
// key, dials from 10.77.0.1 meanwhile. The time it takes to get its session is printed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"
#include "vq/mesh/keys.h"
#include "wireguard/relay/registration.h"
#include "wireguard/relay/relay_frame.h"
#include "wireguard/relay/relay_tcp443.h"
#include "wireguard/relay/relay_tls.h"
#include "wireguard/relay/relay_tls_server.h"
#include "wireguard/udp_socket.h"

namespace vq::wg {
namespace {

using namespace std::chrono_literals;
using vq::net::SockAddr;

constexpr const char* kDevice = "10.77.0.1";

Key32 new_key() {
    Key32 k;
    randombytes_buf(k.data(), k.size());
    return k;
}

int dial(const std::string& from, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto src = *SockAddr::parse(from + ":0");
    auto dst = *SockAddr::parse(std::string(kDevice) + ":" + std::to_string(port));
    if (fd < 0 || ::bind(fd, src.sa(), src.len()) != 0 || ::connect(fd, dst.sa(), dst.len()) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Keyless holders: each keeps one connection open from its address and dials again as
// soon as the server closes it. Talking ones send a byte (a TLS record's first) at once,
// as a client would its hello, and nothing more.
class Holders {
  public:
    Holders(std::vector<std::string> sources, uint16_t port, bool talk) : port_(port), talk_(talk) {
        for (auto& s : sources) held_.push_back({std::move(s), -1});
        thread_ = std::thread([this] { run(); });
    }
    ~Holders() {
        stop_ = true;
        thread_.join();
        for (auto& h : held_)
            if (h.fd >= 0) ::close(h.fd);
    }
    uint64_t dials() const { return dials_.load(); }

  private:
    struct Held {
        std::string from;
        int fd;
    };
    void run() {
        std::vector<pollfd> fds(held_.size());
        while (!stop_) {
            for (size_t i = 0; i < held_.size(); ++i) {
                if (held_[i].fd < 0 && (held_[i].fd = dial(held_[i].from, port_)) >= 0) {
                    ++dials_;
                    if (talk_) (void)::send(held_[i].fd, "\x16", 1, MSG_NOSIGNAL);
                }
                fds[i] = {held_[i].fd, POLLIN | POLLRDHUP, 0};
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (size_t i = 0; i < held_.size(); ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char c;
                ssize_t n = ::recv(fds[i].fd, &c, 1, MSG_DONTWAIT);
                if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
                ::close(held_[i].fd);
                held_[i].fd = -1;
            }
        }
    }

    uint16_t port_;
    bool talk_;
    std::vector<Held> held_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> dials_{0};
    std::thread thread_;
};

class RelaySeats : public ::testing::Test {
  protected:
    void SetUp() override {
        if (sodium_init() < 0) std::abort();
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 4096));
        ::setrlimit(RLIMIT_NOFILE, &lim);
        ASSERT_EQ(std::system("ip route add local 10.77.0.0/24 dev lo"), 0);

        device_priv_ = new_key();
        device_ = public_key_from_private(device_priv_);
        table_->set_static_key(new_key(), vq::SystemClock::shared()->now());
        RelayAllowlist list;
        list.own = {device_};
        table_->set_allowlist(list);
        auto cert = generate_relay_cert();
        ASSERT_TRUE(cert);
        RelayTlsShared sh;
        sh.table_mu = mu_;
        sh.table = table_;
        sh.socket = *UdpSocket::bind_v4(0);
        sh.log = [](const std::string&) {};
        sh.clock = vq::SystemClock::shared();
        auto s = RelayTlsServer::start(*SockAddr::parse("0.0.0.0:0"), std::move(*cert), sh);
        ASSERT_TRUE(s) << s.error().text;
        server_ = *s;
    }
    void TearDown() override {
        if (server_) {
            EXPECT_TRUE(vq::test::wait_until([&] { return server_->active_connections() == 0; }));
            server_.reset();
        }
    }

    bool in_table() {
        vq::MutexLock g(*mu_);
        return table_->entry(device_) != nullptr;
    }

    // The device's relay link, as the data plane makes it: the registration, and the
    // challenge answered with its key.
    std::shared_ptr<Tcp443Relay> device_link(std::shared_ptr<std::atomic<bool>> ended) {
        auto reg = relay::registration_frame(relay::Key(device_));
        auto prover = std::make_shared<relay::RegistrationProver>(device_priv_);
        Tcp443Env env;
        env.on_exit = [ended] { *ended = true; };
        auto link = Tcp443Relay::connect(
            kDevice, server_->local_addr().port(), "/vq-relay", server_->pin(),
            std::vector<uint8_t>(reg.begin(), reg.end()), [](const std::string&) {},
            [prover](std::span<const uint8_t> frame, const RelayReplyFn& reply) {
                if (relay::is_challenge(frame))
                    if (auto proof = prover->answer(frame)) reply(*proof);
            },
            env);
        return link ? *link : nullptr;
    }

    std::shared_ptr<vq::Mutex> mu_ = std::make_shared<vq::Mutex>();
    std::shared_ptr<RelayForwarding> table_ = std::make_shared<RelayForwarding>();
    Key32 device_priv_{}, device_{};
    std::shared_ptr<RelayTlsServer> server_;
};

// Holders that fill the unproven seats of the device's network, or of its very address,
// and keep them filled, idle or talking, delay the device's session by no more than its
// own dial.
TEST_F(RelaySeats, AFloodFromTheDevicesOwnNetworkOrAddressDoesNotKeepItOut) {
    const RelayAdmissionLimits limits;
    std::vector<std::string> network, address;
    for (int i = 2; i < 2 + 21; ++i) network.push_back("10.77.0." + std::to_string(i));
    for (uint32_t i = 0; i < limits.per_source; ++i) address.push_back(kDevice);
    struct Case {
        const char* what;
        std::vector<std::string> holders;
        bool talk;
        uint32_t seats;  // what they hold before the device dials
    } cases[] = {
        {"no flood", {}, false, 0},
        {"21 idle holders in its /24", network, false, limits.per_network},
        {"8 idle holders on its own address", address, false, limits.per_source},
        {"21 talking holders in its /24", network, true, limits.per_network},
        {"8 talking holders on its own address", address, true, limits.per_source},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            Holders holders(c.holders, server_->local_addr().port(), c.talk);
            ASSERT_TRUE(
                vq::test::wait_until([&] { return server_->active_connections() >= c.seats; }));
            // More holders than seats churn on their own: the device comes once each
            // holder has been closed and has dialled again, on average.
            if (c.holders.size() > c.seats) {
                ASSERT_TRUE(vq::test::wait_until(
                    [&] { return holders.dials() >= 2 * c.holders.size(); }, 60s));
            }
            const uint64_t dials_before = holders.dials();
            const auto dialled = std::chrono::steady_clock::now();
            auto ended = std::make_shared<std::atomic<bool>>(false);
            auto link = device_link(ended);
            ASSERT_TRUE(link);
            // Far longer than the client's back-off after a refused dial or two.
            bool in = vq::test::wait_until([&] { return in_table(); }, 120s, 1ms);
            const auto took = std::chrono::steady_clock::now() - dialled;
            std::printf("[ figures ] %s: session after %lld ms, %llu holder dials meanwhile\n",
                        c.what,
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                        static_cast<unsigned long long>(holders.dials() - dials_before));
            EXPECT_TRUE(in) << "no session while the holders ran";
            link.reset();
            EXPECT_TRUE(vq::test::wait_until([&] { return ended->load() && !in_table(); }));
        }
        // The next case starts with every seat free.
        EXPECT_TRUE(vq::test::wait_until([&] { return server_->active_connections() == 0; }));
    }
}

}  // namespace
}  // namespace vq::wg
