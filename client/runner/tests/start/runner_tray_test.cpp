// The tray the runner's start-up builds, over the application state of the real start
// (coord_dev_server and libmesh_core.so in the test's network namespace; the daemon a
// stand-in that answers by command): an action the daemon refuses is said to the user
// with the daemon's reason, as the devices view says it.
#include <gtest/gtest.h>

#include "coord_fixture.h"
#include "core/app_state.h"
#include "core/session.h"
#include "fake_daemon.h"
#include "i18n/tr.h"
#include "root/app_services.h"
#include "root/startup.h"
#include "runner_shell.h"
#include "shell/main_window.h"
#include "tray/tray_controller.h"
#include "ui/cloud/backup_section.h"
#include "ui/shot.h"
#include "ui/snack_host.h"
#include "ui/vq_toast.h"
#include "util/app_time.h"

namespace {

using namespace std::chrono_literals;
using vq::app::TrayController;
using vq::test::qtRun;

class RunnerTray : public vq::test::AppDirFixture {
  protected:
    void SetUp() override {
        AppDirFixture::SetUp();
        vq::setVqToastObserver([this](const QString& text, bool error) {
            toasts.append({text, error});
        });
    }
    void TearDown() override {
        vq::setVqToastObserver({});
        // The backup screen's first read of the daemon ends before the root goes, or its
        // frame would be left waiting (its later reads follow the test's clock).
        if (shell && shell->window())
            if (auto* backup = shell->window()->findChild<vq::app::cloud::BackupDesktopSection*>())
                vq::test::qtWaitFor([backup] { return backup->refreshes() > 0; });
        if (root) qtRun(root->services().state().settle());
        shell.reset();
        root.reset();
        daemon.reset();
        AppDirFixture::TearDown();
    }
    // The app started signed in, the device registered and its tunnel up through the
    // stand-in daemon.
    void start() {
        daemon = std::make_unique<vq::test::CommandDaemon>();
        const int64_t acct = account("tray@x.test");
        ASSERT_TRUE(vq::app::saveSession({QString(64, 'e'), acct, 1, "owner", std::nullopt}));
        vq::app::AppServices::Options o;
        o.time = &time;  // waits (helper polls, install probes) return at once
        o.state.tickInterval = 1h;
        root = std::make_unique<vq::app::ProgramRoot>(o);
        shell = std::make_unique<vq::runner::RunnerShell>(*root, std::nullopt);
        const auto loggedIn = qtRun(vq::app::runMacosApp(*shell, *root));
        ASSERT_TRUE(loggedIn && *loggedIn);
        vq::app::MacosAppState& state = root->services().state();
        state.adoptSignIn(acct, acct + 1000, QStringLiteral("tray@x.test"));
        ASSERT_TRUE(qtRun(state.registerDevice()));
        ASSERT_TRUE(qtRun(state.settle()));
        ASSERT_EQ(state.tunnel().tunnelState, vq::app::TunnelState::active);
        ASSERT_NE(shell->tray(), nullptr);
        vq::setCurrentLang(vq::AppLang::en);
    }
    QString vpnHeader() const {
        for (const auto& item : shell->tray()->menuItems())
            if (item.key == QLatin1String("vpn_header")) return item.label;
        return {};
    }
    // The toast the window shows now, once it is up.
    QString shownToast() const {
        vq::SnackHost* host = vq::SnackHost::of(shell->window());
        if (!host || !vq::waitFor([host] { return host->currentToast() != nullptr; })) return {};
        return host->currentText();
    }

    struct Toast {
        QString text;
        bool error;
    };
    vq::app::ManualAppTime time;
    std::unique_ptr<vq::test::CommandDaemon> daemon;
    std::unique_ptr<vq::app::ProgramRoot> root;
    std::unique_ptr<vq::runner::RunnerShell> shell;
    QList<Toast> toasts;
};

// "Exit via" a device whose exit cannot relay: VPN mode stays off, and the window says why
// in red, with the text the devices view shows for the same refusal.
TEST_F(RunnerTray, ARefusedExitIsToastedWithTheReason) {
    ASSERT_NO_FATAL_FAILURE(start());
    daemon->reply("set_vpn_consume", R"({"ok":false,"error":"exit 8 is not reachable"})");
    ASSERT_TRUE(qtRun(shell->tray()->setVpnMode(8)));
    ASSERT_EQ(daemon->count("set_vpn_consume"), 1);
    EXPECT_EQ(daemon->requests("set_vpn_consume")[0]["exit_virtual_id"], 8);
    EXPECT_FALSE(root->services().state().tunnel().vpnExitVid);
    EXPECT_EQ(vpnHeader(), QStringLiteral("VPN mode: OFF"));
    ASSERT_EQ(toasts.size(), 1);
    EXPECT_TRUE(toasts[0].text.startsWith("The selected exit could not relay internet traffic"))
        << toasts[0].text.toStdString();
    EXPECT_TRUE(toasts[0].error);
    EXPECT_EQ(shownToast(), toasts[0].text);
    vq::shot(shell->window(), QStringLiteral("tray-refused-exit"), QSize(1000, 700));
}

// The window closed to the tray and no tray host to notify through (as on this offscreen
// desktop): the refused gate role brings the window forward to say it.
TEST_F(RunnerTray, ARefusalWhileTheWindowIsHiddenBringsItForward) {
    ASSERT_NO_FATAL_FAILURE(start());
    daemon->reply("set_exit_gateway", R"({"ok":false,"error":"exit: no uplink"})");
    shell->window()->hide();
    ASSERT_TRUE(qtRun(shell->tray()->toggleShareAsExit()));
    ASSERT_EQ(daemon->count("set_exit_gateway"), 1);
    ASSERT_EQ(toasts.size(), 1);
    EXPECT_EQ(toasts[0].text, QStringLiteral("set_exit_gateway failed: exit: no uplink"));
    EXPECT_TRUE(toasts[0].error);
    EXPECT_TRUE(shell->window()->isVisible());
    EXPECT_EQ(shownToast(), toasts[0].text);

    // Switched off (taken) and on again, refused in the same words: said again.
    daemon->replyOnce("set_exit_gateway", R"({"ok":true})");
    ASSERT_TRUE(qtRun(shell->tray()->toggleShareAsExit()));
    EXPECT_EQ(toasts.size(), 1);
    ASSERT_TRUE(qtRun(shell->tray()->toggleShareAsExit()));
    ASSERT_EQ(daemon->count("set_exit_gateway"), 3);
    ASSERT_EQ(toasts.size(), 2);
    EXPECT_EQ(toasts[1].text, toasts[0].text);
}

}  // namespace
