// The devices, connect and settings views on an in-memory backend, offscreen: what they
// show for a state, what a tap runs and logs, what they toast, and what they keep on disk.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QGuiApplication>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorosignal.h>

#include "home_widget_util.h"
#include "i18n/locale_controller.h"
#include "i18n/tr.h"
#include "qt_gate.h"
#include "qt_testutil.h"
#include "ui/chat_font_prefs.h"
#include "ui/home/connect_landing.h"
#include "ui/home/devices_section.h"
#include "ui/home/devices_texts.h"
#include "ui/home/devices_widgets.h"
#include "ui/home/memory_devices_backend.h"
#include "ui/home/settings_section.h"
#include "ui/shot.h"
#include "ui/snack_host.h"
#include "ui/theme_prefs.h"
#include "ui/vq_dialog.h"
#include "ui/vq_label.h"
#include "ui/vq_theme.h"
#include "ui/vq_toast.h"
#include "ui/vq_ui_kit.h"
#include "util/app_time.h"

using namespace vq;
using namespace vq::home;
using vq::test::qtRun;
using vq::test::qtWaitFor;

namespace {

NetDevice vdev(qint64 vid, std::optional<qint64> seen = 5, bool exit = false) {
    NetDevice d;
    d.vid = vid;
    d.name = QStringLiteral("dev-%1").arg(vid);
    d.ipv4 = QStringLiteral("100.64.0.%1").arg(vid);
    d.lastSeenSecs = seen;
    d.canBeExitNode = exit;
    return d;
}

NetDevice vshared(qint64 vid, qint64 caps = kCapFolders) {
    NetDevice d = vdev(vid);
    d.sharedFromAccount = 900;
    d.sharedFromEmail = QStringLiteral("lee@x.test");
    d.sharedCaps = caps;
    return d;
}

// An operation the test holds until it says go.
class Gate {
  public:
    std::function<QCoro::Task<>()> hold(bool fail = false) {
        return [this, fail]() -> QCoro::Task<> {
            co_await opened_.next();
            if (fail) throw std::runtime_error("held and failed");
        };
    }
    void release() { opened_.open(); }

