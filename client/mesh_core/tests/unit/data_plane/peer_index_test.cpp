// The peer table's indexes answer as a walk of the table does: the first peer in the
// table's iteration order that has the key, the session, or the overlay address. Random
// tables with many claims on few values, changed and indexed again.
#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

#include "rig.h"
#include "vq/common/overlay.h"
#include "wireguard/data_plane/state.h"
#include "wireguard/wg_session.h"

namespace vq::wg {
namespace {

// The walks the indexes stand for.
PeerSession* walk_key(PeerTable& t, const Key32& key) {
    for (auto& [vid, p] : t)
        if (p.public_key == key) return &p;
    return nullptr;
}
PeerSession* walk_receiver(PeerTable& t, uint32_t wire_index) {
    for (auto& [vid, p] : t)
        if (p.wg->tunnel().owns_wire_index(wire_index)) return &p;
    return nullptr;
}
PeerSession* walk_v4(PeerTable& t, uint32_t dst) {
    for (auto& [vid, p] : t)
        for (const auto& r : p.routes)
            if (!r.source && r.ipv4 == dst) return &p;
    return nullptr;
}
PeerSession* walk_v6(PeerTable& t, const Ipv6Bytes& dst) {
    for (auto& [vid, p] : t)
        for (const auto& r : p.routes)
            if (r.ipv6 == dst) return &p;
    return nullptr;
}

class PeerIndexTest : public ::testing::Test {
  protected:
    PeerIndexTest() {
        if (sodium_init() < 0) std::abort();
        for (int i = 0; i < 12; ++i) keys_.push_back(public_key_from_private(rig::random_key()));
    }

    // Few distinct values, so that peers often claim the same one.
    Key32 any_key() { return keys_[pick(keys_.size())]; }
    uint32_t any_session() { return 1 + static_cast<uint32_t>(pick(40)); }
    uint32_t any_v4() { return vq::overlay_ipv4(1 + static_cast<uint32_t>(pick(30))); }
    Ipv6Bytes any_v6() { return vq::overlay_ipv6_bytes(1 + static_cast<uint32_t>(pick(30))); }
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    PeerSession random_peer(uint32_t vid) {
        PeerSession p;
        p.vid = vid;
        p.public_key = any_key();
        p.wg = std::make_unique<WgSession>(own_, p.public_key, any_session(), clock_);
        for (size_t r = 0, n = 1 + pick(3); r < n; ++r) {
            PeerRoute route;
            if (pick(4) == 0) route.source = any_v4();
            route.ipv4 = any_v4();
            route.ipv6 = any_v6();
            p.routes.push_back(route);
        }
        return p;
    }

    void expect_agreement(const std::string& when) {
        PeerTable& t = peers_.table;
        for (const auto& k : keys_) EXPECT_EQ(peers_.find_key(k), walk_key(t, k)) << when;
        for (uint32_t s = 0; s <= 41; ++s) {
            uint32_t wire = s << 8 | static_cast<uint32_t>(pick(256));
            EXPECT_EQ(peers_.find_receiver(wire), walk_receiver(t, wire)) << when << " " << s;
        }
        for (uint32_t v = 0; v <= 31; ++v) {
            EXPECT_EQ(peers_.find_route_v4(vq::overlay_ipv4(v)), walk_v4(t, vq::overlay_ipv4(v)))
                << when << " " << v;
            auto v6 = vq::overlay_ipv6_bytes(v);
            EXPECT_EQ(peers_.find_route_v6(v6), walk_v6(t, v6)) << when << " " << v;
        }
    }

    std::mt19937 rng_{20261214};
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    Key32 own_ = rig::random_key();
    std::vector<Key32> keys_;
    PeersGroup peers_;
};

TEST_F(PeerIndexTest, AgreesWithAWalkOfTheTableThroughChanges) {
    uint32_t next_vid = 1;
    for (int round = 0; round < 8; ++round) {
        // Peers go, peers come, peers get other routes; then the table is indexed again.
        for (auto it = peers_.table.begin(); it != peers_.table.end();)
            it = pick(3) == 0 ? peers_.table.erase(it) : std::next(it);
        for (size_t n = 5 + pick(20); n > 0; --n)
            peers_.table.emplace(next_vid, random_peer(next_vid)), ++next_vid;
        for (auto& [vid, p] : peers_.table)
            if (pick(4) == 0) p.routes = random_peer(vid).routes;
        peers_.reindex();
        expect_agreement("round " + std::to_string(round));
    }
}

TEST_F(PeerIndexTest, ASessionReplacedWithAFreshIndexIsFoundByIt) {
    // Every session with an index of its own, as the data plane makes them.
    for (uint32_t vid = 1; vid <= 30; ++vid) {
        PeerSession p = random_peer(vid);
        p.wg = std::make_unique<WgSession>(own_, p.public_key, peers_.take_index(), clock_);
        peers_.table.emplace(vid, std::move(p));
    }
    peers_.reindex();
    for (int round = 0; round < 10; ++round) {
        auto& [vid, p] = *std::next(peers_.table.begin(), pick(peers_.table.size()));
        uint32_t old_index = p.wg->index();
        p.wg = std::make_unique<WgSession>(own_, p.public_key, peers_.take_index(), clock_);
        peers_.session_replaced(vid, old_index);
        expect_agreement("round " + std::to_string(round));
        uint32_t wire = old_index << 8 | 1;
        EXPECT_EQ(peers_.find_receiver(wire), nullptr);
        EXPECT_EQ(peers_.find_receiver(p.wg->index() << 8 | 1), &p);
    }
}

TEST_F(PeerIndexTest, ATableChangedWithoutReindexIsIndexedAgainWhenItsSizeChanged) {
    for (uint32_t vid = 1; vid <= 10; ++vid) peers_.table.emplace(vid, random_peer(vid));
    expect_agreement("never indexed");
    peers_.table.emplace(11, random_peer(11));
    expect_agreement("one more peer");
    peers_.table.erase(peers_.table.begin());
    expect_agreement("one peer fewer");
}

TEST_F(PeerIndexTest, AnEmptyTableFindsNothing) {
    expect_agreement("empty");
    EXPECT_EQ(peers_.find_key(keys_[0]), nullptr);
}

}  // namespace
}  // namespace vq::wg
