// The Linux router's exact tool calls, with recorded tools and a recording DNS backend,
// and the resolv.conf backend against files in a temporary directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testutil.h"
#include "vq/common/files.h"
#include "vq/common/overlay.h"
#include "wireguard/platform/linux_router.h"

using namespace vq;
using namespace vq::wg::platform;

namespace {

uint32_t v4(const char* text) {
    return *parse_ipv4(text);
}
in6_addr v6(const char* text) {
    in6_addr a{};
    inet_pton(AF_INET6, text, &a);
    return a;
}

class RecordingDns final : public DnsBackend {
  public:
    Result<void> apply(const std::vector<std::string>& servers) override {
        std::string s = "dns apply";
        for (const auto& x : servers) s += " " + x;
        log.push_back(s);
        return {};
    }
    void restore() override { log.push_back("dns restore"); }
    void flush() override { log.push_back("dns flush"); }
    std::vector<std::string> log;
};

constexpr const char* kDefaultJson =
    R"([{"dst":"default","gateway":"192.168.1.1","dev":"eth0","protocol":"dhcp","metric":100,"flags":[]}])";

struct Rig {
    std::shared_ptr<RecordingToolRunner> runner = std::make_shared<RecordingToolRunner>();
    std::shared_ptr<RecordingDns> dns = std::make_shared<RecordingDns>();
    LinuxVpnRouter router{"utun3", runner, dns};

    // Commands whose display starts with `prefix` fail with `err` (exit 2).
    void fail_on(std::string prefix, std::string err, std::string ip_json = kDefaultJson,
                 std::string forward = "0\n") {
        runner->set_handler([=](const Command& c) -> Result<ProcessResult> {
            std::string line = c.display();
            if (!prefix.empty() && line.starts_with(prefix)) return ProcessResult::failed(2, err);
            if (line == "ip -j -4 route show default") return ProcessResult::ok(ip_json);
            if (line == "sysctl -n net.ipv4.ip_forward") return ProcessResult::ok(forward);
            return ProcessResult::ok();
        });
    }
};

using Lines = std::vector<std::string>;

}  // namespace

TEST(LinuxRouter, PeerRoutes) {
    Rig rig;
    ASSERT_TRUE(rig.router.add_peer_route(v4("100.64.0.7"), v4("100.64.1.44")));
    rig.router.remove_peer_route(v4("100.64.0.7"));
    ASSERT_TRUE(rig.router.add_peer_route_v6(v6("fd2f:9c0a:71e4::7"), v6("fd2f:9c0a:71e4::12c")));
    rig.router.remove_peer_route_v6(v6("fd2f:9c0a:71e4::7"));
    EXPECT_EQ(rig.runner->lines(), (Lines{
                                       "ip -4 route replace 100.64.0.7/32 dev utun3",
                                       "ip -4 route del 100.64.0.7/32 dev utun3",
                                       "ip -6 route replace fd2f:9c0a:71e4::7/128 dev utun3",
                                       "ip -6 route del fd2f:9c0a:71e4::7/128 dev utun3",
                                   }));

    rig.fail_on("ip", " Error: Device for nexthop is not up.\n");
    EXPECT_EQ(rig.router.add_peer_route(1, 2).error().text,
              "ip failed: Error: Device for nexthop is not up.");
    EXPECT_EQ(rig.router.add_peer_route_v6(v6("::1"), v6("::2")).error().text,
              "ip failed: Error: Device for nexthop is not up.");
    rig.router.remove_peer_route(1);  // failures of removals are silent
}

