// The exit probe: its packet, and probe_relay against loopback endpoints with a real
// session, the waits for the answer counted on a fake clock instead of slept.
#include "wireguard/relay/exit_probe.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "data_plane/rig.h"
#include "usernat/packet.h"
#include "vq/mesh/keys.h"
#include "wireguard/data_plane/relay_links.h"
#include "wireguard/data_plane/state.h"
#include "wireguard/wg_session.h"

namespace vq::wg {
namespace {

TEST(ExitProbe, PacketLayout) {
    ExitProbe p = build_exit_probe(0x64400102 /* 100.64.1.2 */, 0x01010101);
    const uint8_t head[] = {0x45,  0,     0,   57, 0x12, 0x34, 0, 0, 64, 17,
                            p[10], p[11], 100, 64, 1,    2,    1, 1, 1,  1};
    EXPECT_TRUE(std::equal(std::begin(head), std::end(head), p.begin()));
    const uint8_t udp[] = {0xAF, 0xC9, 0, 53, 0, 37, 0, 0};  // 45001 -> 53, length 37
    EXPECT_TRUE(std::equal(std::begin(udp), std::end(udp), p.begin() + 20));
    const uint8_t dns[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(std::begin(dns), std::end(dns), p.begin() + 28));
    // Two labels of 7 and 3 letters, then type A, class IN.
    EXPECT_EQ(p[40], 7);
    EXPECT_EQ(p[48], 3);
    EXPECT_EQ(p[52], 0);
    const uint8_t tail[] = {0, 1, 0, 1};
    EXPECT_TRUE(std::equal(std::begin(tail), std::end(tail), p.end() - 4));
}

TEST(ExitProbe, HeaderChecksumSumsToZero) {
    for (uint32_t src : {0x64400102u, 0x647FFFFFu, 0x64400000u}) {
        ExitProbe p = build_exit_probe(src, 0x01010101);
        EXPECT_EQ(ipv4_header_checksum(std::span(p.data(), 20)), 0) << src;
        EXPECT_NE(p[10] | p[11], 0);
    }
    // RFC 1071's example words: 0x0001 0xf203 0xf4f5 0xf6f7 sum to 0xddf2 (with carries).
    const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(ipv4_header_checksum(words), static_cast<uint16_t>(~0xddf2));
}

// The exit's NAT takes the probe as one UDP flow to the resolver's DNS port.
TEST(ExitProbe, TheExitNatTakesItAsADnsFlow) {
    ExitProbe p = build_exit_probe(0x64400102, 0xC6336435 /* 198.51.100.53 */);
    auto in = usernat::parse_intake(p);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->end, kExitProbeLen);
    EXPECT_EQ(in->key.src.to_string(), "100.64.1.2:45001");
    EXPECT_EQ(in->key.dst.to_string(), "198.51.100.53:53");
    EXPECT_EQ(in->payload_len, 29u);
    EXPECT_TRUE(usernat::ipv4_header_checksum_ok({p.data(), 20}));
}

}  // namespace
}  // namespace vq::wg

// ---------------------------------------------------------------------------------

namespace vq::wg {
namespace {

using namespace std::chrono_literals;

class ProbeTest : public ::testing::Test {
  protected:
    ProbeTest() {
        if (sodium_init() < 0) std::abort();
        PeerSession p;
        p.vid = kExit;
        p.public_key = public_key_from_private(rig::random_key());
        p.wg = std::make_unique<WgSession>(rig::random_key(), p.public_key, 1, clock_);
        for (auto& e : eps_) p.endpoints.push_back(e.addr());
        st_->peers.table.emplace(kExit, std::move(p));
    }
    bool probe(uint32_t vid, uint32_t attempts) {
        return probe_relay(*st_, vid, attempts,
                           [this](std::future<void>& f, std::chrono::milliseconds limit) {
                               ++waits_;
                               if (answer_in_ && clock_->now() + limit > *answer_in_) {
                                   answer();
                                   clock_->advance(*answer_in_ - clock_->now());
                                   return f.wait_for(0s) == std::future_status::ready;
                               }
                               clock_->advance(limit);
                               return false;
                           });
    }
    // What the inbound path does when the resolver's answer comes back.
    void answer() {
        std::optional<std::promise<void>> w;
        {
            vq::MutexLock g(st_->exit.mu);
            w.swap(st_->exit.probe_waiter);
        }
        if (w) w->set_value();
    }
    std::optional<std::promise<void>>& waiter() { return st_->exit.probe_waiter; }

