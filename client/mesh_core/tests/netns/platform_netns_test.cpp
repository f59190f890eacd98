// The adapter and the router against the real kernel. The whole test process runs in a
// private network namespace; the router test adds a second one as the gateway.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "testutil.h"
#include "vq/common/files.h"
#include "vq/common/overlay.h"
#include "vq/common/process.h"
#include "vq/mesh/utun.h"
#include "wireguard/platform/linux_router.h"

using namespace vq;
using namespace vq::wg::platform;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

uint32_t v4(const char* text) {
    return *parse_ipv4(text);
}
in6_addr v6(const char* text) {
    in6_addr a{};
    inet_pton(AF_INET6, text, &a);
    return a;
}

std::string sh_out(std::vector<std::string> argv) {
    std::string prog = argv.front();
    argv.erase(argv.begin());
    auto r = run_ok(*SystemToolRunner::shared(), Command(prog, argv));
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : std::string{};
}

json ip_json(std::vector<std::string> args) {
    args.insert(args.begin(), "-j");
    args.insert(args.begin(), "ip");
    auto j = json::parse(sh_out(args), nullptr, false);
    return j.is_discarded() ? json::array() : j;
}

uint16_t csum(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
    if (n & 1) sum += p[n - 1] << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

constexpr uint16_t kEchoId = 0x5143;

std::vector<uint8_t> icmp4_echo(uint32_t src, uint32_t dst, uint16_t seq) {
    std::vector<uint8_t> p(20 + 8 + 16, 0);
    p[0] = 0x45;
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = 1;  // ICMP
    uint32_t s = htonl(src), d = htonl(dst);
    std::memcpy(&p[12], &s, 4);
    std::memcpy(&p[16], &d, 4);
    uint16_t h = csum(p.data(), 20);
    p[10] = h >> 8, p[11] = h & 0xFF;
    uint8_t* icmp = &p[20];
    icmp[0] = 8;  // echo request
    icmp[4] = kEchoId >> 8, icmp[5] = kEchoId & 0xFF;
    icmp[6] = seq >> 8, icmp[7] = seq & 0xFF;
    for (int i = 0; i < 16; ++i) icmp[8 + i] = static_cast<uint8_t>(i);
    uint16_t c = csum(icmp, 24);
    icmp[2] = c >> 8, icmp[3] = c & 0xFF;
    return p;
}

std::vector<uint8_t> icmp6_echo(const in6_addr& src, const in6_addr& dst, uint16_t seq) {
    std::vector<uint8_t> p(40 + 8 + 16, 0);
    p[0] = 0x60;
    p[5] = 24;  // payload length
    p[6] = 58;  // ICMPv6
    p[7] = 64;
    std::memcpy(&p[8], src.s6_addr, 16);
    std::memcpy(&p[24], dst.s6_addr, 16);
    uint8_t* icmp = &p[40];
    icmp[0] = 128;  // echo request
    icmp[4] = kEchoId >> 8, icmp[5] = kEchoId & 0xFF;
    icmp[6] = seq >> 8, icmp[7] = seq & 0xFF;
    for (int i = 0; i < 16; ++i) icmp[8 + i] = static_cast<uint8_t>(i);
    // Pseudo-header: addresses, upper-layer length, next header.
    uint32_t sum = 0;
    for (int i = 8; i < 40; i += 2) sum += (p[i] << 8) | p[i + 1];
    sum += 24 + 58;
    uint16_t c = csum(icmp, 24, sum);
    icmp[2] = c >> 8, icmp[3] = c & 0xFF;
    return p;
}

// Reads until an echo reply with our id and `seq` arrives (other packets, such as the
// kernel's own IPv6 chatter on a fresh link, are skipped).
std::optional<std::vector<uint8_t>> read_echo_reply(UtunTunnel& tun, bool v6, uint16_t seq,
                                                    bool into_buffer) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (tun.wait_readable(500ms) != WaitOutcome::Readable) continue;
        std::vector<uint8_t> pkt;
        if (into_buffer) {
            std::array<uint8_t, 2000> buf;
            auto n = tun.try_read_packet_into(buf);
            if (!n || *n == 0) continue;
            pkt.assign(buf.begin(), buf.begin() + *n);
        } else {
            auto r = tun.try_read_packet();
            if (!r || !*r) continue;
            pkt = std::move(**r);
        }
        size_t off = v6 ? 40 : 20;
        if (pkt.size() < off + 8 || (pkt[0] >> 4) != (v6 ? 6 : 4)) continue;
        if (v6 ? pkt[6] != 58 : pkt[9] != 1) continue;
        const uint8_t* icmp = &pkt[off];
        bool reply = v6 ? icmp[0] == 129 : icmp[0] == 0;
        if (reply && ((icmp[4] << 8) | icmp[5]) == kEchoId && ((icmp[6] << 8) | icmp[7]) == seq)
            return pkt;
    }
    return std::nullopt;
}

