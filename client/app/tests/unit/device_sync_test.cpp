// What the synchronisation tick makes of a device list: this device's entry, the guests'
// capabilities and the peers it hands the daemon.
#include "core/device_sync.h"

#include <gtest/gtest.h>

namespace {

using namespace vq::app;
using coordinator::DeviceShareGrant;
using coordinator::RemoteDevice;

constexpr qint64 kLive = 45;

RemoteDevice device(qint64 vid, QString key, QStringList endpoints,
                    std::optional<qint64> seenAgo = std::nullopt, QString ipv4 = {}) {
    RemoteDevice d;
    d.virtualId = vid;
    d.wgPublicKey = std::move(key);
    d.endpoints = std::move(endpoints);
    d.lastSeenAgoSecs = seenAgo;
    d.ipv4 = std::move(ipv4);
    return d;
}

const QString kKey = QString(64, u'a');
const QString kZeroKey = QString(64, u'0');
const QStringList kEndpoint = {QStringLiteral("203.0.113.5:51820")};

TEST(DeviceSync, PeersTable) {
    struct Case {
        const char* name;
        RemoteDevice device;
        bool peer;     // handed to the daemon
        QString ipv4;  // its overlay address there
        bool live = false;
    } cases[] = {
        {"listed address, seen just now", device(7, kKey, kEndpoint, 0, "100.64.0.9"), true,
         "100.64.0.9", true},
        {"no address listed: the vid's", device(7, kKey, kEndpoint, 10), true, "100.64.0.7", true},
        {"0.0.0.0 listed: the vid's", device(7, kKey, kEndpoint, 10, "0.0.0.0"), true, "100.64.0.7",
         true},
        {"seen at the limit", device(7, kKey, kEndpoint, kLive), true, "100.64.0.7", true},
        {"seen past the limit", device(7, kKey, kEndpoint, kLive + 1), true, "100.64.0.7", false},
        {"never seen", device(7, kKey, kEndpoint), true, "100.64.0.7", false},
        {"no endpoint", device(7, kKey, {}, 0), false, {}},
        {"no key", device(7, {}, kEndpoint, 0), false, {}},
        {"all-zero key", device(7, kZeroKey, kEndpoint, 0), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto peers = device_sync::peerConfigsOf({c.device}, kLive);
        ASSERT_EQ(peers.size(), c.peer ? 1 : 0);
        if (!c.peer) continue;
        EXPECT_EQ(peers[0].virtualId, 7);
        EXPECT_EQ(peers[0].wgPublicKey, kKey);
        EXPECT_EQ(peers[0].endpoints, kEndpoint);
        EXPECT_EQ(peers[0].ipv4, c.ipv4);
        EXPECT_EQ(peers[0].live, c.live);
    }
}

TEST(DeviceSync, PeersKeepTheListsOrder) {
    const auto peers = device_sync::peerConfigsOf(
        {device(9, kKey, kEndpoint), device(3, kKey, {}), device(5, kKey, kEndpoint)}, kLive);
    ASSERT_EQ(peers.size(), 2);
    EXPECT_EQ(peers[0].virtualId, 9);
    EXPECT_EQ(peers[1].virtualId, 5);
}

TEST(DeviceSync, GuestCapabilitiesTable) {
    auto grant = [](const char* addr, qint64 caps) {
        DeviceShareGrant g;
        g.granteeIpv4 = QString::fromUtf8(addr);
        g.capabilities = caps;
        return g;
    };
    struct Case {
        const char* name;
        QList<DeviceShareGrant> grants;
        QStringList addrs;  // of the caps sent, in the grants' order
        QStringList signature;
        QStringList aiGuests;
    } cases[] = {
        {"none", {}, {}, {}, {}},
        {"one folder guest", {grant("100.64.0.7", 1)}, {"100.64.0.7"}, {"100.64.0.7:1"}, {}},
        {"an AI guest (capability 8)",
         {grant("100.64.0.7", 9)},
         {"100.64.0.7"},
         {"100.64.0.7:9"},
         {"100.64.0.7"}},
        {"no address yet: nothing", {grant("0.0.0.0", 9)}, {}, {}, {}},
        {"the signature sorted, the caps as granted",
         {grant("100.64.0.9", 1), grant("0.0.0.0", 1), grant("100.64.0.7", 8)},
         {"100.64.0.9", "100.64.0.7"},
         {"100.64.0.7:8", "100.64.0.9:1"},
         {"100.64.0.7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const device_sync::GuestCaps g = device_sync::guestCapsOf(c.grants);
        QStringList addrs;
        for (const auto& cap : g.caps) addrs.append(cap.addr);
        EXPECT_EQ(addrs, c.addrs);
        EXPECT_EQ(g.signature, c.signature);
        EXPECT_EQ(g.aiGuests, c.aiGuests);
    }
    // The capabilities themselves go as granted.
    const auto g = device_sync::guestCapsOf({grant("100.64.0.7", 13)});
    ASSERT_EQ(g.caps.size(), 1);
    EXPECT_EQ(g.caps[0].capabilities, 13);
}

TEST(DeviceSync, SplitTakesTheFirstOwnEntry) {
    RemoteDevice first = device(5, kKey, kEndpoint, 0, "100.64.0.5");
    RemoteDevice again = device(5, kKey, kEndpoint, 0, "100.64.0.6");
    const auto split = device_sync::splitDevices(
        {device(7, kKey, kEndpoint), first, device(9, kKey, kEndpoint), again}, 5);
    ASSERT_TRUE(split.self.has_value());
    EXPECT_EQ(split.self->ipv4, QStringLiteral("100.64.0.5"));
    ASSERT_EQ(split.others.size(), 2);
    EXPECT_EQ(split.others[0].virtualId, 7);
    EXPECT_EQ(split.others[1].virtualId, 9);
    EXPECT_FALSE(device_sync::splitDevices({device(7, kKey, kEndpoint)}, 5).self.has_value());
}

}  // namespace
