// VPN use through an exit peer: the order of the switch (old routes out first, the
// gateway asked before any probe, routes only after the probe came back) with a
// recording router and a stand-in for the probe.
#include <gtest/gtest.h>
#include "fake_vpn_router.h"
#include "rig.h"
#include "vq/common/overlay.h"
#include "vq/mesh/data_plane.h"
#include "wireguard/data_plane/state.h"

namespace vq::wg {
namespace {

constexpr uint32_t kGateway = 0xC0A80101;  // 192.168.1.1

class VpnConsumeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        router_->set_gateway(kGateway);
        DataPlaneOptions o = rig::quick_options(std::make_shared<FakeClock>());
        o.exit_probe = [this](uint32_t vid, uint32_t attempts) {
            probes_.push_back({vid, attempts});
            return answers_;
        };
        auto dp =
            rig::start_data_plane(adapter_.tun, rig::random_key(), 1, log_.sink(), o, router_);
        ASSERT_TRUE(dp) << dp.error().text;
        dp_ = std::move(*dp);
        dp_->set_peers({exit_peer(7, {"10.0.0.7:51820"}), exit_peer(8, {"10.0.0.8:51820"}),
                        exit_peer(9, {"[2001:db8::9]:51820", "10.0.0.9:51820"}), exit_peer(10, {})},
                       1);
        router_->clear_calls();
        log_.clear();
    }
    void TearDown() override { dp_.reset(); }

    static PeerConfig exit_peer(uint32_t vid, std::vector<std::string> eps) {
        PeerConfig p;
        p.virtual_id = vid;
        p.wg_public_key = std::string(63, '0') + std::to_string(vid % 10);
        p.endpoints = std::move(eps);
        p.live = true;
        return p;
    }
    // Switches to `vid` with a probe that answers, and forgets what that took.
    void consume_through(uint32_t vid) {
        ASSERT_TRUE(dp_->set_vpn_consume(vid));
        router_->clear_calls();
        log_.clear();
        probes_.clear();
    }

    rig::PairAdapter adapter_{"tunvpn"};
    std::shared_ptr<platform::FakeVpnRouter> router_ = std::make_shared<platform::FakeVpnRouter>();
    rig::LineLog log_;
    std::unique_ptr<DataPlane> dp_;
    bool answers_ = true;
    std::vector<std::pair<uint32_t, uint32_t>> probes_;
};

TEST_F(VpnConsumeTest, SwitchesAfterTheProbeAnswered) {
    ASSERT_TRUE(dp_->set_vpn_consume(7));
    EXPECT_EQ(probes_, (std::vector<std::pair<uint32_t, uint32_t>>{{7, 5}}));
    EXPECT_EQ(router_->calls(),
              (std::vector<std::string>{"default_gateway",
                                        "enable_vpn_consume 100.64.0.1 10.0.0.7 192.168.1.1",
                                        "enable_vpn_consume_v6 fd2f:9c0a:71e4::1"}));
    EXPECT_EQ(log_.all(),
              (std::vector<std::string>{"data_plane: probing exit 7 before switching routes...",
                                        "data_plane: vpn consume mode ON via vid 7 (endpoint "
                                        "10.0.0.7:51820) — relay verified"}));
    VpnState v = dp_->vpn_snapshot();
    EXPECT_EQ(v.consume_vid, 7u);
    EXPECT_EQ(v.consume_exit, 0x0A000007u);
    EXPECT_TRUE(v.last_probe_ok);
}

TEST_F(VpnConsumeTest, TheSameExitAgainChangesNothing) {
    consume_through(7);
    ASSERT_TRUE(dp_->set_vpn_consume(7));
    EXPECT_TRUE(probes_.empty());
    EXPECT_TRUE(router_->calls().empty());
    EXPECT_TRUE(log_.all().empty());
}

TEST_F(VpnConsumeTest, OffWithNothingInUseOnlyLogs) {
    ASSERT_TRUE(dp_->set_vpn_consume(std::nullopt));
    EXPECT_TRUE(router_->calls().empty());
    EXPECT_EQ(log_.all(), std::vector<std::string>{"data_plane: vpn consume mode off"});
}