std::shared_ptr<UtunTunnel> overlay_adapter(uint32_t vid) {
    auto tun = UtunTunnel::create();
    EXPECT_TRUE(tun) << tun.error().text;
    if (!tun) return nullptr;
    auto a = (*tun)->set_ipv4_address(overlay_ipv4_or_derive("", vid), 0xFFFFFFFF);
    EXPECT_TRUE(a) << a.error().text;
    auto b = (*tun)->set_ipv6_address(overlay_ipv6(vid), 128);
    EXPECT_TRUE(b) << b.error().text;
    return *tun;
}

bool link_exists(const std::string& name) {
    return SystemToolRunner().run(Command("ip", {"link", "show", "dev", name}))->success();
}

}  // namespace

TEST(TunNetns, KernelNamedAdaptersWithOverlayAddresses) {
    auto a = overlay_adapter(300);
    auto b = UtunTunnel::create();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->name().starts_with("utun")) << a->name();
    EXPECT_TRUE((*b)->name().starts_with("utun")) << (*b)->name();
    EXPECT_NE(a->name(), (*b)->name());

    auto links = ip_json({"addr", "show", "dev", a->name()});
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0]["mtu"], 1280);
    std::vector<std::string> addrs;
    for (const auto& ai : links[0]["addr_info"])
        addrs.push_back(ai["local"].get<std::string>() + "/" +
                        std::to_string(ai["prefixlen"].get<int>()));
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), "100.64.1.44/32"), addrs.end());
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), "fd2f:9c0a:71e4::12c/128"), addrs.end());

    // Secondary addresses come and go.
    ASSERT_TRUE(a->add_secondary_ipv4(v4("192.168.77.5")));
    EXPECT_NE(sh_out({"ip", "-4", "addr", "show", "dev", a->name()}).find("192.168.77.5/32"),
              std::string::npos);
    a->remove_secondary_ipv4(v4("192.168.77.5"));
    EXPECT_EQ(sh_out({"ip", "-4", "addr", "show", "dev", a->name()}).find("192.168.77.5"),
              std::string::npos);

    // The adapter lives as long as its last holder.
    std::string name = (*b)->name();
    auto second_holder = *b;
    b->reset();
    EXPECT_TRUE(link_exists(name));
    second_holder.reset();
    EXPECT_FALSE(link_exists(name));
}

TEST(TunNetns, AskedUnitAndItsErrors) {
    auto seven = UtunTunnel::create(7);
    ASSERT_TRUE(seven) << seven.error().text;
    EXPECT_EQ((*seven)->name(), "utun7");
    auto again = UtunTunnel::create(7);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text,
              "linux_tun: ioctl(TUNSETIFF): Device or resource busy (os error 16)");
}

TEST(TunNetns, EchoThroughTheAdapterBothFamilies) {
    auto tun = overlay_adapter(300);
    ASSERT_TRUE(tun);
    // A second overlay address behind the adapter: the kernel answers it through us.
    LinuxVpnRouter router(tun->name(), SystemToolRunner::shared(),
                          std::make_shared<ResolvConfDns>("/nonexistent/resolv.conf"));
    ASSERT_TRUE(router.add_peer_route(v4("100.64.1.45"), v4("100.64.1.44")));
    ASSERT_TRUE(router.add_peer_route_v6(v6("fd2f:9c0a:71e4::12d"), overlay_ipv6(300)));

    for (bool into_buffer : {false, true}) {
        uint16_t seq = into_buffer ? 2 : 1;
        ASSERT_TRUE(tun->write_packet(icmp4_echo(v4("100.64.1.45"), v4("100.64.1.44"), seq)));
        auto reply = read_echo_reply(*tun, false, seq, into_buffer);
        ASSERT_TRUE(reply) << "no IPv4 echo reply";
        uint32_t dst;
        std::memcpy(&dst, &(*reply)[16], 4);
        EXPECT_EQ(ntohl(dst), v4("100.64.1.45"));
    }

    ASSERT_TRUE(tun->write_packet(icmp6_echo(v6("fd2f:9c0a:71e4::12d"), overlay_ipv6(300), 3)));
    auto reply6 = read_echo_reply(*tun, true, 3, false);
    ASSERT_TRUE(reply6) << "no IPv6 echo reply";
    EXPECT_EQ(std::memcmp(&(*reply6)[24], v6("fd2f:9c0a:71e4::12d").s6_addr, 16), 0);

    std::vector<uint8_t> bad = {0x50, 0, 0, 0};
    EXPECT_EQ(tun->write_packet(bad).error().text, "utun write: unknown IP version nibble 5");
}

