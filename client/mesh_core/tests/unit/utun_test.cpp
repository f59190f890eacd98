// The adapter's framing and configuration without a kernel device: the descriptor is
// one end of a SOCK_SEQPACKET pair (a packet per call, as on a TUN descriptor) and the
// tools are recorded instead of run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "vq/common/hex.h"
#include "vq/common/overlay.h"
#include "vq/mesh/utun.h"
#include "vq/schema/peer_records.h"

using namespace vq;
using namespace vq::wg::platform;
using namespace std::chrono_literals;

namespace {

uint32_t ip4(const char* text) {
    return *parse_ipv4(text);
}

struct Pair {
    std::shared_ptr<RecordingToolRunner> runner = std::make_shared<RecordingToolRunner>();
    std::shared_ptr<UtunTunnel> tun;
    int peer = -1;

    Pair() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        tun = *UtunTunnel::adopt(sv[0], "utun7", runner);
        peer = sv[1];
    }
    ~Pair() { ::close(peer); }

    std::vector<uint8_t> recv_peer() {
        std::vector<uint8_t> b(4096);
        ssize_t n = ::recv(peer, b.data(), b.size(), MSG_DONTWAIT);
        b.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return b;
    }
    void send_peer(std::vector<uint8_t> b) {
        ASSERT_EQ(::send(peer, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    }
};

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(UtunFraming, WriteUsesTheHeaderOfTheVersionNibble) {
    Pair p;
    std::vector<uint8_t> v4pkt = {0x45, 0, 0, 20, 1, 2, 3, 4};
    std::vector<uint8_t> v6pkt = {0x60, 0, 0, 0, 9, 9};
    ASSERT_TRUE(p.tun->write_packet(v4pkt));
    EXPECT_EQ(p.recv_peer(), cat({0, 0, 0x08, 0x00}, v4pkt));
    ASSERT_TRUE(p.tun->write_packet(v6pkt));
    EXPECT_EQ(p.recv_peer(), cat({0, 0, 0x86, 0xDD}, v6pkt));

    // Empty: success and nothing on the wire.
    ASSERT_TRUE(p.tun->write_packet({}));
    EXPECT_TRUE(p.recv_peer().empty());

    for (uint8_t first : {0x50, 0x00, 0xF0}) {
        std::vector<uint8_t> bad = {first, 1, 2};
        auto r = p.tun->write_packet(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text,
                  "utun write: unknown IP version nibble " + std::to_string(first >> 4));
        EXPECT_TRUE(p.recv_peer().empty());
    }
}

TEST(UtunFraming, WriteErrorCarriesTheSystemText) {
    Pair p;
    ::close(p.peer);
    p.peer = ::dup(STDIN_FILENO);  // keep the destructor's close harmless
    std::vector<uint8_t> pkt = {0x45, 0};
    auto r = p.tun->write_packet(pkt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("utun writev: ")) << r.error().text;
    EXPECT_NE(r.error().text.find("(os error "), std::string::npos);
}

TEST(UtunFraming, ReadStripsTheHeaderAndDropsRunts) {
    Pair p;
    // Nothing waiting.
    auto none = p.tun->try_read_packet();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    for (std::vector<uint8_t> runt : {std::vector<uint8_t>{0, 0, 8, 0}, std::vector<uint8_t>{1}}) {
        p.send_peer(runt);
        auto r = p.tun->try_read_packet();
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r) << runt.size();
    }
    // The header is not examined: whatever the four bytes say, the rest is the packet.
    p.send_peer({9, 9, 9, 9, 0x45});
    auto one = p.tun->try_read_packet();
    ASSERT_TRUE(one && *one);
    EXPECT_EQ(**one, std::vector<uint8_t>{0x45});

    // Reads are limited to 2048 bytes with the header.
    std::vector<uint8_t> big(3000, 0x60);
    p.send_peer(big);
    auto cut = p.tun->try_read_packet();
    ASSERT_TRUE(cut && *cut);
    EXPECT_EQ((*cut)->size(), 2044u);

    // The allocation-free read behaves the same.
    uint8_t buf[1500];
    auto n0 = p.tun->try_read_packet_into(buf);
    ASSERT_TRUE(n0);
    EXPECT_EQ(*n0, 0u);
    p.send_peer({0, 0, 0x86, 0xDD, 0x60, 1, 2});
    auto n = p.tun->try_read_packet_into(buf);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 3u);
    EXPECT_EQ(buf[0], 0x60);
    EXPECT_EQ(buf[2], 2);
    p.send_peer({0, 0, 8, 0});
    EXPECT_EQ(*p.tun->try_read_packet_into(buf), 0u);
}

