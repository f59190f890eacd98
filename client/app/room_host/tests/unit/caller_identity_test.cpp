// Who a peer address names: only an overlay IPv6 address carries a vid.
#include <gtest/gtest.h>

#include "room_host/caller_identity.h"

namespace {

using vq::app::isLoopbackPeer;
using vq::app::vidFromPeer;

TEST(CallerIdentity, AVidOnlyFromTheOverlayPrefix) {
    struct Case {
        const char* peer;
        std::optional<qint64> vid;
        bool loopback;
    } cases[] = {
        {"fd2f:9c0a:71e4::1:203", 66051, false},
        {"fd2f:9c0a:71e4:0:0:0:0:5", 5, false},
        {"fd2f:9c0a:71e4:ffff::ffff:ffff", 4294967295LL, false},
        {"fd2f:9c0a:71e5::1:203", std::nullopt, false},  // outside the /48
        {"fd00::1:203", std::nullopt, false},
        {"100.64.1.3", std::nullopt, false},
        {"127.0.0.1", std::nullopt, true},
        {"::ffff:127.0.0.1", std::nullopt, true},
        {"::1", std::nullopt, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vidFromPeer(QHostAddress(c.peer)), c.vid) << c.peer;
        EXPECT_EQ(isLoopbackPeer(QHostAddress(c.peer)), c.loopback) << c.peer;
    }
}

}  // namespace
