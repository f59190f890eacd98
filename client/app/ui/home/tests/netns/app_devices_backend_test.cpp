// The devices views' backend over the real application state, in this test's private
// network namespace: coord_dev_server and the core library are real, the daemon is a
// stand-in that answers by command (or nobody listens at all).
#include <gtest/gtest.h>

#include <QFile>
#include <QTest>

#include "chat/chat_service.h"
#include "coord_fixture.h"
#include "core/app_services.h"
#include "core/app_state.h"
#include "core/session.h"
#include "fake_daemon.h"
#include "i18n/tr.h"
#include "shell/main_window.h"
#include "ui/home/app_devices_backend.h"
#include "ui/home/devices_section.h"
#include "ui/snack_host.h"
#include "ui/vq_theme.h"
#include "ui/vq_toast.h"
#include "util/app_time.h"

namespace {

using namespace std::chrono_literals;
using vq::app::MacosAppState;
using vq::home::AppDevicesBackend;
using vq::home::DevicesSnapshot;
using vq::home::TunnelPhase;
using vq::test::AppDirFixture;
using vq::test::CommandDaemon;
using vq::test::qtRun;
using vq::test::qtWaitFor;

// The root's own chat room service stands behind the rooms' part.
class DevicesBackendTest : public AppDirFixture {
  protected:
    void SetUp() override {
        AppDirFixture::SetUp();
        vq::setCurrentLang(vq::AppLang::en);
        vq::applyVqTheme(vq::VqPalette::light());
        vq::setVqToastObserver([this](const QString& text, bool error) {
            toasts.append({text, error});
        });
    }
    void TearDown() override {
        vq::setVqToastObserver({});
        if (services) qtRun(services->state().settle());
        backend.reset();
        services.reset();
        daemon.reset();
        AppDirFixture::TearDown();
    }
    MacosAppState& makeState() {
        vq::app::AppServices::Options o;
        o.time = &time;  // waits (helper polls, install probes) return at once
        o.state.tickInterval = 1h;
        services = std::make_unique<vq::app::AppServices>(o);
        services->native().setLogFile(appDir + "/dax_log.txt");
        backend = std::make_shared<AppDevicesBackend>(
            services->state(), services->chat(),
            AppDevicesBackend::Hooks{.showLogin = [this] { ++loginPages; }});
        return services->state();
    }
    // A signed-in, registered state of a new account.
    MacosAppState& registered() {
        MacosAppState& s = makeState();
        const int64_t acct = account("owner@x.test");
        s.adoptSignIn(acct, acct + 1000, std::nullopt);
        EXPECT_TRUE(qtRun(s.registerDevice()));
        EXPECT_TRUE(qtRun(s.settle()));
        return s;
    }
    struct Toast {
        QString text;
        bool error;
    };
    std::unique_ptr<CommandDaemon> daemon;
    vq::app::ManualAppTime time;
    std::unique_ptr<vq::app::AppServices> services;
    std::shared_ptr<AppDevicesBackend> backend;
    QList<Toast> toasts;
    int loginPages = 0;
};

TEST_F(DevicesBackendTest, TheListCountsAsLoadedOnlyOnceATickFetchedIt) {
    daemon = std::make_unique<CommandDaemon>();
    MacosAppState& s = makeState();
    EXPECT_FALSE(backend->snapshot().devicesLoaded);
    const int64_t acct = account("owner@x.test");
    s.adoptSignIn(acct, acct + 1000, std::nullopt);
    ASSERT_TRUE(qtRun(s.registerDevice()));
    // The registration's first tick fetched the list.
    ASSERT_TRUE(qtRun(s.settle()));
    const DevicesSnapshot snap = backend->snapshot();
    EXPECT_EQ(snap.registration, vq::home::RegPhase::registered);
    EXPECT_EQ(snap.tunnel, TunnelPhase::active);
    EXPECT_EQ(snap.vid, s.registration().vid);
    EXPECT_TRUE(snap.devicesLoaded);
    EXPECT_FALSE(snap.overlayIpv4.isEmpty());
    EXPECT_EQ(snap.statusLabel, "Connected");
    EXPECT_EQ(snap.tunnelStatusLabel, s.tunnelStatusLabel());
}

TEST_F(DevicesBackendTest, AnExitTheDaemonRefusesLeavesVpnOffAndIsToasted) {
    daemon = std::make_unique<CommandDaemon>();
    daemon->reply("set_vpn_consume", R"({"ok":false,"error":"exit 8 is not reachable"})");
    makeState();
    QWidget window;
    window.resize(1000, 700);
    vq::SnackHost::install(&window);
    auto* view = new vq::home::DevicesSection(backend, &window);
    window.show();
    ASSERT_TRUE(qtRun(view->setVpnMode(8)));
    EXPECT_FALSE(services->state().tunnel().vpnExitVid);
    EXPECT_FALSE(view->vpnBusy());
    ASSERT_EQ(toasts.size(), 1);
    EXPECT_TRUE(toasts[0].text.startsWith("The selected exit could not relay internet traffic"))
        << toasts[0].text.toStdString();
    EXPECT_TRUE(toasts[0].error);
    ASSERT_EQ(daemon->count("set_vpn_consume"), 1);
    EXPECT_EQ(daemon->requests("set_vpn_consume")[0]["exit_virtual_id"], 8);
    // Switching it off again fails with the daemon's own text.
    ASSERT_TRUE(qtRun(view->setVpnMode(std::nullopt)));
    ASSERT_EQ(toasts.size(), 2);
    EXPECT_EQ(toasts[1].text, "set_vpn_consume failed: exit 8 is not reachable");
}

TEST_F(DevicesBackendTest, TheGateRefusedByTheDaemonIsToasted) {
    daemon = std::make_unique<CommandDaemon>();
    MacosAppState& s = registered();
    ASSERT_EQ(s.tunnel().tunnelState, vq::app::TunnelState::active);
    daemon->reply("set_exit_gateway", R"({"ok":false,"error":"exit: no uplink"})");
    QWidget window;
    vq::SnackHost::install(&window);
    auto* view = new vq::home::DevicesSection(backend, &window);
    ASSERT_TRUE(qtRun(view->toggleShareAsExit()));
    ASSERT_EQ(toasts.size(), 1);
    EXPECT_EQ(toasts[0].text, "set_exit_gateway failed: exit: no uplink");
    EXPECT_TRUE(toasts[0].error);
}

TEST_F(DevicesBackendTest, LogOutWithTheDaemonStoppedReachesTheLoginPage) {
    // Nobody listens on the daemon's port.
    MacosAppState& s = makeState();
    s.adoptSignIn(1, 2, QStringLiteral("owner@x.test"));
    ASSERT_TRUE(vq::app::saveSession(
        {QStringLiteral("token"), 1, 2, QStringLiteral("owner"), QStringLiteral("owner@x.test")}));
    ASSERT_TRUE(QFile::exists(appDir + "/vq_session.json"));
    s.setLoggedIn(true);
    vq::app::MainWindow window(true);
    backend = std::make_shared<AppDevicesBackend>(
        s, services->chat(), AppDevicesBackend::Hooks{.showLogin = [&window] {
            window.showPage(vq::app::MainWindow::Page::login);
        }});
    ASSERT_EQ(window.page(), vq::app::MainWindow::Page::home);
    ASSERT_TRUE(qtRun(backend->logOut()));
    EXPECT_EQ(window.page(), vq::app::MainWindow::Page::login);
    EXPECT_FALSE(QFile::exists(appDir + "/vq_session.json"));
    EXPECT_FALSE(s.login().loggedIn);
    EXPECT_TRUE(qtWaitFor([&] {
        return vq::test::readFileBytes(appDir + "/vq_client.log")
            .contains("settings: log-out: disconnect failed: ");
    }));
}

}  // namespace
