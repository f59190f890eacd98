#include "ice/hard_nat_verdicts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vq/common/clock.h"
#include "vq/common/sockaddr.h"

using namespace std::chrono_literals;
using vq::ice::GateAction;
using vq::ice::NatVerdict;

namespace {

using vq::net::SockAddr;

SockAddr A(const std::string& text) {
    auto a = SockAddr::parse(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(SockAddr());
}

// The shape of the data plane's STUN record.
struct Stun {
    SockAddr server;
    SockAddr mapped;
    vq::Instant at;
};

class HardNatSelf : public ::testing::Test {
  protected:
    NatVerdict verdict(const std::vector<Stun>& results) {
        return vq::ice::derive_hard_nat(results, clock.now(), vq::ice::kStunVerdictMaxAge);
    }
    Stun answer(const char* server, const char* mapped, vq::Duration age) {
        return {A(server), A(mapped), clock.now() - age};
    }
    vq::FakeClock clock;
};

TEST_F(HardNatSelf, FewerThanTwoFreshAnswersGiveNoVerdict) {
    EXPECT_EQ(verdict({}), std::nullopt);
    EXPECT_EQ(verdict({answer("9.9.9.1:3478", "203.0.113.7:40000", 1s)}), std::nullopt);
    EXPECT_EQ(verdict({answer("9.9.9.1:3478", "203.0.113.7:40000", 96s),
                       answer("9.9.9.2:19302", "203.0.113.7:40001", 200s)}),
              std::nullopt);
    // One fresh and one stale: still only one counts.
    EXPECT_EQ(verdict({answer("9.9.9.1:3478", "203.0.113.7:40000", 96s),
                       answer("9.9.9.2:19302", "203.0.113.7:40001", 3s)}),
              std::nullopt);
}

TEST_F(HardNatSelf, SameMappingIsEasyAnyDifferenceIsHard) {
    EXPECT_EQ(verdict({answer("9.9.9.1:3478", "203.0.113.7:40000", 5s),
                       answer("9.9.9.2:19302", "203.0.113.7:40000", 1s)}),
              false);
    // Two servers, same address, different ports.
    EXPECT_EQ(verdict({answer("9.9.9.1:3478", "203.0.113.7:40000", 5s),
                       answer("9.9.9.2:19302", "203.0.113.7:40001", 1s)}),
              true);
    // The same server before and after a rebinding.
    EXPECT_EQ(verdict({answer("9.9.9.1:3478", "203.0.113.7:40000", 80s),
                       answer("9.9.9.1:3478", "203.0.113.7:51000", 1s)}),
              true);
    // Different outside addresses.
    EXPECT_EQ(verdict({answer("9.9.9.1:3478", "203.0.113.7:40000", 5s),
                       answer("9.9.9.2:19302", "203.0.113.8:40000", 1s)}),
              true);
    // A third answer that differs only from the second still compares with the first.
    EXPECT_EQ(verdict({answer("9.9.9.1:3478", "203.0.113.7:40000", 5s),
                       answer("9.9.9.2:19302", "203.0.113.7:40000", 4s),
                       answer("9.9.9.3:3478", "[2001:db8::7]:40000", 1s)}),
              true);
}

TEST_F(HardNatSelf, Ipv6MappingsCompareFlowInfoAndScope) {
    auto base = A("[2001:db8::7]:40000");
    auto obs = [&](const SockAddr& mapped) {
        return Stun{A("[2001:db8::53]:3478"), mapped, clock.now()};
    };
    EXPECT_EQ(verdict({obs(base), obs(base)}), false);
    EXPECT_EQ(verdict({obs(base), obs(SockAddr::v6(base.v6_addr(), 40000, 0, 3))}), true);
    EXPECT_EQ(verdict({obs(base), obs(SockAddr::v6(base.v6_addr(), 40000, 9, 0))}), true);
}

TEST_F(HardNatSelf, AgeLimitIsInclusiveToTheNanosecond) {
    auto pair = [&](vq::Duration age) {
        return verdict({answer("9.9.9.1:3478", "203.0.113.7:40000", age),
                        answer("9.9.9.2:19302", "203.0.113.7:40001", 1s)});
    };
    EXPECT_EQ(pair(95s), true);
    EXPECT_EQ(pair(95s + 1ms), std::nullopt);
    EXPECT_EQ(pair(95s + 1ns), std::nullopt);
}

TEST_F(HardNatSelf, AnswersStampedInTheFutureCountAsFresh) {
    EXPECT_EQ(verdict({answer("9.9.9.1:3478", "203.0.113.7:40000", -10s),
                       answer("9.9.9.2:19302", "203.0.113.7:40000", 0s)}),
              false);
}

TEST_F(HardNatSelf, StaleAnswersDoNotSetTheReference) {
    // The stale first answer is skipped; the remaining two agree.
    EXPECT_EQ(verdict({answer("9.9.9.1:3478", "203.0.113.7:1", 100s),
                       answer("9.9.9.2:19302", "203.0.113.7:40000", 2s),
                       answer("9.9.9.1:3478", "203.0.113.7:40000", 1s)}),
              false);
}

struct PeerCase {
    const char* name;
    std::vector<const char*> endpoints;
    NatVerdict expect;
};

TEST(HardNatPeer, VerdictsFromPublishedEndpoints) {
    const PeerCase cases[] = {
        {"LAN and public, same port", {"192.168.1.20:51820", "198.51.100.4:51820"}, false},
        {"LAN and public, different port", {"192.168.1.20:51820", "198.51.100.4:61001"}, true},
        {"all public", {"198.51.100.4:51820", "203.0.113.9:51820"}, std::nullopt},
        {"all private", {"192.168.1.20:51820", "10.0.0.3:51820"}, std::nullopt},
        {"none", {}, std::nullopt},
        {"two LAN ports, public matches second",
         {"192.168.1.20:51820", "10.0.0.3:40000", "198.51.100.4:40000"},
         false},
        {"CGNAT counts as outside", {"100.72.1.2:51820", "172.16.5.5:51820"}, false},
        {"CGNAT with another port", {"100.72.1.2:3000", "172.31.255.1:51820"}, true},
        {"loopback counts as outside", {"127.0.0.1:1", "169.254.3.3:2"}, true},
        {"172.32 is public", {"172.32.0.1:9", "10.1.1.1:9"}, false},
        {"IPv6 ULA and link-local are private",
         {"[fd00::1]:7000", "[fe80::1]:7001", "[2001:db8::1]:7001"},
         false},
        {"IPv6 global port not local", {"[fc00::1]:7000", "[2001:db8::1]:7002"}, true},
        {"one of two outside ports unmatched",
         {"192.168.0.2:500", "198.51.100.4:500", "198.51.100.5:501"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SockAddr> eps;
        for (const char* e : c.endpoints) eps.push_back(A(e));
        EXPECT_EQ(vq::ice::peer_is_hard_nat(eps), c.expect);
    }
}

TEST(HardNatPeer, PrivateRanges) {
    for (const char* priv :
         {"10.255.0.1:1", "172.16.0.1:1", "172.31.255.255:1", "192.168.255.1:1", "169.254.0.1:1",
          "[fc00::]:1", "[fdff::1]:1", "[fe80::1]:1", "[febf::1]:1"}) {
        SCOPED_TRACE(priv);
        EXPECT_TRUE(vq::ice::is_private_endpoint(A(priv)));
    }
    for (const char* pub : {"11.0.0.1:1", "172.15.0.1:1", "172.32.0.1:1", "192.169.0.1:1",
                            "100.64.0.1:1", "127.0.0.1:1", "[fec0::1]:1", "[fbff::1]:1",
                            "[::ffff:192.168.1.1]:1", "[2001:db8::1]:1"}) {
        SCOPED_TRACE(pub);
        EXPECT_FALSE(vq::ice::is_private_endpoint(A(pub)));
    }
}

TEST(HardNatGate, VerdictDebugText) {
    EXPECT_EQ(vq::ice::verdict_debug(std::nullopt), "None");
    EXPECT_EQ(vq::ice::verdict_debug(false), "Some(false)");
    EXPECT_EQ(vq::ice::verdict_debug(true), "Some(true)");
}

TEST(HardNatGate, WhichSideActs) {
    vq::FakeClock clock;
    const NatVerdict vals[] = {std::nullopt, false, true};
    for (auto self : vals) {
        for (auto peer : vals) {
            GateAction expect = GateAction::None;
            if (self == false && peer == true) expect = GateAction::Burst;
            if (self == true && peer == false) expect = GateAction::Punch;
            EXPECT_EQ(vq::ice::gate_action(self, peer, 0, std::nullopt, clock.now()), expect)
                << vq::ice::verdict_debug(self) << " / " << vq::ice::verdict_debug(peer);
        }
    }
}

// Drives the gate the way the peer upkeep does, a tick every 250 ms for half an hour: attempts
// come 15 s apart up to the fourth, then 60 s apart, and stop at nine.
TEST(HardNatGate, SpacingAndNineAttemptCap) {
    vq::FakeClock clock;
    auto start = clock.now();
    uint32_t attempts = 0;
    std::optional<vq::Instant> last;
    std::vector<int64_t> started_at_ms;
    std::vector<vq::Duration> search;
    for (int tick = 0; tick < 30 * 60 * 4; ++tick) {
        if (vq::ice::gate_action(true, false, attempts, last, clock.now()) == GateAction::Punch) {
            ++attempts;
            last = clock.now();
            started_at_ms.push_back((clock.now() - start) / 1ms);
            search.push_back(vq::ice::punch_search_time(attempts));
        }
        clock.advance(250ms);
    }
    EXPECT_EQ(attempts, vq::ice::kMaxPunchAttempts);
    EXPECT_EQ(started_at_ms, (std::vector<int64_t>{0, 15000, 30000, 45000, 105000, 165000, 225000,
                                                   285000, 345000}));
    std::vector<vq::Duration> expect_search(9, 60s);
    expect_search[0] = expect_search[1] = expect_search[2] = 15s;
    EXPECT_EQ(search, expect_search);
}

TEST(HardNatGate, SpacingCountsWholeSeconds) {
    vq::FakeClock clock;
    auto last = clock.now();
    EXPECT_EQ(vq::ice::gate_action(false, true, 3, last, last + 14999ms), GateAction::None);
    EXPECT_EQ(vq::ice::gate_action(false, true, 3, last, last + 15s), GateAction::Burst);
    EXPECT_EQ(vq::ice::gate_action(false, true, 4, last, last + 59999ms), GateAction::None);
    EXPECT_EQ(vq::ice::gate_action(false, true, 4, last, last + 60s), GateAction::Burst);
    EXPECT_EQ(vq::ice::gate_action(false, true, 8, last, last + 1h), GateAction::Burst);
    EXPECT_EQ(vq::ice::gate_action(false, true, 9, last, last + 1h), GateAction::None);
    EXPECT_EQ(vq::ice::gate_action(false, true, 9, std::nullopt, last), GateAction::None);
}

TEST(HardNatGate, TargetIsFirstPublicCandidate) {
    std::vector<SockAddr> eps = {A("192.168.1.2:5"), A("100.64.3.3:6"), A("198.51.100.1:7")};
    auto t = vq::ice::first_public_endpoint(eps);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, A("100.64.3.3:6"));
    std::vector<SockAddr> lan = {A("192.168.1.2:5"), A("[fe80::1]:5")};
    EXPECT_FALSE(vq::ice::first_public_endpoint(lan));
}

}  // namespace