TEST(LinuxRouter, VpnConsumeRoutesAndDns) {
    Rig rig;
    ASSERT_TRUE(
        rig.router.enable_vpn_consume(v4("100.64.1.44"), v4("203.0.113.5"), v4("192.168.1.1")));
    EXPECT_EQ(rig.runner->lines(), (Lines{
                                       "ip -4 route replace 203.0.113.5/32 via 192.168.1.1",
                                       "ip -4 route replace 0.0.0.0/1 dev utun3",
                                       "ip -4 route replace 128.0.0.0/1 dev utun3",
                                   }));
    EXPECT_EQ(rig.dns->log, (Lines{"dns apply 1.1.1.1 8.8.8.8", "dns flush"}));

    rig.runner->clear();
    rig.dns->log.clear();
    rig.router.disable_vpn_consume(v4("203.0.113.5"));
    EXPECT_EQ(rig.runner->lines(), (Lines{
                                       "ip -4 route del 0.0.0.0/1 dev utun3",
                                       "ip -4 route del 128.0.0.0/1 dev utun3",
                                       "ip -4 route del 203.0.113.5/32",
                                   }));
    EXPECT_EQ(rig.dns->log, (Lines{"dns restore", "dns flush"}));

    // Every step of disabling runs even when all fail.
    rig.runner->clear();
    rig.fail_on("ip", "RTNETLINK answers: No such process");
    rig.router.disable_vpn_consume(v4("203.0.113.5"));
    EXPECT_EQ(rig.runner->lines().size(), 3u);
}