// A gateway namespace behind a veth: 10.77.0.1 there, 10.77.0.2 here, and an "exit
// endpoint" 10.88.0.1 on the gateway's loopback.
class RouterNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        gw_ = "vqgw" + std::to_string(::getpid());
        run({"ip", "netns", "add", gw_});
        created_ = true;
        run({"ip", "link", "add", "vqv0", "type", "veth", "peer", "name", "vqv1", "netns", gw_});
        run({"ip", "addr", "add", "10.77.0.2/24", "dev", "vqv0"});
        run({"ip", "link", "set", "vqv0", "up"});
        run({"ip", "route", "add", "default", "via", "10.77.0.1"});
        run({"ip", "-n", gw_, "link", "set", "lo", "up"});
        run({"ip", "-n", gw_, "addr", "add", "10.77.0.1/24", "dev", "vqv1"});
        run({"ip", "-n", gw_, "addr", "add", "10.88.0.1/32", "dev", "lo"});
        run({"ip", "-n", gw_, "link", "set", "vqv1", "up"});
        tun_ = overlay_adapter(300);
        ASSERT_TRUE(tun_);
        resolv_ = dir_ / "resolv.conf";
        ASSERT_TRUE(write_file_atomic(resolv_, original_resolv_, 0644));
        router_ = std::make_unique<LinuxVpnRouter>(tun_->name(), SystemToolRunner::shared(),
                                                   std::make_shared<ResolvConfDns>(resolv_));
    }
    void TearDown() override {
        router_.reset();
        tun_.reset();
        if (created_) (void)SystemToolRunner().run(Command("ip", {"netns", "del", gw_}));
    }
    void run(std::vector<std::string> argv) { (void)sh_out(std::move(argv)); }

    std::string route_dev(const char* dst) {
        auto j = ip_json({"-4", "route", "get", dst});
        return j.empty() ? "" : j[0].value("dev", "");
    }
    std::vector<std::string> routes(const char* family) {
        std::vector<std::string> out;
        for (const auto& r : ip_json({family, "route", "show"}))
            out.push_back(r.value("dst", "") + " " + r.value("dev", "") + " " +
                          r.value("gateway", ""));
        return out;
    }
    bool has_route(const char* family, const std::string& line) {
        auto rs = routes(family);
        return std::find(rs.begin(), rs.end(), line) != rs.end();
    }

    std::string gw_;
    bool created_ = false;
    test::TempDir dir_;
    std::filesystem::path resolv_;
    std::string original_resolv_ = "search corp.example\nnameserver 10.77.0.1\n";
    std::shared_ptr<UtunTunnel> tun_;
    std::unique_ptr<LinuxVpnRouter> router_;
};

