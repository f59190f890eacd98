// A network change on a running data plane: every peer loses its direct path and is
// re-raced at once over all its candidates, and the next tick refreshes the address.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "fake_vpn_router.h"
#include "rig.h"
#include "testutil.h"
#include "vq/common/overlay.h"
#include "vq/mesh/data_plane.h"
#include "vq/mesh/keys.h"
#include "wireguard/data_plane/state.h"
#include "wireguard/wg_session.h"

namespace vq::wg {
namespace {

using rig::Endpoint;

class NetworkChangeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Key32 key;
        key.fill(9);
        auto r =
            rig::start_data_plane(adapter_.tun, key, 1, log_.sink(), rig::quick_options(clock_));
        ASSERT_TRUE(r) << r.error().text;
        dp_ = std::move(*r);
    }
    void TearDown() override { dp_.reset(); }
    size_t count(const std::string& line) { return log_.count(line); }

    static constexpr const char* kLine =
        "data_plane: network changed — re-racing peers + forcing STUN/NAT refresh";
    rig::PairAdapter adapter_{"tuntest"};
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::unique_ptr<DataPlane> dp_;
    rig::LineLog log_;
};

TEST_F(NetworkChangeTest, EmptyTableOnlyLogsAndForcesRefresh) {
    dp_->network_changed();
    EXPECT_EQ(count(kLine), 1u);
    // The maintenance thread takes the flag at its next tick.
    EXPECT_TRUE(vq::test::wait_until([&] { return !dp_->state()->force_refresh.load(); }));
}

TEST_F(NetworkChangeTest, EveryPeerForgetsItsPathAndIsReRaced) {
    Endpoint lan, wan;
    auto add = [&](uint32_t vid, std::vector<SockAddr> endpoints) {
        PeerSession s;
        s.vid = vid;
        s.public_key = public_key_from_private(Key32{static_cast<uint8_t>(vid)});
        s.wg = std::make_unique<WgSession>(dp_->state()->id.private_key, s.public_key, vid, clock_);
        s.endpoints = std::move(endpoints);
        s.last_initiation = s.session_built = clock_->now();
        vq::MutexLock g(dp_->state()->peers.mu);
        return &dp_->state()->peers.table.emplace(vid, std::move(s)).first->second;
    };
    PeerSession* p = add(2, {lan.addr(), wan.addr()});
    // No candidates and not online: nothing can leave for this one.
    add(3, {});
    {
        vq::MutexLock g(dp_->state()->peers.mu);
        p->confirmed_endpoint = wan.addr();
        p->last_rx = clock_->now();
        p->punch_attempts = 4;
        p->last_punch = clock_->now();
        p->punched = PunchedSocket{wan.addr(), *UdpSocket::bind_v4(0)};
    }
    uint64_t before2 = 0, before3 = 0;
    dp_->network_changed();
    EXPECT_EQ(count(kLine), 1u);
    {
        vq::MutexLock g(dp_->state()->peers.mu);
        const PeerSession& s = dp_->state()->peers.table.at(2);
        EXPECT_FALSE(s.confirmed_endpoint);
        EXPECT_FALSE(s.punched);
        EXPECT_EQ(s.punch_attempts, 0u);
        EXPECT_FALSE(s.last_punch);
        EXPECT_EQ(s.traffic.tx_hs_init, before2 + 1);
        ASSERT_TRUE(s.resend);
        EXPECT_EQ(s.resend->due, clock_->now() + std::chrono::seconds(1));
        EXPECT_EQ(s.last_initiation, clock_->now());
        // Counted even though it had nowhere to go.
        EXPECT_EQ(dp_->state()->peers.table.at(3).traffic.tx_hs_init, before3 + 1);
    }
    for (Endpoint* e : {&lan, &wan}) {
        std::vector<std::vector<uint8_t>> got;
        ASSERT_TRUE(vq::test::wait_until([&] {
            for (auto& d : e->drain()) got.push_back(d);
            return !got.empty();
        }));
        EXPECT_EQ(got[0].size(), 148u);
        EXPECT_EQ(got[0][0], 1);
    }
}

}  // namespace
}  // namespace vq::wg