TEST_F(VpnConsumeTest, OffTakesTheRoutesDown) {
    consume_through(7);
    ASSERT_TRUE(dp_->set_vpn_consume(std::nullopt));
    EXPECT_EQ(router_->calls(),
              (std::vector<std::string>{"disable_vpn_consume 10.0.0.7", "disable_vpn_consume_v6"}));
    VpnState v = dp_->vpn_snapshot();
    EXPECT_FALSE(v.consume_vid || v.consume_exit || v.last_probe_ok);
}

TEST_F(VpnConsumeTest, RefusalsComeBeforeAnyProbe) {
    struct Case {
        const char* name;
        uint32_t vid;
        bool gateway;
        const char* error;
    } cases[] = {
        {"unknown peer", 42, true, "exit peer not in session set"},
        {"first candidate IPv6", 9, true, "exit peer has no usable IPv4 endpoint yet"},
        {"no endpoint", 10, true, "exit peer has no usable IPv4 endpoint yet"},
        {"no default gateway", 7, false, "no default gateway (offline?)"},
    };
    for (const auto& c : cases) {
        router_->set_gateway(c.gateway ? std::optional<uint32_t>(kGateway) : std::nullopt);
        auto r = dp_->set_vpn_consume(c.vid);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text, c.error) << c.name;
        EXPECT_TRUE(probes_.empty()) << c.name;
        for (const auto& call : router_->calls())
            EXPECT_EQ(call.rfind("enable", 0), std::string::npos) << c.name << ": " << call;
        EXPECT_FALSE(dp_->vpn_snapshot().consume_vid) << c.name;
    }
}

TEST_F(VpnConsumeTest, AConfirmedEndpointComesBeforeTheCandidates) {
    {
        auto& st = *dp_->state();
        vq::MutexLock g(st.peers.mu);
        st.peers.table.at(9).confirmed_endpoint = *SockAddr::parse("10.0.0.99:4000");
    }
    ASSERT_TRUE(dp_->set_vpn_consume(9));
    EXPECT_EQ(router_->calls().at(1), "enable_vpn_consume 100.64.0.1 10.0.0.99 192.168.1.1");
}

TEST_F(VpnConsumeTest, AnExitThatDoesNotAnswerLeavesVpnUseOff) {
    consume_through(7);
    answers_ = false;
    auto r = dp_->set_vpn_consume(8);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "exit is not relaying internet traffic yet — routes left unchanged");
    // The earlier exit's routes went first; nothing new was installed.
    EXPECT_EQ(router_->calls(),
              (std::vector<std::string>{"disable_vpn_consume 10.0.0.7", "disable_vpn_consume_v6",
                                        "default_gateway"}));
    EXPECT_EQ(log_.all(),
              (std::vector<std::string>{
                  "data_plane: probing exit 8 before switching routes...",
                  "data_plane: exit did not relay a probe — NOT switching routes (internet left "
                  "as-is)"}));
    EXPECT_FALSE(dp_->vpn_snapshot().consume_vid);
}

TEST_F(VpnConsumeTest, RouterFailures) {
    router_->set_failure("enable_vpn_consume", "ip failed: RTNETLINK answers: No such device");
    auto r = dp_->set_vpn_consume(7);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "ip failed: RTNETLINK answers: No such device");
    EXPECT_EQ(log_.all(),
              std::vector<std::string>{"data_plane: probing exit 7 before switching routes..."});
    EXPECT_FALSE(dp_->vpn_snapshot().consume_vid);

    // IPv6 routes that fail leave VPN use on for IPv4.
    router_->set_failure("enable_vpn_consume", "");
    router_->set_failure("enable_vpn_consume_v6", "ip failed: no IPv6");
    log_.clear();
    ASSERT_TRUE(dp_->set_vpn_consume(7));
    EXPECT_EQ(log_.containing("enable_vpn_consume_v6 failed"),
              std::vector<std::string>{
                  "data_plane: enable_vpn_consume_v6 failed (ip failed: no IPv6) — v4-only "
                  "consume"});
    EXPECT_EQ(dp_->vpn_snapshot().consume_vid, 7u);
}

TEST_F(VpnConsumeTest, StopTakesTheRoutesDown) {
    consume_through(8);
    dp_->stop();
    EXPECT_EQ(router_->calls(),
              (std::vector<std::string>{"disable_vpn_consume 10.0.0.8", "disable_vpn_consume_v6"}));
}

}  // namespace
}  // namespace vq::wg