TEST(LinuxRouter, HalfFailedVpnConsumeIsUndone) {
    struct Case {
        std::string failing;
        size_t adds_run;
    } cases[] = {
        {"ip -4 route replace 203.0.113.5/32", 1},
        {"ip -4 route replace 0.0.0.0/1", 2},
        {"ip -4 route replace 128.0.0.0/1", 3},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.fail_on(c.failing, "RTNETLINK answers: Network is unreachable\n");
        auto r =
            rig.router.enable_vpn_consume(v4("100.64.1.44"), v4("203.0.113.5"), v4("192.168.1.1"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "ip failed: RTNETLINK answers: Network is unreachable");
        auto lines = rig.runner->lines();
        ASSERT_EQ(lines.size(), c.adds_run + 3) << c.failing;
        // No /1 route is added after a failed host route, and the disable steps follow.
        EXPECT_EQ(Lines(lines.end() - 3, lines.end()), (Lines{
                                                           "ip -4 route del 0.0.0.0/1 dev utun3",
                                                           "ip -4 route del 128.0.0.0/1 dev utun3",
                                                           "ip -4 route del 203.0.113.5/32",
                                                       }));
        EXPECT_EQ(rig.dns->log, (Lines{"dns restore", "dns flush"}));
    }
}

TEST(LinuxRouter, VpnConsumeV6) {
    Rig rig;
    ASSERT_TRUE(rig.router.enable_vpn_consume_v6(v6("fd2f:9c0a:71e4::12c")));
    rig.router.disable_vpn_consume_v6();
    EXPECT_EQ(rig.runner->lines(), (Lines{
                                       "ip -6 route replace ::/1 dev utun3",
                                       "ip -6 route replace 8000::/1 dev utun3",
                                       "ip -6 route del ::/1 dev utun3",
                                       "ip -6 route del 8000::/1 dev utun3",
                                   }));
    EXPECT_TRUE(rig.dns->log.empty());

    rig.runner->clear();
    rig.fail_on("ip -6 route replace ::/1", "Error: IPv6 is disabled");
    EXPECT_EQ(rig.router.enable_vpn_consume_v6(v6("::1")).error().text,
              "ip failed: Error: IPv6 is disabled");
    EXPECT_EQ(rig.runner->lines().size(), 3u);  // the failed add, then both deletes

    rig.runner->clear();
    rig.fail_on("ip -6 route replace 8000::/1", "boom");
    EXPECT_EQ(rig.router.enable_vpn_consume_v6(v6("::1")).error().text, "ip failed: boom");
    EXPECT_EQ(rig.runner->lines(), (Lines{
                                       "ip -6 route replace ::/1 dev utun3",
                                       "ip -6 route replace 8000::/1 dev utun3",
                                       "ip -6 route del ::/1 dev utun3",
                                       "ip -6 route del 8000::/1 dev utun3",
                                   }));
}

TEST(LinuxRouter, ExitGatewayNatTableAndForwarding) {
    Rig rig;
    rig.fail_on("", "");
    ASSERT_TRUE(rig.router.enable_exit_gateway());
    auto cmds = rig.runner->commands();
    EXPECT_EQ(rig.runner->lines(), (Lines{
                                       "ip -j -4 route show default",
                                       "sysctl -n net.ipv4.ip_forward",
                                       "sysctl -w net.ipv4.ip_forward=1",
                                       "nft -f -",
                                   }));
    ASSERT_TRUE(cmds.back().input);
    EXPECT_EQ(*cmds.back().input,
              "table ip corvane\n"
              "delete table ip corvane\n"
              "table ip corvane {\n"
              "\tchain postrouting {\n"
              "\t\ttype nat hook postrouting priority 100; policy accept;\n"
              "\t\tip saddr 100.64.0.0/10 oifname \"eth0\" masquerade\n"
              "\t}\n"
              "}\n");

    rig.runner->clear();
    rig.router.disable_exit_gateway();
    EXPECT_EQ(rig.runner->lines(), (Lines{
                                       "nft delete table ip corvane",
                                       "sysctl -w net.ipv4.ip_forward=0",
                                   }));

    // A host that already forwarded keeps forwarding; without an enable, nothing is forced.
    rig.runner->clear();
    rig.fail_on("", "", kDefaultJson, "1\n");
    ASSERT_TRUE(rig.router.enable_exit_gateway());
    rig.router.disable_exit_gateway();
    rig.router.disable_exit_gateway();
    auto lines = rig.runner->lines();
    EXPECT_EQ(Lines(lines.begin() + 4, lines.end()), (Lines{
                                                         "nft delete table ip corvane",
                                                         "sysctl -w net.ipv4.ip_forward=1",
                                                         "nft delete table ip corvane",
                                                     }));
}

TEST(LinuxRouter, ExitGatewayFailures) {
    {
        Rig rig;
        rig.fail_on("", "", "[]");
        EXPECT_EQ(rig.router.enable_exit_gateway().error().text, "no default route (offline?)");
        EXPECT_EQ(rig.runner->lines(), (Lines{"ip -j -4 route show default"}));
    }
    {
        Rig rig;
        rig.fail_on("nft", "Error: Could not process rule: No such file or directory\n");
        EXPECT_EQ(rig.router.enable_exit_gateway().error().text,
                  "nft -f - failed: Error: Could not process rule: No such file or directory");
        auto lines = rig.runner->lines();
        EXPECT_EQ(lines.back(), "sysctl -w net.ipv4.ip_forward=0");
        EXPECT_EQ(lines.size(), 5u);
    }
    {
        Rig rig;
        rig.fail_on("sysctl -w", "sysctl: permission denied on key \"net.ipv4.ip_forward\"\n");
        EXPECT_EQ(rig.router.enable_exit_gateway().error().text,
                  "sysctl failed: sysctl: permission denied on key \"net.ipv4.ip_forward\"");
        EXPECT_EQ(rig.runner->lines().size(), 3u);  // no nft
    }
    {
        // A name that could break out of the rule's quotes is never spliced in.
        Rig rig;
        rig.fail_on("", "", R"([{"dst":"default","gateway":"10.0.0.1","dev":"x\" accept;"}])");
        EXPECT_FALSE(rig.router.enable_exit_gateway());
        EXPECT_EQ(rig.runner->lines().size(), 1u);
    }
}