TEST_F(RouterNetns, VpnConsumeRoutesAroundTheExitAndBack) {
    ASSERT_EQ(router_->default_gateway(), v4("10.77.0.1"));
    const std::string t = tun_->name();

    ASSERT_TRUE(router_->enable_vpn_consume(v4("100.64.1.44"), v4("10.88.0.1"), v4("10.77.0.1")));
    EXPECT_TRUE(has_route("-4", "0.0.0.0/1 " + t + " "));
    EXPECT_TRUE(has_route("-4", "128.0.0.0/1 " + t + " "));
    EXPECT_TRUE(has_route("-4", "10.88.0.1 vqv0 10.77.0.1"));
    EXPECT_EQ(route_dev("10.99.0.1"), t);
    EXPECT_EQ(route_dev("10.88.0.1"), "vqv0");
    // The exit's endpoint stays reachable outside the tunnel.
    EXPECT_TRUE(SystemToolRunner()
                    .run(Command("ping", {"-c", "1", "-W", "5", "-n", "10.88.0.1"}))
                    ->success());
    auto during = *read_file(resolv_);
    EXPECT_NE(during.find("nameserver 1.1.1.1\nnameserver 8.8.8.8\n"), std::string::npos);
    // The physical gateway is still what the lookup reports.
    EXPECT_EQ(router_->default_gateway(), v4("10.77.0.1"));

    ASSERT_TRUE(router_->enable_vpn_consume_v6(overlay_ipv6(300)));
    EXPECT_TRUE(has_route("-6", "::/1 " + t + " "));
    EXPECT_TRUE(has_route("-6", "8000::/1 " + t + " "));

    router_->disable_vpn_consume(v4("10.88.0.1"));
    router_->disable_vpn_consume_v6();
    for (const auto& r : routes("-4")) {
        EXPECT_FALSE(r.starts_with("0.0.0.0/1") || r.starts_with("128.0.0.0/1") ||
                     r.starts_with("10.88.0.1"))
            << r;
    }
    for (const auto& r : routes("-6"))
        EXPECT_FALSE(r.starts_with("::/1") || r.starts_with("8000::/1")) << r;
    EXPECT_EQ(route_dev("10.99.0.1"), "vqv0");
    EXPECT_EQ(*read_file(resolv_), original_resolv_);

    // Disabling again, with nothing left to remove, is silent.
    router_->disable_vpn_consume(v4("10.88.0.1"));
    router_->disable_vpn_consume_v6();
}