    static constexpr uint32_t kExit = 9;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<DataPlaneState> st_ =
        rig::state({.identity = {.my_ipv4 = 0x64400001}, .clock = clock_});
    rig::Endpoint eps_[3];
    int waits_ = 0;
    std::optional<Instant> answer_in_;
};

TEST_F(ProbeTest, NoAttemptsOrNoPeerSendNothingAndDoNotWait) {
    waiter().emplace();
    EXPECT_FALSE(probe(kExit, 0));
    EXPECT_FALSE(waiter());
    EXPECT_FALSE(probe(kExit + 1, 5));
    EXPECT_EQ(waits_, 0);
    for (auto& e : eps_) EXPECT_TRUE(e.drain().empty());
}

TEST_F(ProbeTest, EveryEndpointOfAnUnconfirmedPeerGetsEachAttempt) {
    EXPECT_FALSE(probe(kExit, 1));
    for (auto& e : eps_) {
        auto got = e.drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0][0], 1);  // no session yet: the handshake goes first
    }
    EXPECT_EQ(st_->peers.table.at(kExit).traffic.tx_hs_init, 1u);
}

TEST_F(ProbeTest, AnEstablishedSessionSendsTheProbeItselfToEveryEndpointEachAttempt) {
    Key32 mine = rig::random_key(), theirs = rig::random_key();
    PeerSession& p = st_->peers.table.at(kExit);
    p.public_key = public_key_from_private(theirs);
    p.wg = std::make_unique<WgSession>(mine, p.public_key, 1 << 8, clock_);
    WgSession exit(theirs, public_key_from_private(mine), 2 << 8, clock_);
    auto resp = exit.handle_incoming(std::nullopt, p.wg->initiate_handshake().bytes);
    ASSERT_EQ(resp.kind, SessionOutput::Kind::ToNetwork);
    ASSERT_NE(p.wg->handle_incoming(std::nullopt, resp.bytes).kind, SessionOutput::Kind::Nothing);

    EXPECT_FALSE(probe(kExit, 2));
    auto first = eps_[0].drain();
    ASSERT_EQ(first.size(), 2u);
    for (size_t i = 1; i < std::size(eps_); ++i) EXPECT_EQ(eps_[i].drain(), first);
    ExitProbe expected = build_exit_probe(0x64400001, st_->settings.exit_probe_target);
    for (const auto& d : first) {
        EXPECT_EQ(d[0], 4);  // transport data
        auto plain = exit.handle_incoming(std::nullopt, d);
        ASSERT_EQ(plain.kind, SessionOutput::Kind::ToTunnel);
        ASSERT_GE(plain.bytes.size(), kExitProbeLen);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), plain.bytes.begin()));
    }
}

TEST_F(ProbeTest, AnAnswerDuringTheSecondAttemptEndsTheProbe) {
    Instant start = clock_->now();
    answer_in_ = start + 600ms;
    EXPECT_TRUE(probe(kExit, 5));
    EXPECT_EQ(waits_, 2);
    EXPECT_EQ(clock_->now() - start, 600ms);
    EXPECT_FALSE(waiter());
}

TEST_F(ProbeTest, FiveMissesTakeTwoAndAHalfSeconds) {
    Instant start = clock_->now();
    EXPECT_FALSE(probe(kExit, 5));
    EXPECT_EQ(waits_, 5);
    EXPECT_EQ(clock_->now() - start, 2500ms);
    EXPECT_FALSE(waiter());
}

}  // namespace
}  // namespace vq::wg