TEST(LinuxRouter, OverlaySourceGuardKeepsTheOverlayToTheAdapter) {
    Rig rig;
    rig.fail_on("", "");
    ASSERT_TRUE(rig.router.guard_overlay_sources());
    auto cmds = rig.runner->commands();
    EXPECT_EQ(rig.runner->lines(), (Lines{"nft -f -"}));
    ASSERT_TRUE(cmds.back().input);
    EXPECT_EQ(*cmds.back().input,
              "table ip6 corvane_guard\n"
              "delete table ip6 corvane_guard\n"
              "table ip6 corvane_guard {\n"
              "\tchain prerouting {\n"
              "\t\ttype filter hook prerouting priority raw; policy accept;\n"
              "\t\tiifname != { \"lo\", \"utun3\" } ip6 saddr fd2f:9c0a:71e4::/48 counter drop\n"
              "\t}\n"
              "}\n");
    rig.runner->clear();
    rig.router.unguard_overlay_sources();
    EXPECT_EQ(rig.runner->lines(), (Lines{"nft delete table ip6 corvane_guard"}));

    rig.runner->clear();
    rig.fail_on("nft", "Error: Could not process rule: Operation not supported\n");
    EXPECT_EQ(rig.router.guard_overlay_sources().error().text,
              "nft -f - failed: Error: Could not process rule: Operation not supported");
    // An adapter name that could leave the rule's quotes is never spliced in.
    auto runner = std::make_shared<RecordingToolRunner>();
    LinuxVpnRouter odd{"tun\" accept", runner, rig.dns};
    EXPECT_FALSE(odd.guard_overlay_sources());
    EXPECT_TRUE(runner->lines().empty());
}

TEST(LinuxRouter, DefaultGatewayLookup) {
    struct Case {
        std::string json;
        std::optional<std::string> want;
    } cases[] = {
        {kDefaultJson, "192.168.1.1"},
        {R"([{"dst":"default","gateway":"0.0.0.0","dev":"eth0"}])", std::nullopt},
        {R"([{"dst":"default","dev":"wg0"},{"dst":"default","gateway":"10.0.0.1","dev":"e"}])",
         "10.0.0.1"},
        {R"([{"dst":"default","gateway":"10.0.0.1","metric":600},{"dst":"default","gateway":"10.0.0.2","metric":100}])",
         "10.0.0.2"},
        {R"([{"dst":"default","gateway":"fe80::1","dev":"e"},{"dst":"default","gateway":"10.0.0.3"}])",
         "10.0.0.3"},
        {"[]", std::nullopt},
        {"not json", std::nullopt},
        {R"({"dst":"default"})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_default_gateway(c.json);
        EXPECT_EQ(got ? std::optional(ipv4_text(*got)) : std::nullopt, c.want) << c.json;
    }

    Rig rig;
    rig.fail_on("", "", kDefaultJson);
    EXPECT_EQ(rig.router.default_gateway(), v4("192.168.1.1"));
    rig.fail_on("ip", "boom", kDefaultJson);
    EXPECT_EQ(rig.router.default_gateway(), std::nullopt);
    EXPECT_TRUE(rig.router.exit_capability_available());
    EXPECT_EQ(rig.router.install_exit_capability(), false);
}

TEST(LinuxRouter, InterfaceNamesForRules) {
    for (const char* ok : {"eth0", "enp0s31f6", "wlan0", "br-lan", "veth1@if2", "a.b_c"})
        EXPECT_TRUE(safe_ifname(ok)) << ok;
    for (const char* bad : {"", "a\"b", "a b", "a;b", "abcdefghijklmnop", "a}b", "a\nb"})
        EXPECT_FALSE(safe_ifname(bad)) << bad;
}

TEST(ResolvectlDns, OurLinkOnlyAndRevertedOnce) {
    auto runner = std::make_shared<RecordingToolRunner>();
    ResolvectlDns dns("utun3", runner);
    dns.restore();  // nothing applied yet: nothing to revert
    ASSERT_TRUE(dns.apply({"1.1.1.1", "8.8.8.8"}));
    dns.flush();
    dns.restore();
    dns.restore();
    EXPECT_EQ(runner->lines(), (Lines{
                                   "resolvectl dns utun3 1.1.1.1 8.8.8.8",
                                   "resolvectl domain utun3 ~.",
                                   "resolvectl default-route utun3 yes",
                                   "resolvectl flush-caches",
                                   "resolvectl revert utun3",
                               }));
}

namespace {

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode;
}

}  // namespace

