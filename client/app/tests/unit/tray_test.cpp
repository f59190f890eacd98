#include <gtest/gtest.h>

#include <QMenu>
#include <QPainter>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>

#include <stdexcept>

#include "i18n/tr.h"
#include "tray/tray_controller.h"
#include "ui/shot.h"
#include "util/app_time.h"

using namespace vq;
using namespace vq::app;

namespace {

using Tunnel = TrayState::Tunnel;

TrayActions noActions() {
    TrayActions a;
    a.showLoginWindow = a.showWindow = a.toggleConnection = a.toggleShareAsExit =
        a.openAdminConsole = a.logOut = a.quit = [] {};
    a.setVpnMode = [](std::optional<qint64>) {};
    return a;
}

TrayState signedIn() {
    TrayState s;
    s.loggedIn = true;
    s.hostname = QStringLiteral("studio");
    s.email = QStringLiteral("kim@example.com");
    return s;
}

const TrayItem* find(const QList<TrayItem>& items, const QString& key) {
    for (const TrayItem& i : items)
        if (i.key == key) return &i;
    return nullptr;
}

QStringList keys(const QList<TrayItem>& items) {
    QStringList k;
    for (const TrayItem& i : items) k << (i.type == TrayItem::Type::separator ? "-" : i.key);
    return k;
}

class TrayMenuTest : public ::testing::Test {
  protected:
    void SetUp() override { setCurrentLang(AppLang::en); }
};

TEST_F(TrayMenuTest, SignedOutHasFourItems) {
    const auto items = buildTrayMenu(TrayState(), noActions());
    EXPECT_EQ(keys(items), QStringList({"login", "-", "lang", "quit"}));
    EXPECT_EQ(items[0].label, "Log in");
    EXPECT_TRUE(items[2].disabled);
    EXPECT_EQ(items[2].label, "Language: English");
    EXPECT_EQ(trayToolTip(TrayState()), "corvane — Disconnected");
    EXPECT_EQ(trayIconRole(TrayState()), TrayIconRole::notConnected);
}

TEST_F(TrayMenuTest, StatusLines) {
    const struct {
        Tunnel tunnel;
        bool registering;
        QString address;
        std::optional<qint64> vid;
        QString status;
        QString device;
        bool disabled;
    } cases[] = {
        {Tunnel::starting, false, "", 5, "corvane - Connecting...", "studio", true},
        {Tunnel::stopped, true, "", 5, "corvane - Connecting...", "studio", true},
        {Tunnel::active, true, "100.64.0.9", 5, "corvane - Connected", "studio  |  100.64.0.9",
         false},
        {Tunnel::active, false, "", 5, "corvane - Connected", "studio  |  100.64.0.5", false},
        {Tunnel::active, false, "", std::nullopt, "corvane - Connected", "studio", false},
        {Tunnel::stopped, false, "100.64.0.9", 5, "corvane - Disconnected", "studio", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device.toStdString());
        TrayState s = signedIn();
        s.tunnel = c.tunnel;
        s.registering = c.registering;
        s.tunnelAddress = c.address;
        s.vid = c.vid;
        const auto items = buildTrayMenu(s, noActions());
        for (const char* key : {"conn_status", "conn_device"}) {
            const TrayItem* i = find(items, key);
            ASSERT_NE(i, nullptr);
            EXPECT_EQ(i->disabled, c.disabled);
            EXPECT_EQ(bool(i->action), !c.disabled);
        }
        EXPECT_EQ(find(items, "conn_status")->label, c.status);
        EXPECT_EQ(find(items, "conn_device")->label, c.device);
    }
}

TEST_F(TrayMenuTest, SignedInOrderAndVpnItems) {
    TrayState s = signedIn();
    s.tunnel = Tunnel::active;
    s.vpnExitVid = 255;
    s.exitCandidates = {{255, ""}, {7, "gate & co"}};
    auto items = buildTrayMenu(s, noActions());
    EXPECT_EQ(keys(items),
              QStringList({"conn_status", "conn_device", "-", "account_email", "admin_console",
                           "log_out", "-", "vpn_header", "vpn_off", "vpn_exit_255", "vpn_exit_7",
                           "share_as_exit", "-", "lang", "quit"}));
    EXPECT_EQ(find(items, "vpn_header")->label, "VPN mode: ON (via 255)");
    EXPECT_EQ(find(items, "vpn_exit_255")->label, "  Exit via device ff");
    EXPECT_TRUE(find(items, "vpn_exit_255")->checked);
    EXPECT_FALSE(find(items, "vpn_off")->checked);
    EXPECT_EQ(trayToolTip(s), "corvane — VPN mode (via 255)");
    EXPECT_EQ(trayIconRole(s), TrayIconRole::vpn);

    // Serving and consuming: the gate's icon, the VPN tooltip, the note under the switch.
    s.serving = true;
    s.vpnExitName = QStringLiteral("mini");
    items = buildTrayMenu(s, noActions());
    EXPECT_EQ(trayIconRole(s), TrayIconRole::gate);
    EXPECT_EQ(trayToolTip(s), "corvane — VPN mode (via mini)");
    EXPECT_TRUE(find(items, "share_as_exit")->checked);
    EXPECT_EQ(find(items, "serving_note")->label, "    (others exit through this device)");

    s.vpnExitVid.reset();
    s.exitCandidates.clear();
    items = buildTrayMenu(s, noActions());
    EXPECT_EQ(find(items, "vpn_header")->label, "VPN mode: VPN gate (this device)");
    EXPECT_EQ(trayToolTip(s), "corvane — VPN gate (this device)");
    EXPECT_TRUE(find(items, "vpn_no_candidates")->disabled);
    EXPECT_TRUE(find(items, "vpn_off")->checked);
}

TEST_F(TrayMenuTest, LanguageLineSaysEnglishUnlessKorean) {
    const struct {
        AppLang lang;
        QString line;
        QString quit;
    } cases[] = {{AppLang::ja, "Language: English", "終了"},
                 {AppLang::ko, "Language: 우리말", "종료"},
                 {AppLang::zhHant, "Language: English", "結束"}};
    for (const auto& c : cases) {
        setCurrentLang(c.lang);
        const auto items = buildTrayMenu(TrayState(), noActions());
        EXPECT_EQ(items[2].label, c.line);
        EXPECT_EQ(items[3].label, c.quit);
    }
}

class FakeBackend : public TrayBackend {
  public:
    TrayState state() const override { return s; }
    QCoro::Task<> connect() override {
        calls << "connect";
        co_return;
    }
    QCoro::Task<> disconnect() override {
        calls << "disconnect";
        if (daemonDown) throw std::runtime_error("daemon not running");
        co_return;
    }
    QCoro::Task<> setVpnMode(std::optional<qint64> vid) override {
        calls << "vpn " + (vid ? QString::number(*vid) : "off");
        if (refuseExit && vid) throw std::runtime_error("exit cannot relay");
        co_return;
    }
    QCoro::Task<> setShareAsExitNode(bool on) override {
        calls << QString("gate %1").arg(on);
        if (daemonDown) throw std::runtime_error("daemon not running");
        co_return;
    }
    QCoro::Task<> endSession() override {
        calls << "end session";
        co_return;
    }
    void showWindow() override {
        calls << "window";
        windowShown = true;
    }
    bool toastFailure(const QString& reason, bool raise) override {
        if (raise) showWindow();
        if (!windowShown) return false;
        calls << "toast " + reason;
        return true;
    }
    void showLoginWindow() override { calls << "login window"; }
    void openAdminConsole() override { calls << "console"; }
    void quit() override { calls << "quit"; }