TEST(UtunFraming, WaitEndsOnDataOnWakeOrAtTheLimit) {
    Pair p;
    EXPECT_EQ(p.tun->wait_readable(20ms), WaitOutcome::TimedOut);
    p.send_peer({0, 0, 8, 0, 0x45});
    EXPECT_EQ(p.tun->wait_readable(5s), WaitOutcome::Readable);
    (void)p.tun->try_read_packet();

    // A wake-up before the wait is kept, and used up by it.
    p.tun->wake();
    EXPECT_EQ(p.tun->wait_readable(5s), WaitOutcome::Woken);
    EXPECT_EQ(p.tun->wait_readable(20ms), WaitOutcome::TimedOut);

    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        p.tun->wake();
    });
    EXPECT_EQ(p.tun->wait_readable(std::chrono::milliseconds(60'000)), WaitOutcome::Woken);
    waker.join();
}

TEST(UtunConfig, Ipv4AddressMtuAndRoute) {
    Pair p;
    ASSERT_TRUE(p.tun->set_ipv4_address(ip4("100.64.1.44"), ip4("255.255.255.255")));
    EXPECT_EQ(p.runner->lines(), (std::vector<std::string>{
                                     "ip -4 addr replace 100.64.1.44/32 dev utun7",
                                     "ip link set dev utun7 mtu 1280 up",
                                     "ip -4 route replace 100.64.1.44/32 dev utun7",
                                 }));
    p.runner->clear();

    // Another address replaces the first; its network route goes with it.
    ASSERT_TRUE(p.tun->set_ipv4_address(ip4("10.1.2.3"), ip4("255.255.0.0")));
    EXPECT_EQ(p.runner->lines(), (std::vector<std::string>{
                                     "ip -4 addr replace 10.1.2.3/16 dev utun7",
                                     "ip link set dev utun7 mtu 1280 up",
                                     "ip -4 addr del 100.64.1.44/32 dev utun7",
                                     "ip -4 route del 100.64.1.44/32 dev utun7",
                                     "ip -4 route replace 10.1.0.0/16 dev utun7",
                                 }));
    p.runner->clear();

    // The same address again changes nothing else.
    ASSERT_TRUE(p.tun->set_ipv4_address(ip4("10.1.2.3"), ip4("255.255.0.0")));
    EXPECT_EQ(p.runner->lines().size(), 3u);
}

TEST(UtunConfig, Ipv4FailuresNameTheStep) {
    struct Case {
        std::string failing;  // first argument words of the failing command
        std::string want;
        size_t commands_run;
    } cases[] = {
        {"-4 addr", "linux_tun: ip failed: RTNETLINK answers: Operation not permitted", 1},
        {"link set",
         "linux_tun: ip failed: ip link set dev utun7 mtu 1280 up: RTNETLINK answers: Operation "
         "not permitted",
         2},
        {"-4 route",
         "linux_tun: ip failed: ip route replace 100.64.1.0/24 dev utun7: RTNETLINK answers: "
         "Operation not permitted",
         3},
    };
    for (const auto& c : cases) {
        Pair p;
        p.runner->set_handler([&](const Command& cmd) -> Result<ProcessResult> {
            if ((cmd.args[0] + " " + cmd.args[1]) == c.failing)
                return ProcessResult::failed(2, "RTNETLINK answers: Operation not permitted\n");
            return ProcessResult::ok();
        });
        auto r = p.tun->set_ipv4_address(ip4("100.64.1.44"), ip4("255.255.255.0"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.want);
        EXPECT_EQ(p.runner->lines().size(), c.commands_run) << c.failing;
    }

    Pair p;
    p.runner->set_handler(
        [](const Command& cmd) -> Result<ProcessResult> { return fail("spawn ip: gone"); });
    EXPECT_EQ(p.tun->set_ipv4_address(1, ~0u).error().text, "linux_tun: io: spawn ip: gone");
}

TEST(UtunConfig, Ipv6AndSecondaryAddresses) {
    Pair p;
    ASSERT_TRUE(p.tun->set_ipv6_address(overlay_ipv6(300), 128));
    ASSERT_TRUE(p.tun->add_secondary_ipv4(ip4("192.168.7.9")));
    p.tun->remove_secondary_ipv4(ip4("192.168.7.9"));
    EXPECT_EQ(p.runner->lines(), (std::vector<std::string>{
                                     "ip -6 addr replace fd2f:9c0a:71e4::12c/128 dev utun7",
                                     "ip -4 addr replace 192.168.7.9/32 dev utun7",
                                     "ip -4 route replace 192.168.7.9/32 dev utun7",
                                     "ip -4 addr del 192.168.7.9/32 dev utun7",
                                     "ip -4 route del 192.168.7.9/32 dev utun7",
                                 }));

    // A failing address skips the route; failing routes and removals are ignored.
    p.runner->clear();
    p.runner->set_handler([](const Command& cmd) -> Result<ProcessResult> {
        if (cmd.args[1] == "addr" && cmd.args[2] == "replace")
            return ProcessResult::failed(2, "Error: invalid\n");
        return ProcessResult::failed(2, "Error: no such route\n");
    });
    EXPECT_EQ(p.tun->add_secondary_ipv4(ip4("192.168.7.9")).error().text,
              "linux_tun: ip failed: Error: invalid");
    EXPECT_EQ(p.runner->lines().size(), 1u);
    EXPECT_EQ(p.tun->set_ipv6_address(overlay_ipv6(1), 128).error().text,
              "linux_tun: ip failed: Error: invalid");
    p.tun->remove_secondary_ipv4(ip4("192.168.7.9"));
    EXPECT_EQ(p.runner->lines().size(), 4u);

    p.runner->set_handler([](const Command& cmd) -> Result<ProcessResult> {
        if (cmd.args[1] == "route") return fail("spawn ip: gone");
        return ProcessResult::ok();
    });
    EXPECT_TRUE(p.tun->add_secondary_ipv4(ip4("192.168.7.10")));
}