TEST(ResolvConfDns, RestoresTheFileExactly) {
    test::TempDir dir;
    auto path = dir / "resolv.conf";
    std::string original =
        "# from dhcp\nsearch lan example.org\nnameserver 192.168.1.1\noptions edns0\n";
    ASSERT_TRUE(write_file_atomic(path, original, 0640));

    ResolvConfDns dns(path);
    ASSERT_TRUE(dns.apply({"1.1.1.1", "8.8.8.8"}));
    auto during = *read_file(path);
    EXPECT_NE(during.find("nameserver 1.1.1.1\nnameserver 8.8.8.8\n"), std::string::npos);
    EXPECT_EQ(during.find("192.168.1.1"), std::string::npos);
    EXPECT_NE(during.find("search lan example.org\n"), std::string::npos);
    EXPECT_NE(during.find("options edns0\n"), std::string::npos);

    // Applying again (another exit) keeps the first saved copy.
    ASSERT_TRUE(dns.apply({"1.1.1.1", "8.8.8.8"}));
    dns.restore();
    EXPECT_EQ(*read_file(path), original);
    EXPECT_EQ(mode_of(path) & 07777, 0640u);
    EXPECT_FALSE(std::filesystem::exists(dir / "resolv.conf.corvane-saved"));
    dns.restore();  // once only
    EXPECT_EQ(*read_file(path), original);
}

TEST(ResolvConfDns, RestoresSymlinkAndAbsence) {
    test::TempDir dir;
    auto path = dir / "resolv.conf";
    ASSERT_TRUE(write_file_atomic(dir / "stub.conf", "nameserver 127.0.0.53\n", 0644));
    std::filesystem::create_symlink("stub.conf", path);
    {
        ResolvConfDns dns(path);
        ASSERT_TRUE(dns.apply({"1.1.1.1"}));
        EXPECT_TRUE(S_ISREG(mode_of(path)));
        EXPECT_EQ(*read_file(dir / "stub.conf"), "nameserver 127.0.0.53\n");  // target untouched
        dns.restore();
        EXPECT_TRUE(S_ISLNK(mode_of(path)));
        EXPECT_EQ(std::filesystem::read_symlink(path), "stub.conf");
    }
    std::filesystem::remove(path);
    {
        ResolvConfDns dns(path);
        ASSERT_TRUE(dns.apply({"1.1.1.1"}));
        EXPECT_TRUE(std::filesystem::exists(path));
        dns.restore();
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST(ResolvConfDns, LeavesAFileSomeoneElseRewroteAndSurvivesARestart) {
    test::TempDir dir;
    auto path = dir / "resolv.conf";
    ASSERT_TRUE(write_file_atomic(path, "nameserver 10.0.0.1\n", 0644));
    {
        ResolvConfDns dns(path);
        ASSERT_TRUE(dns.apply({"1.1.1.1"}));
        ASSERT_TRUE(write_file_atomic(path, "nameserver 10.9.9.9\n", 0644));
        dns.restore();
        EXPECT_EQ(*read_file(path), "nameserver 10.9.9.9\n");
        EXPECT_FALSE(std::filesystem::exists(dir / "resolv.conf.corvane-saved"));
    }
    {
        // The daemon went away between apply and restore: a new backend still restores.
        auto first = std::make_unique<ResolvConfDns>(path);
        ASSERT_TRUE(first->apply({"1.1.1.1"}));
        first.reset();
        ResolvConfDns second(path);
        second.restore();
        EXPECT_EQ(*read_file(path), "nameserver 10.9.9.9\n");
    }
}