    TrayState s;
    bool daemonDown = false;
    bool refuseExit = false;
    bool windowShown = false;
    QStringList calls;
};

TEST_F(TrayMenuTest, ChangesTogetherCostOneRebuild) {
    auto backend = std::make_shared<FakeBackend>();
    TrayController tray(backend);
    tray.init();
    ASSERT_TRUE(waitFor([&] { return tray.rebuilds() == 1; }));
    for (int i = 0; i < 5; ++i) tray.requestRebuild();
    ASSERT_TRUE(waitFor([&] { return tray.rebuilds() == 2; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(tray.rebuilds(), 2);
}

// The desktop's tray host may start after the app. With none at the start there is no
// icon and a cheap look every few seconds on the app's clock; the first look that finds
// one puts the icon up with the state's tooltip and ends the looks. With a host at the
// start the icon is up at once and nothing looks.
TEST_F(TrayMenuTest, ATrayHostThatComesAfterTheAppGetsTheIcon) {
    const struct {
        const char* name;
        int hostAfterLooks;  // the look that first finds a host; 0: there from the start
    } cases[] = {{"a host from the start", 0}, {"a host at the third look", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualAppTime time;
        int looks = 0;
        auto backend = std::make_shared<FakeBackend>();
        backend->s = signedIn();
        backend->s.tunnel = Tunnel::active;
        TrayHostWatch watch;
        watch.available = [&] { return ++looks > c.hostAfterLooks; };
        watch.time = &time;
        watch.lookMs = 3000;
        TrayController tray(backend, watch);
        tray.init();
        ASSERT_TRUE(waitFor([&] { return tray.rebuilds() == 1; }));
        EXPECT_EQ(tray.lookingForHost(), c.hostAfterLooks > 0);
        for (int look = 1; look <= c.hostAfterLooks; ++look) {
            SCOPED_TRACE(look);
            EXPECT_EQ(tray.trayIcon(), nullptr);
            time.advance(2999);  // not due yet
            EXPECT_EQ(looks, look);
            time.advance(1);
            EXPECT_EQ(looks, look + 1);
        }
        ASSERT_TRUE(waitFor([&] { return tray.trayIcon() != nullptr; }));
        ASSERT_TRUE(waitFor([&] { return tray.rebuilds() == (c.hostAfterLooks > 0 ? 2 : 1); }));
        EXPECT_TRUE(tray.trayIcon()->isVisible());
        EXPECT_EQ(tray.trayIcon()->toolTip(), trayToolTip(backend->s));
        EXPECT_EQ(tray.trayIcon()->contextMenu(), tray.menu());
        EXPECT_FALSE(tray.lookingForHost());
        const int found = looks;
        time.advance(60'000);
        EXPECT_EQ(looks, found) << "no look once the icon is up";
    }
}

TEST_F(TrayMenuTest, LogOutGoesThroughWithTheDaemonDown) {
    auto backend = std::make_shared<FakeBackend>();
    backend->s = signedIn();
    backend->daemonDown = true;
    TrayController tray(backend);
    bool done = false;
    auto body = [&]() -> QCoro::Task<> {
        co_await tray.logOut();
        done = true;
    };
    auto task = body();
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(backend->calls, QStringList({"gate 0", "disconnect", "end session", "login window"}));
}

TEST_F(TrayMenuTest, MenuShowsAmpersandsAndRunsActions) {
    auto backend = std::make_shared<FakeBackend>();
    backend->s = signedIn();
    backend->s.tunnel = Tunnel::active;
    backend->s.vid = 5;
    backend->s.exitCandidates = {{7, "R&D mini"}};
    TrayController tray(backend);
    tray.init();
    ASSERT_TRUE(waitFor([&] { return tray.rebuilds() == 1; }));
    QMenu* menu = tray.menu();
    auto* exit = menu->findChild<QAction*>("vpn_exit_7");
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->text(), "  Exit via R&&D mini");
    exit->trigger();
    ASSERT_TRUE(waitFor([&] { return backend->calls.contains("vpn 7"); }));
    EXPECT_TRUE(waitFor([&] { return tray.rebuilds() == 2; }));
}

// A refused action says why: in the window's toast while the window is up; with the
// window hidden and no tray host to notify through (as here), the window comes forward
// to say it. The menu is rebuilt either way.
TEST_F(TrayMenuTest, AFailedActionIsSaidWhereTheUserLooks) {
    const struct {
        const char* name;
        bool windowShown;
        QStringList calls;
    } cases[] = {
        {"window up", true, {"vpn 7", "toast exit cannot relay"}},
        {"window hidden", false, {"vpn 7", "window", "toast exit cannot relay"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<FakeBackend>();
        backend->s = signedIn();
        backend->refuseExit = true;
        backend->windowShown = c.windowShown;
        TrayController tray(backend);
        tray.init();
        ASSERT_TRUE(waitFor([&] { return tray.rebuilds() == 1; }));
        bool done = false;
        auto body = [&]() -> QCoro::Task<> {
            co_await tray.setVpnMode(7);
            done = true;
        };
        auto task = body();
        ASSERT_TRUE(waitFor([&] { return done; }));
        EXPECT_EQ(backend->calls, c.calls);
        EXPECT_TRUE(waitFor([&] { return tray.rebuilds() == 2; }));
    }
}

TEST_F(TrayMenuTest, MenuAndIconScreenshots) {
    auto backend = std::make_shared<FakeBackend>();
    backend->s = signedIn();
    backend->s.tunnel = Tunnel::active;
    backend->s.vid = 5;
    backend->s.vpnExitVid = 7;
    backend->s.vpnExitName = QStringLiteral("mini");
    backend->s.exitCandidates = {{7, "mini"}, {255, ""}};
    for (const auto& [lang, name] :
         {std::pair{AppLang::en, "tray-menu-en"}, std::pair{AppLang::ko, "tray-menu-ko"}}) {
        setCurrentLang(lang);
        QMenu menu;
        TrayController::fillMenu(&menu, buildTrayMenu(backend->s, noActions()));
        const QImage image = shot(&menu, QString::fromLatin1(name), menu.sizeHint());
        EXPECT_FALSE(image.isNull());
    }
    QImage icons(4 * 72, 72, QImage::Format_ARGB32);
    icons.fill(Qt::white);
    QPainter p(&icons);
    int x = 4;
    for (TrayIconRole role : {TrayIconRole::gate, TrayIconRole::vpn, TrayIconRole::connected,
                              TrayIconRole::notConnected}) {
        p.drawPixmap(x, 4, TrayController::iconFor(role).pixmap(64, 64));
        x += 72;
    }
    p.end();
    EXPECT_TRUE(icons.save(shotDirectory() + "/tray-icons.png"));
}

}  // namespace
