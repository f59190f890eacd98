#include "devices_pages.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

#include <qcoro/qcorosignal.h>

#include "i18n/locale_controller.h"
#include "i18n/tr.h"
#include "shell/home_shell.h"
#include "ui/chat_font_prefs.h"
#include "ui/home/connect_landing.h"
#include "ui/home/devices_section.h"
#include "ui/home/home_sections.h"
#include "ui/home/memory_devices_backend.h"
#include "ui/home/memory_home_backend.h"
#include "ui/home/settings_section.h"
#include "ui/home/shell_nav.h"
#include "ui/shot.h"
#include "ui/sidebar_width_prefs.h"
#include "ui/theme_prefs.h"
#include "util/app_time.h"

using namespace vq;
using namespace vq::home;

namespace gallery {

// Named, so these helpers never meet the other pages' in a grouped compile.
namespace devices_pages {

// 2025-03-07 15:00 UTC.
constexpr qint64 kNowMs = 1'741'359'600'000;
constexpr qint64 kOwnVid = 0x4A0107;

NetDevice device(qint64 vid, const QString& name, std::optional<qint64> seen, bool exit = false) {
    NetDevice d;
    d.vid = vid;
    d.name = name;
    d.ipv4 = QStringLiteral("100.%1.%2.%3")
                 .arg(64 + ((vid >> 16) & 63))
                 .arg((vid >> 8) & 255)
                 .arg(vid & 255);
    d.lastSeenSecs = seen;
    d.canBeExitNode = exit;
    return d;
}

NetDevice shared(qint64 vid, const QString& name, const QString& from, qint64 caps,
                 std::optional<qint64> seen) {
    NetDevice d = device(vid, name, seen);
    d.sharedFromAccount = 77;
    d.sharedFromEmail = from;
    d.sharedCaps = caps;
    return d;
}

// A registered, connected device with three of its own and two shared with it; the
// laptop is the exit in use.
void fill(DevicesSnapshot& s) {
    const bool ko = useKorean();
    s.registration = RegPhase::registered;
    s.tunnel = TunnelPhase::active;
    s.vid = kOwnVid;
    s.overlayIpv4 = QStringLiteral("100.74.1.7");
    s.tunnelAddress = s.overlayIpv4;
    s.deviceName = QStringLiteral("studio-linux");
    s.email = QStringLiteral("kim@corvane.test");
    s.devicesLoaded = true;
    s.devices = {device(0x4A0108, QStringLiteral("kim-laptop"), 4, true),
                 device(0x4A0109, QStringLiteral("office-desktop"), 31),
                 device(0x4A010A, QString(), std::nullopt, true),
                 shared(0x5B0201, QStringLiteral("design-pc"), QStringLiteral("lee@studio.test"),
                        kCapRemote, 12),
                 shared(0x5B0202, QStringLiteral("render-box"), QStringLiteral("park@lab.test"),
                        kCapProjectAi | kCapRemote, std::nullopt)};
    s.vpnExitVid = 0x4A0108;
    s.statusLabel = ko ? QStringLiteral("연결됨") : QStringLiteral("Connected");
    s.tunnelStatusLabel =
        (ko ? QStringLiteral("어댑터 활성 (") : QStringLiteral("Adapter active (")) +
        s.overlayIpv4 + u')';
    s.projectsRoot = QStringLiteral("/home/kim/corvane/kim@corvane.test");
}

void adapterError(DevicesSnapshot& s) {
    const bool ko = useKorean();
    s.tunnel = TunnelPhase::error;
    s.tunnelError = QStringLiteral(
        "utun create failed: linux_tun: TUNSETIFF: Operation not permitted (os error 1) (helper "
        "must run as root)");
    s.vpnExitVid.reset();
    s.tunnelStatusLabel =
        (ko ? QStringLiteral("오류: ") : QStringLiteral("Error: ")) + *s.tunnelError;
}

bool save(const QImage& image, const QString& dir, const QString& name, QStringList& files) {
    const QString file = QDir(dir).filePath(name + QStringLiteral(".png"));
    if (image.isNull() || !image.save(file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        return false;
    }
    files << file;
    return true;
}

void settle() {
    for (int i = 0; i < 6; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// The window's pieces on the gallery's own account and preferences.
struct DeviceStage {
    explicit DeviceStage(const QString& appDir, const QString& palette)
        : theme(appDir),
          font(appDir),
          locales(appDir),
          devices(std::make_shared<MemoryDevicesBackend>(appDir)),
          home(std::make_shared<MemoryHomeBackend>()),
          time(kNowMs) {
        theme.set(palette == u"dark"       ? VqThemeChoice::dark
                  : palette == u"midnight" ? VqThemeChoice::midnight
                                           : VqThemeChoice::light);
        fill(devices->state());
        // The first share was announced before; the second is new.
        QFile seen(appDir + QStringLiteral("/vq_seen_shares.txt"));
        if (seen.open(QIODevice::WriteOnly)) seen.write(QByteArray::number(0x5B0201));
        sync();
        auto backend = devices;
        sections->set(HomeSlot::devices,
                      [backend](SectionHost&) -> QWidget* { return new DevicesSection(backend); });
        sections->set(HomeSlot::settings, [this, backend](SectionHost&) -> QWidget* {
            return new SettingsSection(backend, theme, font, locales);
        });
        sections->set(HomeSlot::connectLanding, [this, backend](SectionHost& host) -> QWidget* {
            auto* landing = new ConnectLanding(backend, time, &host);
            landing->holdMarks();
            return landing;
        });
        sections->set(HomeSlot::connectButton, [backend](SectionHost&) -> QWidget* {
            return new DrawerConnectButton(backend);
        });
    }
    // The shell's own snapshot says what the footer and the drawer show.
    void sync() {
        const DevicesSnapshot& s = devices->state();
        HomeSnapshot& h = home->state();
        h.tunnelActive = s.tunnel == TunnelPhase::active;
        h.deviceName = s.deviceName;
        h.overlayAddress = s.overlayIpv4;
        h.email = s.email;
        devices->notify();
        home->notify();
    }
    ThemePrefs theme;
    ChatFontPrefs font;
    LocaleController locales;
    std::shared_ptr<MemoryDevicesBackend> devices;
    std::shared_ptr<MemoryHomeBackend> home;
    app::ManualAppTime time;
    std::shared_ptr<HomeSections> sections = std::make_shared<HomeSections>();
};

QImage shellShot(DeviceStage& stage, int width, const std::function<void(app::HomeShell&)>& arrange,
                 int height = 760) {
    // Each shot starts from fresh navigation.
    app::HomeShell shell(stage.home, stage.sections, std::make_shared<app::ShellNav>(),
                         &stage.time);
    shell.resize(width, height);
    arrange(shell);
    shot(&shell, QString(), QSize(width, height));
    settle();
    return grabComposited(&shell);
}

}  // namespace devices_pages

QStringList renderDevicesPages(const QString& dir, const QString& palette, const QString& lang) {
    using namespace devices_pages;
    QTemporaryDir appDir;
    qputenv("CORVANE_APP_DIR", appDir.path().toUtf8());
    SidebarWidthPrefs::instance().setWidth(260);
    const QString tag = palette + u'-' + lang;
    QStringList files;
    bool ok = true;
    auto page = [&](const QString& name, const QImage& image) {
        ok &= save(image, dir, name + u'-' + tag, files);
    };

    {
        DeviceStage stage(appDir.path(), palette);
        page(QStringLiteral("devices-1280"),
             shellShot(stage, 1280, [](app::HomeShell& s) { s.select(kDevices); }));
        // Tall enough for every card: the new share and the shared devices below.
        page(QStringLiteral("devices-1280-all"),
             shellShot(
                 stage, 1280, [](app::HomeShell& s) { s.select(kDevices); }, 1180));
        page(QStringLiteral("devices-590"),
             shellShot(stage, 590, [](app::HomeShell& s) { s.select(kDevices); }));
        page(QStringLiteral("settings-1280"), shellShot(stage, 1280, [](app::HomeShell& s) {
                 s.select(kSettings);
                 if (auto* v = s.findChild<SettingsSection*>()) {
                     v->setFontControlsOpen(true);
                     v->rebuildNow();
                 }
             }));
        page(QStringLiteral("settings-590"),
             shellShot(stage, 590, [](app::HomeShell& s) { s.select(kSettings); }));
        page(QStringLiteral("connect-active-590"),
             shellShot(stage, 590, [](app::HomeShell& s) { s.openConnect(); }));
        page(QStringLiteral("connect-active-1280"),
             shellShot(stage, 1280, [](app::HomeShell& s) { s.openConnect(); }));
        page(QStringLiteral("connect-drawer-590"), shellShot(stage, 590, [](app::HomeShell& s) {
                 s.openConnect();
                 s.openDrawer();
             }));
        page(QStringLiteral("connect-footer-590"),
             shellShot(stage, 590, [](app::HomeShell& s) { s.goHome(); }));
    }
    {
        // This device as the gate, no exit in use, a change to an exit under way.
        DeviceStage stage(appDir.path(), palette);
        DevicesSnapshot& s = stage.devices->state();
        s.vpnExitVid.reset();
        s.shareAsExitNode = true;
        stage.sync();
        QObject gate;
        stage.devices->hooks[QStringLiteral("setVpnMode")] = [&gate]() -> QCoro::Task<> {
            co_await qCoro(&gate, &QObject::destroyed);
        };
        page(QStringLiteral("devices-gate"), shellShot(stage, 1280, [](app::HomeShell& shell) {
                 shell.select(kDevices);
                 if (auto* v = shell.findChild<DevicesSection*>()) {
                     v->setVpnMode(0x4A010A);
                     v->rebuildNow();
                 }
             }));
    }
    {
        // The adapter could not be created.
        DeviceStage stage(appDir.path(), palette);
        adapterError(stage.devices->state());
        stage.sync();
        page(QStringLiteral("devices-error"),
             shellShot(
                 stage, 1280, [](app::HomeShell& s) { s.select(kDevices); }, 1000));
        page(QStringLiteral("connect-error-590"),
             shellShot(stage, 590, [](app::HomeShell& s) { s.openConnect(); }));
    }
    {
        // Disconnected, then a tap that is still waiting for the tunnel.
        DeviceStage stage(appDir.path(), palette);
        DevicesSnapshot& s = stage.devices->state();
        s.tunnel = TunnelPhase::notStarted;
        s.vpnExitVid.reset();
        stage.sync();
        page(QStringLiteral("connect-idle-590"),
             shellShot(stage, 590, [](app::HomeShell& shell) { shell.openConnect(); }));
        QObject gate;
        stage.devices->hooks[QStringLiteral("connect")] = [&gate]() -> QCoro::Task<> {
            co_await qCoro(&gate, &QObject::destroyed);
        };
        page(QStringLiteral("connect-pending-590"),
             shellShot(stage, 590, [&stage](app::HomeShell& shell) {
                 shell.openConnect();
                 if (auto* landing = shell.findChild<ConnectLanding*>()) {
                     landing->toggle();
                     stage.time.advance(3400);
                     landing->holdMarks();
                 }
             }));
    }
    qunsetenv("CORVANE_APP_DIR");
    return ok ? files : QStringList();
}

}  // namespace gallery