TEST_F(RouterNetns, HalfFailedConsumeLeavesNothingBehind) {
    // A gateway off every connected network cannot carry the exit's host route.
    auto r = router_->enable_vpn_consume(v4("100.64.1.44"), v4("10.88.0.1"), v4("10.55.0.1"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("ip failed: ")) << r.error().text;
    for (const auto& line : routes("-4")) EXPECT_FALSE(line.starts_with("0.0.0.0/1")) << line;
    EXPECT_EQ(*read_file(resolv_), original_resolv_);
}

TEST_F(RouterNetns, PeerRoutesOntoTheAdapter) {
    const std::string t = tun_->name();
    ASSERT_TRUE(router_->add_peer_route(v4("100.64.0.7"), v4("100.64.1.44")));
    ASSERT_TRUE(router_->add_peer_route(v4("100.64.0.7"), v4("100.64.1.44")));  // again: fine
    ASSERT_TRUE(router_->add_peer_route_v6(v6("fd2f:9c0a:71e4::7"), overlay_ipv6(300)));
    EXPECT_TRUE(has_route("-4", "100.64.0.7 " + t + " "));
    EXPECT_TRUE(has_route("-6", "fd2f:9c0a:71e4::7 " + t + " "));
    router_->remove_peer_route(v4("100.64.0.7"));
    router_->remove_peer_route_v6(v6("fd2f:9c0a:71e4::7"));
    EXPECT_FALSE(has_route("-4", "100.64.0.7 " + t + " "));
    EXPECT_FALSE(has_route("-6", "fd2f:9c0a:71e4::7 " + t + " "));
}

TEST_F(RouterNetns, ExitGatewayNatsOverlayTrafficAndRestoresForwarding) {
    auto forwarding = [] {
        return std::string(trim_ws(sh_out({"sysctl", "-n", "net.ipv4.ip_forward"})));
    };
    auto table_exists = [] {
        return SystemToolRunner()
            .run(Command("nft", {"list", "table", "ip", "corvane"}))
            ->success();
    };
    for (const char* before : {"0", "1"}) {
        run({"sysctl", "-w", std::string("net.ipv4.ip_forward=") + before});
        ASSERT_TRUE(router_->enable_exit_gateway());
        EXPECT_EQ(forwarding(), "1");
        ASSERT_TRUE(table_exists());
        EXPECT_NE(sh_out({"nft", "list", "table", "ip", "corvane"}).find("oifname \"vqv0\""),
                  std::string::npos);

        // A peer's packet from the overlay leaves masqueraded; the gateway, which has no
        // route back to the overlay, still answers it.
        ASSERT_TRUE(router_->add_peer_route(v4("100.64.2.2"), v4("100.64.1.44")));
        uint16_t seq = before[0] == '0' ? 10 : 11;
        ASSERT_TRUE(tun_->write_packet(icmp4_echo(v4("100.64.2.2"), v4("10.88.0.1"), seq)));
        EXPECT_TRUE(read_echo_reply(*tun_, false, seq, true)) << "no reply through the NAT";

        router_->disable_exit_gateway();
        EXPECT_FALSE(table_exists());
        EXPECT_EQ(forwarding(), before);
    }
}

// A LAN neighbour (the gateway namespace) that learnt a route to this host's overlay
// address, as one Router Advertisement with the prefix on-link gives it: with the guard,
// nothing it sends from the overlay's IPv6 range gets in; from elsewhere, and from
// 100.64.0.0/10 (a carrier-grade NAT range some LANs use), it still does.
TEST_F(RouterNetns, OverlaySourceGuardDropsTheOverlayRangeFromTheLan) {
    const std::string ula = ipv6_text(overlay_ipv6(300));
    // The neighbour's sources, and this host's LAN address in the CGNAT range.
    for (const char* a :
         {"fd2f:9c0a:71e4:ffff::2/64", "fd2f:9c0a:71e4::2/128", "2001:db8:77::2/64"})
        run({"ip", "-n", gw_, "addr", "add", a, "dev", "vqv1", "nodad"});
    run({"ip", "-n", gw_, "addr", "add", "100.64.0.1/24", "dev", "vqv1"});
    // It sends to this host's LAN interface: Linux takes a packet for any of its
    // addresses on any interface.
    const std::string mac = ip_json({"link", "show", "dev", "vqv0"})[0].value("address", "");
    run({"ip", "-n", gw_, "-6", "route", "add", ula + "/128", "dev", "vqv1"});
    run({"ip", "-n", gw_, "-6", "neigh", "replace", ula, "lladdr", mac, "dev", "vqv1", "nud",
         "permanent"});
    run({"ip", "addr", "add", "100.64.0.2/24", "dev", "vqv0"});
    run({"ip", "-6", "route", "add", "fd2f:9c0a:71e4:ffff::/64", "dev", "vqv0"});
    run({"ip", "-6", "route", "add", "fd2f:9c0a:71e4::2/128", "dev", "vqv0"});
    run({"ip", "-6", "route", "add", "2001:db8:77::/64", "dev", "vqv0"});

    // Listeners on the overlay address and on the LAN's 100.64.0.2.
    auto listener = [](int family, const char* addr) {
        int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET6) {
            auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
            s6->sin6_family = AF_INET6;
            s6->sin6_port = htons(9820);
            inet_pton(AF_INET6, addr, &s6->sin6_addr);
            len = sizeof *s6;
        } else {
            auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
            s4->sin_family = AF_INET;
            s4->sin_port = htons(9820);
            inet_pton(AF_INET, addr, &s4->sin_addr);
            len = sizeof *s4;
        }
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << addr;
        EXPECT_EQ(::listen(fd, 16), 0);
        return fd;
    };
    const int l6 = listener(AF_INET6, ula.c_str());
    const int l4 = listener(AF_INET, "100.64.0.2");
    // The neighbour dials from `src`; true when the handshake completes.
    auto reaches = [&](const std::string& src, const std::string& dst) {
        return SystemToolRunner()
            .run(Command("ip", {"netns", "exec", gw_, "python3", "-c",
                                "import socket,sys\n"
                                "socket.create_connection((sys.argv[2], 9820), timeout=2,"
                                " source_address=(sys.argv[1], 0)).close()",
                                src, dst}))
            ->success();
    };
    struct Case {
        const char* src;
        std::string dst;
        bool guarded;  // reaches with the guard on
    } cases[] = {
        {"fd2f:9c0a:71e4:ffff::2", ula, false},
        {"fd2f:9c0a:71e4::2", ula, false},
        {"2001:db8:77::2", ula, true},
        {"100.64.0.1", "100.64.0.2", true},
    };
    // Unguarded, everyone gets in (once the links' own addresses have settled).
    for (const auto& c : cases) {
        bool in = false;
        for (int i = 0; i < 20 && !in; ++i) in = reaches(c.src, c.dst);
        EXPECT_TRUE(in) << "unguarded " << c.src;
    }
    ASSERT_TRUE(router_->guard_overlay_sources());
    ASSERT_TRUE(router_->guard_overlay_sources());  // again: replaced, not doubled
    for (const auto& c : cases) EXPECT_EQ(reaches(c.src, c.dst), c.guarded) << c.src;
    router_->unguard_overlay_sources();
    EXPECT_FALSE(SystemToolRunner()
                     .run(Command("nft", {"list", "table", "ip6", "corvane_guard"}))
                     ->success());
    EXPECT_TRUE(reaches("fd2f:9c0a:71e4::2", ula));
    ::close(l6);
    ::close(l4);
}
