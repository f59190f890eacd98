// The path watch in a private network namespace: only changes of the usable
// interfaces count, the first look is only recorded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QFile>
#include <QSignalSpy>

#include <cstring>

#include "path_monitor.h"
#include "qt_testutil.h"

using namespace vq::runner;
using vq::test::qtRunProcess;
using vq::test::qtWaitFor;

namespace {

void ip(const QStringList& args) {
    const auto r = qtRunProcess("ip", args);
    ASSERT_EQ(r.code, 0) << args.join(' ').toStdString() << ": " << r.err.toStdString();
}

// Runs `change` and returns once the monitor has looked at the interfaces after it.
void afterLook(PathMonitor& monitor, const std::function<void()>& change,
               const std::function<bool()>& seen = {}) {
    const int before = monitor.looks();
    change();
    ASSERT_TRUE(qtWaitFor([&] { return monitor.looks() > before && (!seen || seen()); }));
    QCoreApplication::processEvents();
}

}  // namespace

TEST(PathMonitorKey, UsableInterfacesInIndexOrder) {
    auto e = [](const char* name, unsigned index, bool up, bool running, bool address,
                bool loopback = false) {
        return InterfaceEntry{name, index, up, running, loopback, address};
    };
    const struct {
        QList<InterfaceEntry> entries;
        const char* key;
    } cases[] = {
        {{}, "unsatisfied|"},
        {{e("lo", 1, true, true, true, true)}, "unsatisfied|"},
        {{e("wlan0", 3, true, true, true), e("eth0", 2, true, true, true)}, "satisfied|eth0,wlan0"},
        {{e("eth0", 2, true, true, false), e("eth0", 2, true, true, true)}, "satisfied|eth0"},
        {{e("eth0", 2, true, false, true)}, "unsatisfied|"},   // no carrier
        {{e("eth0", 2, false, false, true)}, "unsatisfied|"},  // down
        {{e("eth0", 2, true, true, false)}, "unsatisfied|"},   // no address
        {{e("utun3", 7, true, true, true), e("eth0", 2, true, true, true)}, "satisfied|eth0"},
    };
    for (const auto& c : cases) EXPECT_EQ(interfaceKeyOf(c.entries), QLatin1String(c.key));
}

TEST(PathMonitor, OnlyChangesOfTheUsableInterfacesAreReported) {
    PathMonitor monitor;
    QSignalSpy changed(&monitor, &PathMonitor::networkChanged);
    QString error;
    ASSERT_TRUE(monitor.start(&error)) << error.toStdString();
    EXPECT_EQ(monitor.lastInterfaceKey(), "unsatisfied|");

    // Something that is not usable yet: a link that is down, and its peer that is up
    // without an address. (A veth pair: this kernel may lack the dummy driver.)
    afterLook(monitor, [] {
        ip({"link", "add", "vqpm0", "type", "veth", "peer", "name", "vqpm1"});
        for (const char* link : {"vqpm0", "vqpm1"}) {
            QFile off(QStringLiteral("/proc/sys/net/ipv6/conf/%1/disable_ipv6").arg(link));
            ASSERT_TRUE(off.open(QIODevice::WriteOnly));
            off.write("1");
        }
        ip({"link", "set", "vqpm1", "up"});
    });
    EXPECT_EQ(changed.count(), 0) << "the first look is only recorded";

    afterLook(
        monitor,
        [] {
            ip({"addr", "add", "10.77.0.1/24", "dev", "vqpm0"});
            ip({"link", "set", "vqpm0", "up"});
        },
        [&] { return monitor.lastInterfaceKey() == "satisfied|vqpm0"; });
    EXPECT_EQ(changed.count(), 1);

    afterLook(monitor, [] { ip({"addr", "add", "10.77.1.1/24", "dev", "vqpm0"}); });
    EXPECT_EQ(changed.count(), 1) << "the same interfaces again";

    // Our own tunnel adapter coming up is not a new network.
    const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tun, 0);
    ifreq req{};
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(req.ifr_name, "utun0", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(tun, TUNSETIFF, &req), 0) << strerror(errno);
    afterLook(monitor, [] {
        ip({"addr", "add", "100.64.0.9/32", "dev", "utun0"});
        ip({"link", "set", "utun0", "up"});
    });
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(monitor.lastInterfaceKey(), "satisfied|vqpm0");

    afterLook(
        monitor,
        [] {
            ip({"link", "del", "vqpm0"});
        },
        [&] { return monitor.lastInterfaceKey() == "unsatisfied|"; });
    EXPECT_EQ(changed.count(), 2);
    ::close(tun);
    monitor.stop();
}
