#include "tray/tray_controller.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include "core/app_log.h"
#include "core/log_out.h"
#include "util/app_time.h"

namespace vq::app {

TrayController::TrayController(std::shared_ptr<TrayBackend> backend, QObject* parent)
    : TrayController(std::move(backend), TrayHostWatch{}, parent) {}

TrayController::TrayController(std::shared_ptr<TrayBackend> backend, TrayHostWatch watch,
                               QObject* parent)
    : QObject(parent), backend_(std::move(backend)), watch_(std::move(watch)) {}

TrayController::~TrayController() {
    // The looks end before the icon and the menu go.
    look_.reset();
    delete menu_;
}

void TrayController::init() {
    if (initialised_) return;
    initialised_ = true;
    menu_ = new QMenu;
    // Built from the state at the moment it opens, never from the last rebuild's copy.
    QObject::connect(menu_, &QMenu::aboutToShow, this, [this] { fillMenu(menu_, menuItems()); });
    if (hostAvailable()) {
        createIcon();
    } else {
        AppLog::log(
            QStringLiteral("tray: no system tray on this desktop; running without the icon"));
        lookForHost();
    }
    requestRebuild();
}

bool TrayController::hostAvailable() const {
    return watch_.available ? watch_.available() : QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayController::createIcon() {
    icon_ = new QSystemTrayIcon(this);
    icon_->setContextMenu(menu_);
    QObject::connect(icon_, &QSystemTrayIcon::activated, this,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger) backend_->showWindow();
                     });
}

// A cheap look (Qt asks the X server for the tray's owner) every few seconds, only while
// there is no icon: the first host that comes takes it, and the looks end. Qt 6.4 asks
// the session bus for a StatusNotifier host once per process, so a later host is found
// through its XEmbed tray (on X11 the StatusNotifier hosts offer one too).
void TrayController::lookForHost() {
    AppTime& time = watch_.time ? *watch_.time : AppTime::system();
    look_ = time.every(watch_.lookMs, this, [this] {
        if (!hostAvailable()) return;
        // Not from inside the timer's own call: the look is over before it goes.
        QTimer::singleShot(0, this, [this] {
            if (icon_ || !look_) return;
            look_.reset();
            createIcon();
            AppLog::log(QStringLiteral("tray: a system tray appeared; showing the icon"));
            requestRebuild();
        });
    });
}

bool TrayController::lookingForHost() const {
    return look_ != nullptr;
}

void TrayController::requestRebuild() {
    if (pending_) return;
    pending_ = true;
    QTimer::singleShot(0, this, [this] {
        pending_ = false;
        doRebuild();
    });
}

void TrayController::doRebuild() {
    const TrayState s = backend_->state();
    role_ = trayIconRole(s);
    auto b = [](bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); };
    coreLog(QStringLiteral("tray _doRebuild: icon=assets/tray/macos/") + trayIconAsset(role_) +
            QStringLiteral(" serving=") + b(s.serving) + QStringLiteral(" consuming=") +
            b(s.consuming()) + QStringLiteral(" connected=") + b(s.connected()));
    toolTip_ = trayToolTip(s);
    if (icon_) {
        icon_->setIcon(iconFor(role_));
        icon_->setToolTip(toolTip_);
        icon_->show();
    }
    if (menu_) fillMenu(menu_, buildTrayMenu(s, actions()));
    ++rebuilds_;
    emit rebuilt();
}

TrayActions TrayController::actions() const {
    QPointer<TrayController> self(const_cast<TrayController*>(this));
    auto backend = backend_;
    TrayActions a;
    a.showLoginWindow = [backend] { backend->showLoginWindow(); };
    a.showWindow = [backend] { backend->showWindow(); };
    a.openAdminConsole = [backend] { backend->openAdminConsole(); };
    a.quit = [self, backend] {
        if (self && self->icon_) self->icon_->hide();
        backend->quit();
    };
    a.toggleConnection = [self] {
        if (self) self->toggleConnection();
    };
    a.setVpnMode = [self](std::optional<qint64> vid) {
        if (self) self->setVpnMode(vid);
    };
    a.toggleShareAsExit = [self] {
        if (self) self->toggleShareAsExit();
    };
    a.logOut = [self] {
        if (self) self->logOut();
    };
    return a;
}

QList<TrayItem> TrayController::menuItems() const {
    return buildTrayMenu(backend_->state(), actions());
}

