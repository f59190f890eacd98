// Who a connection names: a vid only from a device address of the overlay that came in
// through the tunnel; loopback callers are local, anything else nobody.
#include <gtest/gtest.h>

#include "room_host/caller_identity.h"

namespace {

using vq::app::callerIdentity;

TEST(CallerIdentity, AVidOnlyFromTheTunnelsDeviceRange) {
    struct Case {
        const char* peer;
        const char* local;
        const char* ingress;
        std::optional<qint64> vid;
        bool local_;
    } cases[] = {
        {"fd2f:9c0a:71e4::1:203", "fd2f:9c0a:71e4::5", "utun0", 66051, false},
        {"fd2f:9c0a:71e4:0:0:0:0:5", "fd2f:9c0a:71e4::6", "utun2", 5, false},
        {"fd2f:9c0a:71e4::ffff:ffff", "fd2f:9c0a:71e4::5", "utun0", 4294967295LL, false},
        // The rest of the /48, other prefixes, IPv4: no vid.
        {"fd2f:9c0a:71e4:ffff::ffff:ffff", "fd2f:9c0a:71e4::5", "utun0", std::nullopt, false},
        {"fd2f:9c0a:71e5::1:203", "fd2f:9c0a:71e4::5", "utun0", std::nullopt, false},
        {"fd00::1:203", "fd2f:9c0a:71e4::5", "utun0", std::nullopt, false},
        {"100.64.1.3", "100.64.0.5", "utun0", std::nullopt, false},
        // A device address that did not come through the tunnel.
        {"fd2f:9c0a:71e4::1:203", "fd2f:9c0a:71e4::5", "eth0", std::nullopt, false},
        {"fd2f:9c0a:71e4::1:203", "fd2f:9c0a:71e4::5", "", std::nullopt, false},
        // Loopback is this machine.
        {"127.0.0.1", "127.0.0.1", "lo", std::nullopt, true},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1", "lo", std::nullopt, true},
        {"::1", "::1", "lo", std::nullopt, true},
    };
    for (const auto& c : cases) {
        const auto who = callerIdentity(QHostAddress(c.peer), QHostAddress(c.local), c.ingress);
        EXPECT_EQ(who.vid, c.vid) << c.peer << " via " << c.ingress;
        EXPECT_EQ(who.local, c.local_) << c.peer;
    }
}

}  // namespace