  private:
    vq::test::Gate opened_;
};

class Views : public ::testing::Test {
  protected:
    void SetUp() override {
        setCurrentLang(AppLang::en);
        applyVqTheme(VqPalette::light());
        backend = std::make_shared<MemoryDevicesBackend>(dir.path());
        setVqToastObserver([this](const QString& text, bool error) {
            toasts.append({text, error});
        });
        window.resize(1000, 760);
        SnackHost::install(&window);
    }
    void TearDown() override {
        setVqToastObserver({});
        setCurrentLang(AppLang::en);
    }
    void show(QWidget* view, QSize size = QSize(1000, 760)) {
        view->setParent(&window);
        window.resize(size);
        view->resize(size);
        window.show();
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    template <typename T = QWidget>
    T* named(QWidget* root, const QString& name) {
        return root->findChild<T*>(name);
    }
    // Rebuilds are queued: wait for a widget to appear or go.
    template <typename T = QWidget>
    T* waitNamed(QWidget* root, const QString& name) {
        T* found = nullptr;
        qtWaitFor([&] { return (found = root->findChild<T*>(name)) != nullptr; });
        return found;
    }
    bool labelShown(QWidget* root, const QString& text) {
        for (auto* l : root->findChildren<VqLabel*>())
            if (l->text() == text && l->isVisibleTo(root)) return true;
        return false;
    }
    QByteArray seenFile() {
        QFile f(dir.filePath("vq_seen_shares.txt"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(none)");
    }

    struct Toast {
        QString text;
        bool error;
    };
    QTemporaryDir dir;
    std::shared_ptr<MemoryDevicesBackend> backend;
    QList<Toast> toasts;
    QWidget window;
};

// ---- devices

TEST_F(Views, NoOwnDevicesShowZeroAndTheEmptyNote) {
    backend->state().devicesLoaded = true;
    auto* view = new DevicesSection(backend);
    show(view);
    EXPECT_TRUE(labelShown(view, "No other devices yet."));
    auto* tile = named<VqSummaryTile>(view, "Tile-member");
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->accessibleName(), "Account devices: 0 / 0 connected");
    EXPECT_EQ(tile->progress(), 0);
    auto* connection = named<VqSummaryTile>(view, "Tile-connect");
    EXPECT_EQ(connection->accessibleName(), "Connection: Not registered · direct");
    // Nobody shares a device with this account: the card is there with its count 0.
    auto* shared = named(view, "SharedCard");
    ASSERT_TRUE(shared);
    EXPECT_TRUE(labelShown(shared, "Shared with me"));
    EXPECT_TRUE(labelShown(shared, "0"));
    EXPECT_TRUE(shared->findChildren<QWidget*>(QRegularExpression("^SharedDevice-")).isEmpty());
    // No vid yet: no address card, and the bar offers the registration.
    EXPECT_FALSE(named(view, "AddressCard"));
    auto* action = named<VqBtn>(view, "BarAction");
    ASSERT_TRUE(action);
    EXPECT_EQ(action->text(), "Register");
}

TEST_F(Views, DevicesCardsAndTheAdapterRetry) {
    DevicesSnapshot& s = backend->state();
    s.registration = RegPhase::registered;
    s.tunnel = TunnelPhase::serviceNotRunning;
    s.tunnelStatusLabel = "Adapter (helper) needs installing";
    s.vid = 7;
    s.overlayIpv4 = "100.64.0.7";
    s.devicesLoaded = true;
    s.devices = {vdev(8, 45, true), vdev(9, 46), vshared(20, kCapRemote)};
    auto* view = new DevicesSection(backend);
    show(view);
    auto* own = named(view, "OwnDevice-8");
    ASSERT_TRUE(own);
    EXPECT_EQ(named<VqLabel>(own, "DeviceState")->text(), "Connected");
    EXPECT_EQ(named<VqLabel>(named(view, "OwnDevice-9"), "DeviceState")->text(), "Offline");
    EXPECT_TRUE(vq::home::test::buttonWithText(own, "Exit via this device"));
    EXPECT_FALSE(
        vq::home::test::buttonWithText(named(view, "OwnDevice-9"), "Exit via this device"));
    auto* shared = named(view, "SharedDevice-20");
    ASSERT_TRUE(shared);
    EXPECT_TRUE(labelShown(shared, "shared by lee@x.test"));
    EXPECT_TRUE(labelShown(named(view, "SharedCard"), "1"));
    EXPECT_EQ(named<VqLabel>(view, "OwnIpv6")->text(), "fd2f:9c0a:71e4::7");
    EXPECT_EQ(named<VqLabel>(view, "OwnIpv4")->text(), "100.64.0.7");
    EXPECT_EQ(named<VqLabel>(view, "AdapterStatus")->text(), "Adapter (helper) needs installing");
    auto* retry = named<VqBtn>(view, "RetryButton");
    ASSERT_TRUE(retry);
    QTest::mouseClick(retry, Qt::LeftButton);
    EXPECT_TRUE(backend->calls.contains("retryTunnel"));
    // Once the tunnel runs there is nothing to retry.
    s.tunnel = TunnelPhase::active;
    backend->notify();
    EXPECT_TRUE(qtWaitFor([&] { return !named(view, "RetryButton"); }));
}

TEST_F(Views, TwoColumnsFrom900Wide) {
    auto* view = new DevicesSection(backend);
    show(view, QSize(900, 700));
    EXPECT_TRUE(view->wideLayout());
    view->resize(899, 700);
    EXPECT_FALSE(view->wideLayout());
}

TEST_F(Views, RemoteDesktopGetsTheRdpTextOrTheAddressIsCopied) {
    auto* view = new DevicesSection(backend);
    show(view);
    const NetDevice d = vdev(0x4A0107);
    ASSERT_TRUE(qtRun(view->openRemote(d)));
    ASSERT_EQ(backend->openedUrls.size(), 1);
    EXPECT_EQ(backend->openedUrls[0],
              "rdp://full%20address=s:%5Bfd2f%3A9c0a%3A71e4%3A%3A4a%3A107%5D");
    EXPECT_TRUE(toasts.isEmpty());

    backend->rdpHandler = false;
    QGuiApplication::clipboard()->clear();
    ASSERT_TRUE(qtRun(view->openRemote(d)));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "fd2f:9c0a:71e4::4a:107");
    ASSERT_EQ(toasts.size(), 1);
    EXPECT_EQ(toasts[0].text,
              "Could not open the remote desktop client. The address was copied — enter it "
              "manually: [fd2f:9c0a:71e4::4a:107]");
    EXPECT_TRUE(toasts[0].error);

    view->copyAddress("100.64.0.7");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "100.64.0.7");
    EXPECT_EQ(toasts.last().text, "Address copied");
    EXPECT_FALSE(toasts.last().error);
}

TEST_F(Views, ASecondVpnChoiceWhileOneRunsDoesNothing) {
    DevicesSnapshot& s = backend->state();
    s.devicesLoaded = true;
    s.devices = {vdev(8, 5, true), vdev(9, 5, true)};
    Gate gate;
    backend->hooks["setVpnMode"] = gate.hold();
    auto* view = new DevicesSection(backend);
    show(view);
    QTest::mouseClick(named(view, "VpnChoice-8"), Qt::LeftButton);
    EXPECT_TRUE(view->vpnBusy());
    EXPECT_EQ(view->pendingExit(), 8);
    auto* busyRow = waitNamed<VpnChoice>(view, "VpnChoice-8");
    EXPECT_TRUE(qtWaitFor([&] {
        auto* r = named<VpnChoice>(view, "VpnChoice-8");
        return r && r->isBusy() && r->text() == "Connecting via dev-8…";
    }));
    (void)busyRow;
    // Other choices and the device card's button do nothing meanwhile.
    QTest::mouseClick(named(view, "VpnChoice-9"), Qt::LeftButton);
    QTest::mouseClick(named(view, "VpnChoice-off"), Qt::LeftButton);
    EXPECT_FALSE(vq::home::test::buttonWithText(named(view, "OwnDevice-9"), "Exit via this device")
                     ->isEnabled());
    EXPECT_EQ(backend->calls.count("setVpnMode"), 1);
    gate.release();
    EXPECT_TRUE(qtWaitFor([&] { return !view->vpnBusy(); }));
    EXPECT_EQ(backend->state().vpnExitVid, 8);
    EXPECT_FALSE(view->pendingExit());
    EXPECT_TRUE(qtWaitFor([&] {
        auto* r = named<VpnChoice>(view, "VpnChoice-8");
        return r && r->isSelected() && !r->isBusy();
    }));
    // Off runs as the pending "-1".
    backend->hooks["setVpnMode"] = gate.hold();
    QTest::mouseClick(named(view, "VpnChoice-off"), Qt::LeftButton);
    EXPECT_EQ(view->pendingExit(), -1);
    gate.release();
    EXPECT_TRUE(qtWaitFor([&] { return !view->vpnBusy(); }));
    EXPECT_FALSE(backend->state().vpnExitVid);
}

TEST_F(Views, FailedVpnAndGateChangesAreToastedAsErrors) {
    backend->state().devices = {vdev(8, 5, true)};
    backend->hooks["setVpnMode"] = []() -> QCoro::Task<> {
        throw std::runtime_error("The selected exit could not relay internet traffic");
        co_return;
    };
    backend->hooks["setShareAsExitNode"] = []() -> QCoro::Task<> {
        throw std::runtime_error("set_exit_gateway: refused");
        co_return;
    };
    auto* view = new DevicesSection(backend);
    show(view);
    ASSERT_TRUE(qtRun(view->setVpnMode(8)));
    EXPECT_FALSE(view->vpnBusy());
    EXPECT_FALSE(view->pendingExit());
    ASSERT_TRUE(qtRun(view->toggleShareAsExit()));
    ASSERT_EQ(toasts.size(), 2);
    EXPECT_EQ(toasts[0].text, "The selected exit could not relay internet traffic");
    EXPECT_TRUE(toasts[0].error);
    EXPECT_EQ(toasts[1].text, "set_exit_gateway: refused");
    EXPECT_TRUE(toasts[1].error);
}

TEST_F(Views, TheGateSwitch) {
    backend->state().devicesLoaded = true;
    auto* view = new DevicesSection(backend);
    show(view);
    auto* sw = named<OnOffSwitch>(view, "GateSwitch");
    ASSERT_TRUE(sw);
    EXPECT_FALSE(sw->isChecked());
    EXPECT_FALSE(labelShown(view, "This device is a VPN gate — other devices exit through it."));
    QTest::mouseClick(sw, Qt::LeftButton);
    EXPECT_TRUE(qtWaitFor([&] { return backend->state().shareAsExitNode; }));
    EXPECT_TRUE(qtWaitFor([&] {
        return labelShown(view, "This device is a VPN gate — other devices exit through it.");
    }));
    EXPECT_EQ(named<VqSummaryTile>(view, "Tile-open_external")->accessibleName(),
              "VPN mode: VPN Gate");
}

TEST_F(Views, NewSharesAreAnnouncedOnceTheListCameUntilDismissed) {
    // The view starts before the first fetch: nothing to seed from yet.
    auto* view = new DevicesSection(backend);
    show(view);
    EXPECT_EQ(seenFile(), "(none)");
    DevicesSnapshot& s = backend->state();
    s.devices = {vshared(11), vshared(12), vshared(13)};
    s.devicesLoaded = true;
    backend->notify();
    EXPECT_TRUE(qtWaitFor([&] { return seenFile() == "11\n12\n13"; }));
    EXPECT_TRUE(qtWaitFor([&] { return named(view, "SharedDevice-13") != nullptr; }));
    for (int vid : {11, 12, 13}) EXPECT_FALSE(named(view, QStringLiteral("NewShare-%1").arg(vid)));

    s.devices.append(vshared(14, kCapRemote));
    backend->notify();
    QWidget* notice = waitNamed(view, "NewShare-14");
    ASSERT_TRUE(notice);
    EXPECT_TRUE(labelShown(notice, "lee@x.test shared remote access to dev-14"));
    EXPECT_TRUE(vq::home::test::buttonWithText(notice, "Open remote desktop"));
    // It stays through other changes until dismissed.
    backend->notify();
    QTest::qWait(0);
    ASSERT_TRUE(waitNamed(view, "NewShare-14"));
    QTest::mouseClick(named(waitNamed(view, "NewShare-14"), "DismissNewShare"), Qt::LeftButton);
    EXPECT_TRUE(qtWaitFor([&] { return !named(view, "NewShare-14"); }));
    EXPECT_EQ(seenFile(), "11\n12\n13\n14");

    // Another view on the same folder (the next start) announces nothing.
    auto* again = new DevicesSection(backend);
    show(again);
    EXPECT_FALSE(named(again, "NewShare-14"));
}

TEST_F(Views, TheBarLogsTheTapAndRunsTheStatesAction) {
    const struct {
        RegPhase reg;
        std::optional<qint64> vid;
        TunnelPhase tunnel;
        const char* label;
        const char* call;
        const char* line;
    } cases[] = {
        {RegPhase::idle, std::nullopt, TunnelPhase::notStarted, "Register", "registerDevice",
         "devices section: connect button tapped (connected=false state=TunnelState.notStarted)"},
        {RegPhase::error, 7, TunnelPhase::error, "Connect", "connect",
         "devices section: connect button tapped (connected=false state=TunnelState.error)"},
        {RegPhase::registered, 7, TunnelPhase::active, "Disconnect", "disconnect",
         "devices section: connect button tapped (connected=true state=TunnelState.active)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        backend = std::make_shared<MemoryDevicesBackend>(dir.path());
        backend->state().registration = c.reg;
        backend->state().vid = c.vid;
        backend->state().tunnel = c.tunnel;
        auto* view = new DevicesSection(backend);
        show(view);
        auto* action = named<VqBtn>(view, "BarAction");
        ASSERT_TRUE(action);
        EXPECT_EQ(action->text(), c.label);
        Gate gate;
        backend->hooks[c.call] = gate.hold();
        QTest::mouseClick(action, Qt::LeftButton);
        EXPECT_TRUE(view->busy());
        EXPECT_TRUE(qtWaitFor([&] { return qobject_cast<BusyCircle*>(named(view, "BarAction")); }));
        gate.release();
        EXPECT_TRUE(qtWaitFor([&] { return !view->busy(); }));
        EXPECT_EQ(backend->logLines, QStringList{c.line});
        EXPECT_TRUE(backend->calls.contains(c.call));
        delete view;
    }
}

// ---- the connect landing and the drawer button

TEST_F(Views, LandingCountsTheWaitAndKeepsItFiveSecondsAfterConnecting) {
    app::ManualAppTime time;
    backend->state().registration = RegPhase::registered;
    backend->state().vid = 7;
    backend->state().overlayIpv4 = "100.64.0.7";
    Gate gate;
    backend->hooks["connect"] = gate.hold();
    auto* landing = new ConnectLanding(backend, time);
    show(landing, QSize(590, 700));
    EXPECT_EQ(landing->title(), "Disconnected");
    EXPECT_EQ(landing->hint(), "Tap the logo to connect");
    EXPECT_EQ(landing->look().mark, LandingLook::Mark::idle);
    QTest::mouseClick(landing->logo(), Qt::LeftButton);
    EXPECT_TRUE(landing->busy());
    // A second tap while the first runs is ignored, and writes no second line.
    QTest::mouseClick(landing->logo(), Qt::LeftButton);
    qtRun(landing->toggle());
    EXPECT_EQ(
        backend->logLines,
        QStringList{"connect screen: logo tapped (connected=false state=TunnelState.notStarted)"});
    EXPECT_EQ(backend->calls.count("connect"), 1);
    EXPECT_EQ(landing->title(), "Connecting…");
    EXPECT_EQ(landing->look().mark, LandingLook::Mark::pending);
    EXPECT_TRUE(landing->waitShown());
    time.advance(9'940);
    EXPECT_EQ(landing->waitText(), "9.9s");
    time.advance(2'405);
    EXPECT_EQ(landing->waitText(), "12s");
    gate.release();
    EXPECT_TRUE(qtWaitFor([&] { return !landing->busy(); }));
    EXPECT_EQ(landing->title(), "Connected");
    EXPECT_EQ(landing->look().deviceLine, "studio-linux  ·  100.64.0.7");
    EXPECT_EQ(landing->hint(), "Tap the logo to disconnect");
    EXPECT_EQ(landing->look().mark, LandingLook::Mark::active);
    EXPECT_EQ(landing->waitText(), "12s");
    time.advance(4'999);
    EXPECT_TRUE(landing->waitShown());
    time.advance(1);
    EXPECT_FALSE(landing->waitShown());
    EXPECT_TRUE(landing->waitText().isEmpty());
    // Disconnecting is a pending state of its own.
    backend->hooks["disconnect"] = gate.hold();
    QTest::mouseClick(landing->logo(), Qt::LeftButton);
    EXPECT_EQ(landing->title(), "Disconnecting…");
    EXPECT_EQ(backend->logLines.last(),
              "connect screen: logo tapped (connected=true state=TunnelState.active)");
    gate.release();
    EXPECT_TRUE(qtWaitFor([&] { return landing->title() == "Disconnected"; }));
}

TEST_F(Views, LandingShowsFailuresOnRed800AndTunnelErrors) {
    app::ManualAppTime time;
    backend->state().vid = 7;
    backend->hooks["connect"] = []() -> QCoro::Task<> {
        throw std::runtime_error("coordination server unreachable");
        co_return;
    };
    auto* landing = new ConnectLanding(backend, time);
    show(landing, QSize(590, 700));
    ASSERT_TRUE(qtRun(landing->toggle()));
    SnackHost* host = SnackHost::of(landing);
    ASSERT_TRUE(host);
    EXPECT_TRUE(
        qtWaitFor([&] { return host->currentText() == "coordination server unreachable"; }));
    backend->state().tunnel = TunnelPhase::serviceNotRunning;
    backend->state().tunnelError = "helper daemon not reachable";
    backend->notify();
    EXPECT_EQ(landing->title(), "Connection failed");
    EXPECT_EQ(landing->hint(), "helper daemon not reachable");
    EXPECT_EQ(landing->look().titleTone, LandingLook::Tone::danger);
}

TEST_F(Views, DrawerButtonFollowsTheStateAndLogs) {
    backend->state().registration = RegPhase::registered;
    backend->state().vid = 7;
    backend->state().tunnel = TunnelPhase::active;
    auto* button = new DrawerConnectButton(backend);
    show(button, QSize(280, 48));
    EXPECT_EQ(button->text(), "Disconnect");
    EXPECT_TRUE(button->active());
    Gate gate;
    backend->hooks["disconnect"] = gate.hold();
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(button->busy());
    gate.release();
    EXPECT_TRUE(qtWaitFor([&] { return !button->busy(); }));
    EXPECT_EQ(backend->logLines,
              QStringList{"drawer button: tapped (connected=true state=TunnelState.active)"});
    EXPECT_EQ(button->text(), "Connect");
    EXPECT_FALSE(button->active());
}

// ---- settings

class SettingsView : public Views {
  protected:
    void SetUp() override {
        Views::SetUp();
        theme = std::make_unique<ThemePrefs>(dir.path());
        font = std::make_unique<ChatFontPrefs>(dir.path());
        locales = std::make_unique<LocaleController>(dir.path());
        backend->state().email = "kim@x.test";
    }
    SettingsSection* make(QSize size = QSize(1000, 760)) {
        auto* view = new SettingsSection(backend, *theme, *font, *locales);
        show(view, size);
        return view;
    }
    std::unique_ptr<ThemePrefs> theme;
    std::unique_ptr<ChatFontPrefs> font;
    std::unique_ptr<LocaleController> locales;
};

TEST_F(SettingsView, TwoColumnsFrom900AndTheProjectsCardByClient) {
    SettingsSection* view = make(QSize(900, 760));
    EXPECT_TRUE(view->twoColumnLayout());
    QWidget* display = named(view, "DisplayCard");
    QWidget* info = named(view, "InfoCard");
    ASSERT_TRUE(display && info);
    EXPECT_GT(info->mapTo(view, QPoint()).x(), display->mapTo(view, QPoint()).x());
    view->resize(899, 760);
    EXPECT_FALSE(view->twoColumnLayout());
    EXPECT_TRUE(qtWaitFor([&] {
        QWidget* d = named(view, "DisplayCard");
        QWidget* i = named(view, "InfoCard");
        return d && i && i->mapTo(view, QPoint()).x() == d->mapTo(view, QPoint()).x();
    }));
    EXPECT_TRUE(named(view, "ProjectsCard"));
    backend->state().isClient = true;
    backend->notify();
    EXPECT_TRUE(qtWaitFor([&] { return !named(view, "ProjectsCard"); }));
}

TEST_F(SettingsView, FontStepsDisableAtTheEnds) {
    SettingsSection* view = make();
    QTest::mouseClick(named(view, "FontSummary"), Qt::LeftButton);
    ASSERT_TRUE(waitNamed(view, "FontControls"));
    const struct {
        int step;
        bool smaller, larger;
        const char* summary;
    } cases[] = {{0, false, true, "85% · Smallest"},
                 {2, true, true, "100% · Normal"},
                 {5, true, false, "150% · Largest"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        font->setStep(c.step);
        EXPECT_TRUE(qtWaitFor([&] {
            auto* s = named<QAbstractButton>(view, "FontSummary");
            return s && s->text() == QString::fromUtf8(c.summary);
        }));
        auto* smaller = named<QAbstractButton>(view, "FontStep-Small");
        auto* larger = named<QAbstractButton>(view, "FontStep-Large");
        ASSERT_TRUE(smaller && larger);
        EXPECT_EQ(smaller->isEnabled(), c.smaller);
        EXPECT_EQ(larger->isEnabled(), c.larger);
        EXPECT_EQ(smaller->accessibleName(), "Font Small");
    }
    QTest::mouseClick(named(view, "FontTick-3"), Qt::LeftButton);
    EXPECT_EQ(font->stepIndex(), 3);
    QTest::mouseClick(waitNamed(view, "FontStep-Small"), Qt::LeftButton);
    EXPECT_EQ(font->stepIndex(), 2);
    EXPECT_TRUE(view->fontControlsOpen());
}

TEST_F(SettingsView, ThemeCardsAndTheLanguageList) {
    SettingsSection* view = make();
    QTest::mouseClick(named(view, "ThemeCard-midnight"), Qt::LeftButton);
    EXPECT_EQ(theme->value(), VqThemeChoice::midnight);
    EXPECT_TRUE(qtWaitFor([&] {
        auto* c = named<ThemeChoiceCard>(view, "ThemeCard-midnight");
        return c && c->isSelected();
    }));
    auto* list = named<QComboBox>(view, "LanguageChoice");
    ASSERT_TRUE(list);
    QStringList labels;
    for (int i = 0; i < list->count(); ++i) labels << list->itemText(i);
    EXPECT_EQ(labels, (QStringList{"System default", "한국어", "English", "中文(简体)",
                                   "中文(繁體)", "日本語"}));
    EXPECT_EQ(list->currentIndex(), 0);
    view->chooseLanguage("ko");
    ASSERT_TRUE(locales->value());
    EXPECT_EQ(LocaleController::encode(*locales->value()), "ko");
    view->chooseLanguage("");
    EXPECT_FALSE(locales->value());
}

// The app's state changes every few seconds; an open language list stays open through
// them, and the page catches up once it closes.
TEST_F(SettingsView, AnOpenLanguageListWaitsOutChanges) {
    SettingsSection* view = make(QSize(900, 760));
    ASSERT_TRUE(named(view, "ProjectsCard"));
    QPointer<QComboBox> list = named<QComboBox>(view, "LanguageChoice");
    ASSERT_TRUE(list);
    list->showPopup();
    ASSERT_TRUE(qtWaitFor([&] { return view->languageListOpen(); }));
    backend->state().isClient = true;
    backend->notify();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    ASSERT_TRUE(list && list->view()->isVisible()) << "the open list was rebuilt away";
    EXPECT_TRUE(named(view, "ProjectsCard"));
    list->hidePopup();
    EXPECT_TRUE(qtWaitFor([&] { return !list && !named(view, "ProjectsCard"); }));
}

TEST_F(SettingsView, AccountCardAndAppInfo) {
    backend->state().email.clear();
    backend->state().deviceName = "studio-linux";
    SettingsSection* view = make();
    EXPECT_EQ(named(view, "AccountAvatar")->accessibleName(), "?");
    EXPECT_EQ(named<VqLabel>(view, "AccountEmail")->text(), "Signed in");
    EXPECT_EQ(named<VqLabel>(view, "AccountDevice")->text(), "studio-linux");
    EXPECT_EQ(named<VqLabel>(view, "VersionLine")->text(), "corvane 1.0 · Linux");
    EXPECT_EQ(named<VqLabel>(view, "SettingsFooter")->text(), "© Corvane · build 20261002d");
    view->copyBuildInfo();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "Linux · corvane 1.0 · build 20261002d");
    EXPECT_EQ(toasts.last().text, "Copied build info");
    QTest::mouseClick(named(view, "LogOut"), Qt::LeftButton);
    EXPECT_TRUE(qtWaitFor([&] { return backend->calls.contains("logOut"); }));
}

// Every label of the page fits its box in each of the five languages, in both layouts,
// the font controls open: a one-line label is as wide as its text, a wrapped one as tall
// as its lines, a button as wide as it asks to be. What the user's data fills in (the
// e-mail, the device's name, the projects folder) may end in "…"; the page's own words
// may not.
TEST_F(SettingsView, EveryLabelFitsInEveryLanguage) {
    backend->state().deviceName = "studio-linux";
    const QStringList data = {"AccountEmail", "AccountDevice", "ProjectsRoot"};
    const struct {
        AppLang lang;
        const char* tag;
    } langs[] = {{AppLang::ko, "ko"},
                 {AppLang::en, "en"},
                 {AppLang::ja, "ja"},
                 {AppLang::zhHans, "zh"},
                 {AppLang::zhHant, "zh_Hant"}};
    for (const auto& l : langs) {
        setCurrentLang(l.lang);
        for (const QSize size : {QSize(1280, 900), QSize(590, 1700)}) {
            SCOPED_TRACE(std::string(l.tag) + " " + std::to_string(size.width()));
            std::unique_ptr<SettingsSection> view(make(size));
            QTest::mouseClick(named(view.get(), "FontSummary"), Qt::LeftButton);
            ASSERT_TRUE(waitNamed(view.get(), "FontControls"));
            QCoreApplication::processEvents();
            int measured = 0;
            for (auto* label : view->findChildren<VqLabel*>()) {
                if (!label->isVisibleTo(view.get()) || label->text().isEmpty() ||
                    data.contains(label->objectName()))
                    continue;
                ++measured;
                const QString what = label->text();
                if (label->wordWrap()) {
                    EXPECT_LE(label->heightForWidth(label->width()), label->height())
                        << what.toStdString();
                } else {
                    const double wide = QFontMetricsF(label->font()).horizontalAdvance(what);
                    EXPECT_LE(wide, label->contentsRect().width() + 0.5) << what.toStdString();
                }
            }
            EXPECT_GT(measured, 20);
            for (auto* button : view->findChildren<VqBtn*>()) {
                if (!button->isVisibleTo(view.get())) continue;
                EXPECT_GE(button->width(), button->sizeHint().width())
                    << button->text().toStdString();
            }
            // The font row draws its summary and its Adjust / Collapse itself.
            auto* row = named<QAbstractButton>(view.get(), "FontSummary");
            ASSERT_TRUE(row);
            const double summary =
                QFontMetricsF(vqFont(kVqBodyFamily, 14, 600)).horizontalAdvance(row->text());
            const double action = QFontMetricsF(vqFont(kVqBodyFamily, 13, 600))
                                      .horizontalAdvance(tr(devices_texts::kCollapse));
            EXPECT_LE(summary + 8 + action + 2 + 20, row->width());
            shot(&window, QStringLiteral("settings-fit-%1-%2").arg(l.tag).arg(size.width()));
        }
    }
}

// An accessibility tool's press holds the button down for a moment before it clicks (a
// mouse press holds it until release); a state change in between must not rebuild the
// button away and lose the click.
TEST_F(SettingsView, AHeldButtonsClickOutlastsARebuild) {
    SettingsSection* view = make();
    QPointer<QAbstractButton> logOut = named<QAbstractButton>(view, "LogOut");
    ASSERT_TRUE(logOut);
    logOut->animateClick();
    ASSERT_TRUE(logOut->isDown());
    backend->notify();
    EXPECT_TRUE(qtWaitFor([&] { return backend->calls.contains("logOut"); }));
    // The page caught up once the button came up.
    EXPECT_TRUE(qtWaitFor([&] { return !logOut && named(view, "LogOut"); }));
}

TEST_F(SettingsView, RecreatingGuidesSaysHowMany) {
    SettingsSection* view = make();
    ASSERT_TRUE(qtRun(view->recreateGuides()));
    backend->guidesToCreate = 4;
    ASSERT_TRUE(qtRun(view->recreateGuides()));
    backend->hooks["reseedGuides"] = []() -> QCoro::Task<> {
        throw std::runtime_error("no chat service");
        co_return;
    };
    ASSERT_TRUE(qtRun(view->recreateGuides()));
    ASSERT_EQ(toasts.size(), 3);
    EXPECT_EQ(toasts[0].text, "All guide chats already exist");
    EXPECT_FALSE(toasts[0].error);
    EXPECT_EQ(toasts[1].text, "Created 4 guide chat(s)");
    EXPECT_EQ(toasts[2].text, "no chat service");
    EXPECT_TRUE(toasts[2].error);
}

TEST_F(SettingsView, ChangingTheProjectsFolder) {
    SettingsSection* view = make();
    EXPECT_EQ(named<VqLabel>(view, "ProjectsRoot")->text(),
              "(after you sign in, the default «corvane\\<your email>» is used)");
    // Cancelled, blank, and the same folder as before change nothing; with no root set
    // the picker starts at the default one.
    for (const char* answer : {"", "   ", "/home/kim/corvane/kim@corvane.test"}) {
        backend->pickAnswer = answer;
        ASSERT_TRUE(qtRun(view->changeRoot()));
        EXPECT_EQ(backend->pickedFrom, backend->defaultRoot);
    }
    EXPECT_FALSE(backend->calls.contains("saveProjectsRoot"));
    EXPECT_TRUE(toasts.isEmpty());

    // Nothing to move: saved, said, and pending room folders attached.
    backend->pickAnswer = " /data/projects ";
    ASSERT_TRUE(qtRun(view->changeRoot()));
    EXPECT_EQ(backend->state().projectsRoot, "/data/projects");
    EXPECT_EQ(toasts.last().text, "Changed the projects folder");
    EXPECT_EQ(backend->calls.count("attachPendingRoomFolders"), 1);
    EXPECT_TRUE(qtWaitFor(
        [&] { return named<VqLabel>(view, "ProjectsRoot")->text() == "/data/projects"; }));

    // Rooms that can move: the user is asked; moving all of them.
    backend->movableRooms = {"Plan", "Budget"};
    backend->moveResult = {2, 0};
    backend->pickAnswer = "/data/work";
    bool done = false;
    auto change = [&]() -> QCoro::Task<> {
        co_await view->changeRoot();
        done = true;
    };
    auto run = change();
    auto* dialog = vq::home::test::waitDialog<VqDialog>("MoveRoomsDialog");
    ASSERT_TRUE(dialog);
    auto* move = vq::home::test::buttonWithText(dialog, "Move");
    ASSERT_TRUE(move);
    QTest::mouseClick(move, Qt::LeftButton);
    EXPECT_TRUE(qtWaitFor([&] { return done; }));
    EXPECT_TRUE(backend->calls.contains("moveRoomsToNewRoot"));
    EXPECT_EQ(toasts.last().text, "Moved 2 room(s) to the new folder");
    EXPECT_FALSE(toasts.last().error);
    EXPECT_EQ(backend->calls.count("attachPendingRoomFolders"), 2);

    // Some failed: said in the error tone.
    backend->moveResult = {1, 1};
    backend->pickAnswer = "/data/other";
    done = false;
    auto run2 = change();
    dialog = vq::home::test::waitDialog<VqDialog>("MoveRoomsDialog");
    ASSERT_TRUE(dialog);
    QTest::mouseClick(vq::home::test::buttonWithText(dialog, "Move"), Qt::LeftButton);
    EXPECT_TRUE(qtWaitFor([&] { return done; }));
    EXPECT_EQ(toasts.last().text, "Moved 1 room(s); 1 failed and stayed where they were");
    EXPECT_TRUE(toasts.last().error);

    // Not moving: the rooms keep their folders.
    backend->pickAnswer = "/data/third";
    done = false;
    const int moves = backend->calls.count("moveRoomsToNewRoot");
    auto run3 = change();
    dialog = vq::home::test::waitDialog<VqDialog>("MoveRoomsDialog");
    ASSERT_TRUE(dialog);
    QTest::mouseClick(vq::home::test::buttonWithText(dialog, "Don't move"), Qt::LeftButton);
    EXPECT_TRUE(qtWaitFor([&] { return done; }));
    EXPECT_EQ(backend->calls.count("moveRoomsToNewRoot"), moves);
    EXPECT_EQ(toasts.last().text, "Changed the projects folder (existing rooms left as-is)");

    // A folder that cannot be saved.
    backend->hooks["saveProjectsRoot"] = []() -> QCoro::Task<> {
        throw std::runtime_error("Rooms folders are not available in this build yet.");
        co_return;
    };
    backend->pickAnswer = "/data/fourth";
    ASSERT_TRUE(qtRun(view->changeRoot()));
    EXPECT_EQ(toasts.last().text, "Rooms folders are not available in this build yet.");
    EXPECT_TRUE(toasts.last().error);
}

}  // namespace
