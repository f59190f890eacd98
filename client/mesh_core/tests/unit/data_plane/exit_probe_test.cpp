// The exit probe: its packet, and probe_relay with real sessions toward loopback
// endpoints standing for the exit.
#include "wireguard/exit/exit_probe.h"

#include <gtest/gtest.h>

#include "rig.h"
#include "usernat/packet.h"
#include "vq/common/overlay.h"
#include "wireguard/wg_session.h"

namespace vq::wg {
namespace {

constexpr uint32_t kTarget = 0xC6336435;  // 198.51.100.53

TEST(ExitProbePacket, Layout) {
    ExitProbe p = build_exit_probe(overlay_ipv4(258), kTarget);
    auto in = usernat::parse_intake(p);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->end, 57u);
    EXPECT_EQ(in->key.src.to_string(), "100.64.1.2:45001");
    EXPECT_EQ(in->key.dst.to_string(), "198.51.100.53:53");
    EXPECT_EQ(in->payload_len, 29u);
    EXPECT_TRUE(usernat::ipv4_header_checksum_ok({p.data(), 20}));
    EXPECT_EQ(p[26], 0);  // no UDP checksum
    EXPECT_EQ(p[27], 0);
    // DNS: id 0x1234, recursion desired, one question for an A record in IN.
    EXPECT_EQ(p[28], 0x12);
    EXPECT_EQ(p[29], 0x34);
    EXPECT_EQ(p[30], 0x01);
    EXPECT_EQ(p[33], 1);
    EXPECT_EQ(p[40], 7);
    EXPECT_EQ(p[48], 3);
    EXPECT_EQ(p[52], 0);
    EXPECT_EQ(p[54], 1);
    EXPECT_EQ(p[56], 1);
}

class ExitProbeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Key32 mine = rig::random_key(), theirs = rig::random_key();
        st_ = rig::state({.identity = {.private_key = mine,
                                       .my_ipv4 = overlay_ipv4(1),
                                       .exit_probe_target = kTarget},
                          .clock = clock_});
        PeerSession p;
        p.vid = 7;
        p.public_key = public_key_from_private(theirs);
        p.wg = std::make_unique<WgSession>(mine, p.public_key, 1 << 8, clock_);
        p.endpoints = {eps_[0].addr(), eps_[1].addr(), eps_[2].addr()};
        // A completed handshake, so each attempt carries the probe itself.
        WgSession exit(theirs, public_key_from_private(mine), 2 << 8, clock_);
        auto init = p.wg->initiate_handshake();
        auto resp = exit.handle_incoming(std::nullopt, init.bytes);
        ASSERT_EQ(resp.kind, SessionOutput::Kind::ToNetwork);
        ASSERT_NE(p.wg->handle_incoming(std::nullopt, resp.bytes).kind,
                  SessionOutput::Kind::Nothing);
        st_->peers.table.emplace(7, std::move(p));
    }
    size_t arrived() {
        size_t n = 0;
        for (auto& e : eps_) n += e.drain().size();
        return n;
    }

    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<DataPlaneState> st_;
    rig::Endpoint eps_[3];
};

TEST_F(ExitProbeTest, EachAttemptGoesToEveryCandidateUntilTheAnswer) {
    int waits = 0;
    // The answer comes while the second attempt waits, as the inbound path gives it.
    auto wait = [&](std::future<void>& f, std::chrono::milliseconds limit) {
        EXPECT_EQ(limit, kExitProbeWait);
        if (++waits == 2) {
            std::lock_guard g(st_->exit.mu);
            st_->exit.probe_waiter->set_value();
        }
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    EXPECT_TRUE(probe_relay(*st_, 7, 5, wait));
    EXPECT_EQ(waits, 2);
    EXPECT_TRUE(vq::test::wait_until([&] { return arrived() == 6; }));
    EXPECT_FALSE(st_->exit.probe_waiter);
}

TEST_F(ExitProbeTest, NoAnswerNoPeerNoAttempts) {
    int waits = 0;
    auto silent = [&](std::future<void>&, std::chrono::milliseconds) {
        ++waits;
        return false;
    };
    EXPECT_FALSE(probe_relay(*st_, 7, 5, silent));
    EXPECT_EQ(waits, 5);
    EXPECT_FALSE(st_->exit.probe_waiter);
    EXPECT_TRUE(vq::test::wait_until([&] { return arrived() == 15; }));

    waits = 0;
    EXPECT_FALSE(probe_relay(*st_, 99, 5, silent));  // not in the table: no wait at all
    EXPECT_FALSE(probe_relay(*st_, 7, 0, silent));   // nothing to try
    EXPECT_EQ(waits, 0);
    EXPECT_EQ(arrived(), 0u);
}

}  // namespace
}  // namespace vq::wg