void TrayController::fillMenu(QMenu* menu, const QList<TrayItem>& items) {
    menu->clear();
    for (const TrayItem& item : items) {
        if (item.type == TrayItem::Type::separator) {
            menu->addSeparator();
            continue;
        }
        QString label = item.label;
        label.replace(u'&', QStringLiteral("&&"));
        QAction* action = menu->addAction(label);
        action->setObjectName(item.key);
        action->setEnabled(!item.disabled);
        if (item.type == TrayItem::Type::checkbox) {
            action->setCheckable(true);
            action->setChecked(item.checked);
        }
        if (item.action) QObject::connect(action, &QAction::triggered, menu, item.action);
    }
}

QCoro::Task<> TrayController::toggleConnection() {
    QPointer<TrayController> self(this);
    auto backend = backend_;
    try {
        if (backend->state().connected())
            co_await backend->disconnect();
        else
            co_await backend->connect();
    } catch (const std::exception& e) {
        // The menu shows the state as it is afterwards; the reason is said and logged.
        const QString reason = QString::fromUtf8(e.what());
        AppLog::log(QStringLiteral("tray: connect/disconnect failed: ") + reason);
        if (self) self->reportFailure(reason);
    }
    if (self) self->requestRebuild();
}

QCoro::Task<> TrayController::setVpnMode(std::optional<qint64> exitVid) {
    QPointer<TrayController> self(this);
    auto backend = backend_;
    try {
        co_await backend->setVpnMode(exitVid);
    } catch (const std::exception& e) {
        const QString reason = QString::fromUtf8(e.what());
        AppLog::log(QStringLiteral("tray: VPN mode failed: ") + reason);
        if (self) self->reportFailure(reason);
    }
    if (self) self->requestRebuild();
}

QCoro::Task<> TrayController::toggleShareAsExit() {
    QPointer<TrayController> self(this);
    auto backend = backend_;
    try {
        co_await backend->setShareAsExitNode(!backend->state().serving);
    } catch (const std::exception& e) {
        const QString reason = QString::fromUtf8(e.what());
        AppLog::log(QStringLiteral("tray: exit role failed: ") + reason);
        if (self) self->reportFailure(reason);
    }
    if (self) self->requestRebuild();
}

QCoro::Task<> TrayController::logOut() {
    auto backend = backend_;
    LogOutSteps steps;
    steps.stopExitRole = [backend] { return backend->setShareAsExitNode(false); };
    steps.disconnect = [backend] { return backend->disconnect(); };
    steps.endSession = [backend] { return backend->endSession(); };
    steps.showLogin = [backend] { backend->showLoginWindow(); };
    steps.log = [](const QString& line) { AppLog::log(line); };
    auto runLogOutTask = runLogOut(QStringLiteral("tray"), std::move(steps));
    co_await std::move(runLogOutTask);
}

void TrayController::reportFailure(const QString& reason) {
    if (backend_->toastFailure(reason, false)) return;
    if (icon_ && icon_->isVisible() && QSystemTrayIcon::supportsMessages()) {
        icon_->showMessage(QStringLiteral("corvane"), reason, QSystemTrayIcon::Warning);
        return;
    }
    backend_->toastFailure(reason, true);
}

QIcon TrayController::iconFor(TrayIconRole role) {
    QColor fill;
    switch (role) {
        case TrayIconRole::gate:
            fill = QColor(0xF5, 0x9E, 0x0B);
            break;
        case TrayIconRole::vpn:
            fill = QColor(0x3B, 0x82, 0xF6);
            break;
        case TrayIconRole::connected:
            fill = QColor(0x22, 0xC5, 0x5E);
            break;
        case TrayIconRole::notConnected:
            fill = QColor(0x6B, 0x72, 0x80);
            break;
    }
    QIcon icon;
    for (int size : {16, 22, 32, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal u = size / 16.0;
        // A raven's head in a ring: the mark is the same for every state, only the ring
        // and its colour say what the tunnel is doing.
        QPen ring(fill, 1.6 * u);
        p.setPen(ring);
        p.setBrush(role == TrayIconRole::notConnected ? Qt::NoBrush : QBrush(fill.lighter(160)));
        p.drawEllipse(QRectF(1.2 * u, 1.2 * u, 13.6 * u, 13.6 * u));
        QPainterPath head;
        head.moveTo(4.5 * u, 10.5 * u);
        head.cubicTo(4.5 * u, 6 * u, 7 * u, 4.2 * u, 9.5 * u, 4.5 * u);
        head.lineTo(12.5 * u, 6.2 * u);
        head.lineTo(9.8 * u, 7.2 * u);
        head.cubicTo(9.5 * u, 9.5 * u, 8 * u, 11 * u, 4.5 * u, 10.5 * u);
        p.setPen(Qt::NoPen);
        p.setBrush(role == TrayIconRole::notConnected ? fill : fill.darker(180));
        p.drawPath(head);
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace vq::app
