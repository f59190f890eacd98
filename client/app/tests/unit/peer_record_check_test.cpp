// What a hostile device list cannot make the app send to the daemon as peers.
#include "core/peer_record_check.h"

#include <gtest/gtest.h>

#include "util/overlay_address.h"
#include "vq/schema/client.h"

namespace {

using namespace vq::app;
using vq::app::service_client::PeerConfig;

PeerConfig peer(qint64 vid, QString ipv4 = {}) {
    PeerConfig p;
    p.virtualId = vid;
    p.wgPublicKey = QString(64, u'a');
    p.endpoints = {QStringLiteral("203.0.113.5:51820")};
    p.ipv4 = std::move(ipv4);
    return p;
}

TEST(PeerRecordCheck, BadRecordsTable) {
    PeerCheckContext context;
    context.ownIpv4 = QStringLiteral("100.64.0.5");
    context.neverRouted = {0x6440000a /* the coordination server, 100.64.0.10 */,
                           0x6440000b /* a relay, 100.64.0.11 */};
    const QString notItsOwn = QStringLiteral(", the overlay address of its virtual id");
    struct Case {
        const char* name;
        PeerConfig peer;
        QString dropped;  // empty: taken
    } cases[] = {
        {"its overlay address", peer(7, "100.64.0.7"), {}},
        {"no address: the vid's", peer(7), {}},
        {"0.0.0.0: the vid's", peer(7, "0.0.0.0"), {}},
        {"highest vid", peer(4194303, "100.127.255.255"), {}},
        {"a public resolver", peer(7, "8.8.8.8"), "its ipv4 8.8.8.8 is not 100.64.0.7" + notItsOwn},
        {"loopback", peer(7, "127.0.0.1"), "its ipv4 127.0.0.1 is not 100.64.0.7" + notItsOwn},
        {"another vid's address", peer(7, "100.64.0.8"),
         "its ipv4 100.64.0.8 is not 100.64.0.7" + notItsOwn},
        {"outside 100.64.0.0/10", peer(7, "100.128.0.7"),
         "its ipv4 100.128.0.7 is not 100.64.0.7" + notItsOwn},
        {"the network address", peer(7, "100.64.0.0"),
         "its ipv4 100.64.0.0 is not 100.64.0.7" + notItsOwn},
        {"no address text", peer(7, "x\ny"), "its ipv4 x?y is not 100.64.0.7" + notItsOwn},
        {"vid 0", peer(0), "its virtual id is outside 1-4194303"},
        {"negative vid", peer(-7), "its virtual id is outside 1-4194303"},
        {"vid past 22 bits", peer(4194304 + 7), "its virtual id is outside 1-4194303"},
        {"vid past 32 bits", peer(qint64(1) << 40), "its virtual id is outside 1-4194303"},
        {"this device's own address", peer(5), "its address 100.64.0.5 is this device's own"},
        {"the coordination server", peer(10),
         "its address 100.64.0.10 is the coordination server's or a relay's"},
        {"a relay", peer(11, "100.64.0.11"),
         "its address 100.64.0.11 is the coordination server's or a relay's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PeerCheckResult r = checkPeerRecords({c.peer}, context);
        if (c.dropped.isEmpty()) {
            EXPECT_EQ(r.peers.size(), 1);
            EXPECT_TRUE(r.dropped.isEmpty()) << r.dropped.join(u'|').toStdString();
            continue;
        }
        EXPECT_TRUE(r.peers.isEmpty());
        ASSERT_EQ(r.dropped.size(), 1);
        EXPECT_EQ(r.dropped[0],
                  QStringLiteral("peer vid %1 left out: ").arg(c.peer.virtualId) + c.dropped);
    }
}

TEST(PeerRecordCheck, DuplicatesGoAndEndpointsAreBounded) {
    PeerConfig many = peer(9);
    for (int i = 0; i < 100; ++i) many.endpoints << QStringLiteral("203.0.113.%1:51820").arg(i);
    PeerConfig otherKey = peer(7);
    otherKey.wgPublicKey = QString(64, u'b');
    const PeerCheckResult r = checkPeerRecords({many, peer(7), otherKey, peer(9)}, {});
    ASSERT_EQ(r.peers.size(), 2);
    EXPECT_EQ(r.peers[0].virtualId, 9);
    EXPECT_EQ(r.peers[0].endpoints, many.endpoints.mid(0, kMaxPeerEndpoints));
    EXPECT_EQ(r.peers[1].wgPublicKey, QString(64, u'a'));
    EXPECT_EQ(r.dropped,
              QStringList({"peer vid 7 left out: an earlier device of the list has the same "
                           "virtual id",
                           "peer vid 9 left out: an earlier device of the list has the same "
                           "virtual id"}));
}

TEST(PeerRecordCheck, OwnAddressFromTheServer) {
    struct Case {
        QString listed;
        QString refusal;
    } cases[] = {
        {"100.64.0.5", {}},
        {"100.127.255.255", {}},
        {"100.64.0.0", "100.64.0.0 is the overlay's network address, not a device's"},
        {"8.8.8.8", "8.8.8.8 is outside 100.64.0.0/10"},
        {"127.0.0.1", "127.0.0.1 is outside 100.64.0.0/10"},
        {"100.128.0.1", "100.128.0.1 is outside 100.64.0.0/10"},
        {"not an address", "not an address is not a dotted IPv4 address"},
        {"100.64.0.5 ", "100.64.0.5  is not a dotted IPv4 address"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ownAddressRefusal(c.listed), c.refusal) << c.listed.toStdString();
}

// The largest list the cap lets through still fits the daemon's request limit.
TEST(PeerRecordCheck, LargestListFitsTheDaemonsRequestLimit) {
    QList<PeerConfig> list;
    for (qint64 v = kMaxOverlayVid - kMaxDevices + 1; v <= kMaxOverlayVid; ++v) {
        PeerConfig p = peer(v);
        p.ipv4 = overlayAddressFor(v);
        p.endpoints.clear();
        for (int i = 0; i < 20; ++i) p.endpoints << QStringLiteral("255.255.255.255:65535");
        p.mySourceIpv4 = QStringLiteral("255.255.255.255");
        list << p;
    }
    const PeerCheckResult r = checkPeerRecords(list, {});
    vq::helper::SetPeers members;
    for (const auto& p : r.peers) {
        auto w = p.toSchema();
        ASSERT_TRUE(w);
        members.peers.push_back(std::move(*w));
    }
    const vq::helper::Request req = std::move(members);
    EXPECT_LT(vq::helper::write_request(req).dump().size(), size_t(4) << 20);
}

}  // namespace
