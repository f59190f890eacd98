// The pane banners' snapshot read from a real chat service: what each change of the
// service makes the snapshot, and the banner drawn from it, say.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <functional>

#include "chat/chat_service.h"
#include "chat_test_fakes.h"
#include "qt_testutil.h"
#include "ui/chat/banners/service_banners.h"
#include "util/app_time.h"

namespace vq::chat {
namespace {

app::coordinator::RemoteDevice device(qint64 vid, const QString& name, std::optional<qint64> age) {
    app::coordinator::RemoteDevice d;
    d.virtualId = vid;
    d.deviceName = name;
    d.lastSeenAgoSecs = age;
    return d;
}

// The banners' snapshot over a service bound to an account that follows another device as
// its AI host (in the test's own namespace, where that host does not answer): each change of the
// service, and what the snapshot (and the banner drawn from it) then says. A guest room's own marks
// follow its host over a real room host server (ui/home/tests/netns/home_join_test.cpp).
TEST(ServiceBanners, FollowTheServicesState) {
    app::ManualAppTime time(1'741'359'600'000);
    QTemporaryDir dir;
    ASSERT_TRUE(QDir().mkpath(dir.path() + QStringLiteral("/chat/42")));
    {
        QFile f(dir.path() + QStringLiteral("/chat/42/chat_config.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(
            R"({"remoteHost":"100.65.2.42","remoteHostVid":66090,"remoteHostName":"studio-mac"})");
    }
    vq::test::FakeChatCore core;
    core.accountValue = 42;
    core.others = {device(66090, QStringLiteral("studio-mac"), 10)};
    app::ChatService service(time, app::ChatService::Options{dir.path()});
    service.wire(&core, nullptr, nullptr, nullptr);
    ASSERT_TRUE(vq::test::qtRun(service.bindAccount(42)));
    ASSERT_TRUE(service.loaded());
    const QString thread = QStringLiteral("1741359000001_t");
    const auto entry = [&](const char* cid) {
        app::OutboxEntry e;
        e.threadId = thread;
        e.cid = QString::fromLatin1(cid);
        e.text = QStringLiteral("later");
        return e;
    };

    struct Step {
        const char* name;
        std::function<void()> act;
        std::function<void(const banners::BannerSnapshot&)> check;
        banners::HostBannerKind banner;
    };
    const QList<Step> steps = {
        {"the remote AI host answers: its label, seen 10 s ago",
         [&] { service.setHostReachable(true); },
         [](const banners::BannerSnapshot& s) {
             EXPECT_TRUE(s.host.remoteHost);
             EXPECT_EQ(s.host.remoteHostLabel, QStringLiteral("studio-mac (100.65.2.42)"));
             EXPECT_TRUE(s.host.hostDeviceKnown);
             EXPECT_EQ(s.host.hostLastSeenAge, 10);
             EXPECT_EQ(s.host.remoteReachable, std::optional<bool>(true));
         },
         banners::HostBannerKind::none},
        {"the host does not answer", [&] { service.setHostReachable(false); },
         [](const banners::BannerSnapshot& s) {
             EXPECT_EQ(s.host.remoteReachable, std::optional<bool>(false));
         },
         banners::HostBannerKind::remote},
        {"two messages wait in the outbox",
         [&] {
             service.mirror().restoreOutbox({entry("c1"), entry("c2")});
         },
         [](const banners::BannerSnapshot& s) { EXPECT_EQ(s.host.queued, 2); },
         banners::HostBannerKind::remote},
        {"an engine could not start: the setup notice",
         [&] { service.setSetupHint(QStringLiteral("Install Claude Code first.")); },
         [](const banners::BannerSnapshot& s) {
             EXPECT_EQ(s.setupNotice, QStringLiteral("Install Claude Code first."));
         },
         banners::HostBannerKind::remote},
        {"dismissed", [&] { service.clearSetupHint(); },
         [](const banners::BannerSnapshot& s) { EXPECT_FALSE(s.setupNotice); },
         banners::HostBannerKind::remote},
        {"it answers again, the outbox sent",
         [&] {
             service.setHostReachable(true);
             service.mirror().restoreOutbox({});
         },
         [](const banners::BannerSnapshot& s) {
             EXPECT_EQ(s.host.remoteReachable, std::optional<bool>(true));
             EXPECT_EQ(s.host.queued, 0);
         },
         banners::HostBannerKind::none},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        // As the pane reads it: the device list of the app core.
        const auto s = banners::bannerSnapshot(service, service.appCore()->devices(), {}, thread);
        step.check(s);
        EXPECT_EQ(banners::hostBanner(s.host, time.nowMs()).kind, step.banner);
    }
    EXPECT_TRUE(service.shutDown(std::chrono::seconds(20)));
}

}  // namespace
}  // namespace vq::chat
