// The app's side of the screens around the pane: installation probes through the real
// login shell against the AI tools' stand-ins on PATH, and the snapshots read from a
// real chat service and device records.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "ai_test_support.h"
#include "chat/chat_service.h"
#include "chat_test_fakes.h"
#include "qt_testutil.h"
#include "ui/chat/banners/service_banners.h"
#include "ui/chat/config/service_config_backend.h"
#include "ui/chat/room_panel/panel_rules.h"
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

TEST(ServiceConfigBackend, ProbesTheToolsOnThePathOneByOne) {
    app::aitest::FakeHome home;
    std::filesystem::remove(home.bin() / "agy");
    app::ManualAppTime time(1'741'359'600'000);
    QTemporaryDir dir;
    app::ChatService service(time, app::ChatService::Options{dir.path()});
    vq::test::FakeChatCore core;
    core.others = {device(6, QString(), 45), device(7, QStringLiteral("mini"), std::nullopt)};
    config::ServiceConfigBackend backend(service, core);
    const struct {
        const char* id;
        bool installed;
    } cases[] = {{"claude", true}, {"codex", true}, {"antigravity", false}, {"custom", true}};
    for (const auto& c : cases) {
        const auto got = vq::test::qtRun(backend.isInstalled(QString::fromLatin1(c.id)));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.installed) << c.id;
    }
    const config::ConfigSnapshot s = backend.snapshot();
    EXPECT_EQ(s.myVid, 5);
    ASSERT_EQ(s.devices.size(), 2);
    EXPECT_TRUE(config::deviceOnline(s.devices[0]));   // 45 s
    EXPECT_FALSE(config::deviceOnline(s.devices[1]));  // no age
    const auto plan = config::applyPlan(config::HostTab::myDevices, 6, s.devices, s.myVid);
    EXPECT_EQ(plan.name, QStringLiteral("device-6"));
    EXPECT_EQ(plan.address, device(6, {}, 1).overlayAddress());
    // The service, never wired, knows no vid of this device: a claim answers false.
    EXPECT_EQ(vq::test::qtRun(backend.claimAccountAiHost()), false);
}

TEST(ServiceConfigBackend, SwitchesAndTheAccountHostGoToTheService) {
    app::ManualAppTime time(1'741'359'600'000);
    QTemporaryDir dir;
    app::ChatService service(time, app::ChatService::Options{dir.path()});
    vq::test::FakeChatCore core;
    auto host = device(7, QStringLiteral("mini"), 3);
    host.aiHost = true;
    core.others = {host};
    service.wire(&core, nullptr, nullptr, nullptr);
    config::ServiceConfigBackend backend(service, core);
    config::ConfigSnapshot s = backend.snapshot();
    EXPECT_EQ(s.accountAiHostVid, 7);
    EXPECT_EQ(s.accountAiHostLabel, QStringLiteral("mini"));
    EXPECT_FALSE(s.publicHost);
    ASSERT_TRUE(vq::test::qtRun(backend.setPublicHost(true)));
    ASSERT_TRUE(vq::test::qtRun(backend.setPublicHostAllowExec(true)));
    EXPECT_TRUE(service.config().publicHost);
    EXPECT_TRUE(service.config().publicHostAllowExec);
    s = backend.snapshot();
    EXPECT_TRUE(s.publicHost);
    EXPECT_TRUE(s.publicHostAllowExec);
    // A hook, when given, stands in for the service.
    config::ServiceConfigBackend::Hooks hooks;
    hooks.hostLoadLine = [] { return QStringLiteral("동시 실행 1/4"); };
    hooks.accountAiHostLabel = [] { return std::optional<QString>(); };
    backend.setHooks(hooks);
    s = backend.snapshot();
    EXPECT_EQ(s.hostLoadLine, QStringLiteral("동시 실행 1/4"));
    EXPECT_FALSE(s.accountAiHostLabel);
}

TEST(ServiceBanners, ReadTheServiceAndTheDeviceList) {
    app::ManualAppTime time(1'741'359'600'000);
    QTemporaryDir dir;
    app::ChatService service(time, app::ChatService::Options{dir.path()});
    const app::ApprovalRequest here{
        QStringLiteral("a"), QStringLiteral("Bash"), QStringLiteral("rm"), {}, {}, {}, 0,
        QStringLiteral("t1")};
    const app::ApprovalRequest elsewhere{
        QStringLiteral("b"), QStringLiteral("Bash"), QStringLiteral("rm"), {}, {}, {}, 0,
        QStringLiteral("t2")};
    const auto s = banners::bannerSnapshot(service, {device(6, QStringLiteral("mini"), 10)},
                                           {here, elsewhere}, QStringLiteral("t1"));
    EXPECT_FALSE(s.host.remoteHost);
    EXPECT_EQ(s.host.queued, 0);
    ASSERT_EQ(s.approvals.size(), 1);
    EXPECT_EQ(s.approvals[0].id, QStringLiteral("a"));
    EXPECT_EQ(banners::hostBanner(s.host, time.nowMs()).kind, banners::HostBannerKind::none);
}

TEST(PanelDevices, OwnDevicesFromTheList) {
    auto shared = device(9, QStringLiteral("their"), 3);
    shared.sharedFromAccount = 77;
    shared.sharedFromEmail = QStringLiteral("other@x");
    const auto own =
        panel::ownDevices({device(6, QStringLiteral("mini"), 10), shared}, QStringLiteral("me@x"));
    ASSERT_EQ(own.size(), 2);
    EXPECT_EQ(own[0].owner, QStringLiteral("me@x"));
    EXPECT_FALSE(own[0].sharedFromOther);
    EXPECT_EQ(own[1].owner, QStringLiteral("other@x"));
    EXPECT_TRUE(own[1].sharedFromOther);
    // A shared device is never offered as an own bot.
    EXPECT_TRUE(panel::addableDevices({own[1]}, 5, {}).isEmpty());
}

}  // namespace
}  // namespace vq::chat
