#include "ui/home/devices_section.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

#include "ui/home/connect_rules.h"
#include "ui/home/devices_texts.h"
#include "ui/home/devices_widgets.h"
#include "ui/home/home_pieces.h"
#include "ui/home/home_texts.h"
#include "ui/home/settings_rules.h"
#include "ui/vq_label.h"
#include "ui/vq_theme.h"
#include "ui/vq_toast.h"
#include "ui/vq_ui_kit.h"
#include "util/overlay_address.h"

namespace vq::home {

namespace dt = devices_texts;
using home_texts::trArg;

QCoro::Task<bool> openRemoteDesktop(DevicesBackend& backend, QString address) {
    try {
        auto openRemoteDesktopUrlTask = backend.openRemoteDesktopUrl(remoteDesktopUrlText(address));
        co_return co_await std::move(openRemoteDesktopUrlTask);
    } catch (const std::exception&) {
        co_return false;
    }
}

namespace {

constexpr int kGap = 18;

VqLabel* text(const QString& s, VqColorRole role, double size, int weight = 400, bool wrap = false,
              const QString& family = kVqBodyFamily) {
    auto* l = new VqLabel(s, role, vqFont(family, size, weight));
    l->setWordWrap(wrap);
    return l;
}

VqBtn* button(const QString& label, VqBtnKind kind, bool small = true) {
    auto* b = new VqBtn(label, kind);
    b->setSmall(small);
    return b;
}

QWidget* column(const QList<QWidget*>& items, int gap) {
    auto* w = new QWidget;
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(gap);
    for (QWidget* item : items) col->addWidget(item);
    col->addStretch(1);
    return w;
}

QHBoxLayout* row(int spacing = 8) {
    auto* r = new QHBoxLayout;
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(spacing);
    return r;
}

// The device's IPv6 display address and, when asked, its overlay IPv4.
QWidget* addressLines(const NetDevice& d, bool showIpv4 = true) {
    auto* w = new QWidget;
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(1);
    auto* v6 =
        text(app::ulaDisplayForVid(d.vid), &VqColors::textPrimary, 12, 400, false, kVqMonoFamily);
    v6->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(v6);
    if (showIpv4 && !d.ipv4.isEmpty())
        col->addWidget(text(d.ipv4, &VqColors::textMuted, 12, 400, false, kVqMonoFamily));
    return w;
}

// Dot, name and state of a device card's first line.
QHBoxLayout* deviceHead(const NetDevice& d) {
    const ConnState state = connState(d);
    auto* head = row(8);
    head->addWidget(new StateDot(connColor(state)), 0, Qt::AlignVCenter);
    auto* name = text(deviceLabel(d), &VqColors::textPrimary, 14, 700);
    name->setElide(true);
    name->setObjectName(QStringLiteral("DeviceName"));
    head->addWidget(name, 1);
    auto* label = text(connLabel(state), &VqColors::textMuted, 11, 700);
    label->setColor(connColor(state));
    label->setObjectName(QStringLiteral("DeviceState"));
    head->addWidget(label, 0, Qt::AlignVCenter);
    return head;
}

Card* innerCard() {
    auto* card = new Card(14);
    card->setRadius(12);
    card->body()->setSpacing(8);
    return card;
}

}  // namespace

DevicesSection::DevicesSection(std::shared_ptr<DevicesBackend> backend, QWidget* parent)
    : QWidget(parent),
      backend_(std::move(backend)),
      seen_(backend_->supportDir() + u'/' + QLatin1String(kSeenSharesFile)) {
    setObjectName(QStringLiteral("DevicesSection"));
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    scroll_ = new QScrollArea;
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    col->addWidget(scroll_, 1);

    bar_ = new QWidget;
    bar_->setObjectName(QStringLiteral("ConnectionBar"));
    auto* barCol = new QVBoxLayout(bar_);
    barCol->setContentsMargins(0, 0, 0, 0);
    barCol->setSpacing(0);
    auto* divider = new QWidget;
    divider->setFixedHeight(1);
    divider->setAutoFillBackground(true);
    divider->setObjectName(QStringLiteral("BarDivider"));
    barCol->addWidget(divider);
    barRow_ = new QHBoxLayout;
    barRow_->setContentsMargins(24, 16, 24, 12);
    barRow_->setSpacing(12);
    barStatus_ = text({}, &VqColors::textSecondary, 12.5);
    barStatus_->setElide(true);
    barStatus_->setObjectName(QStringLiteral("BarStatus"));
    barRow_->addWidget(barStatus_, 1, Qt::AlignVCenter);
    barCol->addLayout(barRow_);
    col->addWidget(bar_);
    auto paintDivider = [divider] {
        QPalette pal = divider->palette();
        pal.setColor(QPalette::Window, VqColors::cardBorder());
        divider->setPalette(pal);
    };
    paintDivider();
    connect(&VqThemeNotifier::instance(), &VqThemeNotifier::changed, divider, paintDivider);

    connect(backend_.get(), &DevicesBackend::changed, this, &DevicesSection::onChanged);
    seen_.update(backend_->snapshot());
    wide_ = twoColumns(width());
    rebuildNow();
}

void DevicesSection::onChanged() {
    seen_.update(backend_->snapshot());
    scheduleRebuild();
}

void DevicesSection::scheduleRebuild() {
    if (rebuildQueued_) return;
    rebuildQueued_ = true;
    // Not from inside a tap: the tapped button is among what a rebuild replaces. Nor under
    // a held button: its click lands first.
    QTimer::singleShot(0, this, [this] { runQueuedRebuild(); });
}

void DevicesSection::runQueuedRebuild() {
    if (!rebuildQueued_) return;
    if (vqButtonHeld(scroll_->widget())) {
        QTimer::singleShot(kHeldButtonRetryMs, this, [this] { runQueuedRebuild(); });
        return;
    }
    rebuildNow();
}

void DevicesSection::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    if (twoColumns(width()) != wide_) {
        wide_ = twoColumns(width());
        scheduleRebuild();
    }
}

void DevicesSection::rebuildNow() {
    rebuildQueued_ = false;
    const DevicesSnapshot s = backend_->snapshot();
    const int scrolled = scroll_->verticalScrollBar()->value();
    scroll_->setWidget(buildContent(s));
    scroll_->verticalScrollBar()->setValue(scrolled);
    refreshBar(s);
}

void DevicesSection::toast(const QString& t, bool error) {
    vqToast(this, t, error);
}

QWidget* DevicesSection::buildContent(const DevicesSnapshot& s) {
    const DevicesModel m = devicesModel(s);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("DevicesContent"));
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(24, 16, 24, 24);
    col->setSpacing(kGap);

    // 1. The summary row.
    QList<VqSummaryTile*> tiles;
    for (const TileSpec& spec : summaryTiles(m)) {
        auto* tile = new VqSummaryTile(spec.label, spec.value, spec.sub, spec.icon);
        tile->setValueColor(toneColor(spec.valueTone));
        tile->setMonospaceValue(spec.monospace);
        if (spec.monospace) tile->setValueSize(14);
        tile->setProgress(spec.bar);
        tile->setBarColor(toneColor(spec.barTone));
        // The value is painted; readers get it with the label.
        tile->setAccessibleName(spec.label + QStringLiteral(": ") + spec.value +
                                (spec.sub.isEmpty() ? QString() : u' ' + spec.sub));
        tile->setObjectName(QStringLiteral("Tile-") + spec.icon);
        if (spec.copyButton) {
            auto* copy = new IconButton(QStringLiteral("copy"), vq::tr(dt::kCopy), 14);
            copy->setObjectName(QStringLiteral("TileCopy"));
            const QString value = spec.value;
            connect(copy, &IconButton::clicked, this, [this, value] { copyAddress(value); });
            tile->setTrailing(copy);
        }
        tiles.append(tile);
    }
    col->addWidget(new VqSummaryRow(tiles, wide_));

    // 2. The account's devices.
    auto* devices = new Card(20);
    devices->setObjectName(QStringLiteral("AccountDevicesCard"));
    devices->body()->setSpacing(10);
    devices->body()->addWidget(
        new VqSectionLabel(vq::tr(dt::kAccountDevices), QString::number(m.own.size())));
    if (m.own.isEmpty())
        devices->body()->addWidget(text(vq::tr(dt::kNoOtherDevices), &VqColors::textMuted, 13));
    for (const NetDevice& d : m.own) devices->body()->addWidget(buildOwnDevice(d, s));

    // 3. Shares not announced yet.
    QList<QWidget*> notices;
    for (const NetDevice& d : newShared(m.shared, seen_.seen())) notices.append(buildNotice(d));

    QWidget* vpn = buildVpnCard(m, s);
    QWidget* address = s.vid ? buildAddressCard(m, s) : nullptr;
    QWidget* adapter = buildAdapterCard(s);

    // 7. Shared with me, its count 0 while nobody shares a device with this account.
    auto* shared = new Card(20);
    shared->setObjectName(QStringLiteral("SharedCard"));
    shared->body()->setSpacing(10);
    shared->body()->addWidget(
        new VqSectionLabel(vq::tr(dt::kSharedWithMe), QString::number(m.shared.size())));
    for (const NetDevice& d : m.shared) shared->body()->addWidget(buildSharedDevice(d));

    QList<QWidget*> left{devices};
    left += notices;
    left.append(shared);
    QList<QWidget*> right{vpn};
    if (address) right.append(address);
    right.append(adapter);
    if (wide_) {
        auto* columns = new QHBoxLayout;
        columns->setSpacing(kGap);
        columns->addWidget(column(left, kGap), 1, Qt::AlignTop);
        columns->addWidget(column(right, kGap), 1, Qt::AlignTop);
        col->addLayout(columns);
    } else {
        QList<QWidget*> all{devices};
        all += notices;
        all << vpn;
        if (address) all << address;
        all << adapter << shared;
        for (QWidget* w : all) col->addWidget(w);
    }
    col->addStretch(1);
    return content;
}

QWidget* DevicesSection::buildOwnDevice(const NetDevice& d, const DevicesSnapshot& s) {
    Card* card = innerCard();
    card->setObjectName(QStringLiteral("OwnDevice-") + QString::number(d.vid));
    card->setAccessibleName(deviceLabel(d));
    card->body()->addLayout(deviceHead(d));
    card->body()->addWidget(addressLines(d));
    if (d.canBeExitNode) {
        auto* chips = row();
        chips->addWidget(new SmallChip(vq::tr(dt::kVpnGate), VqColors::accent()));
        chips->addStretch(1);
        card->body()->addLayout(chips);
    }
    auto* buttons = row(6);
    auto* remote = button(vq::tr(dt::kRemoteDesktop), VqBtnKind::secondary);
    connect(remote, &VqBtn::clicked, this, [this, d] { openRemote(d); });
    buttons->addWidget(remote);
    auto* copy = button(vq::tr(dt::kCopyAddress), VqBtnKind::secondary);
    const QString v6 = app::ulaDisplayForVid(d.vid);
    connect(copy, &VqBtn::clicked, this, [this, v6] { copyAddress(v6); });
    buttons->addWidget(copy);
    if (d.canBeExitNode) {
        const bool chosen = s.vpnExitVid == d.vid;
        auto* exit = button(vq::tr(chosen ? dt::kExitingViaThis : dt::kExitViaThis),
                            chosen ? VqBtnKind::secondary : VqBtnKind::primary);
        exit->setEnabled(!chosen && !vpnBusy_);
        const qint64 vid = d.vid;
        connect(exit, &VqBtn::clicked, this, [this, vid] { setVpnMode(vid); });
        buttons->addWidget(exit);
    }
    buttons->addStretch(1);
    card->body()->addLayout(buttons);
    return card;
}

QWidget* DevicesSection::buildSharedDevice(const NetDevice& d) {
    Card* card = innerCard();
    card->setObjectName(QStringLiteral("SharedDevice-") + QString::number(d.vid));
    card->setAccessibleName(deviceLabel(d));
    card->body()->addLayout(deviceHead(d));
    card->body()->addWidget(addressLines(d));
    if (!d.sharedFromEmail.isEmpty()) {
        auto* by = text(trArg(dt::kSharedBy, d.sharedFromEmail), &VqColors::textSecondary, 12);
        by->setElide(true);
        card->body()->addWidget(by);
    }
    auto* chips = row();
    chips->addWidget(new SmallChip(sharedChip(d.sharedCaps), VqColors::accent()));
    chips->addStretch(1);
    card->body()->addLayout(chips);
    auto* buttons = row(6);
    auto* remote = button(vq::tr(dt::kRemoteDesktop), VqBtnKind::secondary);
    connect(remote, &VqBtn::clicked, this, [this, d] { openRemote(d); });
    buttons->addWidget(remote);
    auto* copy = button(vq::tr(dt::kCopyAddress), VqBtnKind::secondary);
    const QString v6 = app::ulaDisplayForVid(d.vid);
    connect(copy, &VqBtn::clicked, this, [this, v6] { copyAddress(v6); });
    buttons->addWidget(copy);
    buttons->addStretch(1);
    card->body()->addLayout(buttons);
    return card;
}

QWidget* DevicesSection::buildNotice(const NetDevice& d) {
    auto* card = new Card(18);
    card->setObjectName(QStringLiteral("NewShare-") + QString::number(d.vid));
    card->body()->setSpacing(6);
    card->body()->addWidget(text(newShareText(d), &VqColors::textPrimary, 13.5, 600, true));
    card->body()->addWidget(text(vq::tr(dt::kAddressSame), &VqColors::textMuted, 11.5));
    const QString v6 = app::ulaDisplayForVid(d.vid);
    auto* address = text(v6, &VqColors::textPrimary, 13, 400, false, kVqMonoFamily);
    address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    card->body()->addWidget(address);
    auto* buttons = row(6);
    if (d.sharedCaps & kCapRemote) {
        auto* open = button(vq::tr(dt::kOpenRemoteDesktop), VqBtnKind::primary);
        connect(open, &VqBtn::clicked, this, [this, d] { openRemote(d); });
        buttons->addWidget(open);
    }
    auto* copy = button(vq::tr(dt::kCopyAddress), VqBtnKind::secondary);
    connect(copy, &VqBtn::clicked, this, [this, v6] { copyAddress(v6); });
    buttons->addWidget(copy);
    auto* dismiss = button(vq::tr(dt::kDismiss), VqBtnKind::secondary);
    dismiss->setObjectName(QStringLiteral("DismissNewShare"));
    connect(dismiss, &VqBtn::clicked, this, [this, d] { dismissNewShared({d}); });
    buttons->addWidget(dismiss);
    buttons->addStretch(1);
    card->body()->addLayout(buttons);
    return card;
}

QWidget* DevicesSection::buildVpnCard(const DevicesModel& m, const DevicesSnapshot& s) {
    auto* card = new Card(20);
    card->setObjectName(QStringLiteral("VpnCard"));
    card->body()->setSpacing(4);
    card->body()->addWidget(new CardTitle(QStringLiteral("open_external"), vq::tr(dt::kVpnMode)));
    card->body()->addSpacing(8);
    const QList<VpnRow> rows = vpnRows(m, s, pendingExit_);
    for (int i = 0; i < rows.size(); ++i) {
        const VpnRow& r = rows[i];
        auto* choice = new VpnChoice(r.label, r.selected, r.busy);
        choice->setObjectName(r.exitVid ? QStringLiteral("VpnChoice-") + QString::number(*r.exitVid)
                                        : QStringLiteral("VpnChoice-off"));
        const std::optional<qint64> target = r.exitVid;
        connect(choice, &VpnChoice::clicked, this, [this, target] { setVpnMode(target); });
        card->body()->addWidget(choice);
        if (i == 0 && rows.size() == 1) {
            auto* none = text(vq::tr(dt::kNoVpnGate), &VqColors::textMuted, 12);
            none->setContentsMargins(10, 4, 0, 4);
            card->body()->addWidget(none);
        }
    }
    auto* divider = new QWidget;
    divider->setFixedHeight(1);
    divider->setObjectName(QStringLiteral("VpnDivider"));
    divider->setAutoFillBackground(true);
    QPalette pal = divider->palette();
    pal.setColor(QPalette::Window, VqColors::cardBorder());
    divider->setPalette(pal);
    card->body()->addSpacing(8);
    card->body()->addWidget(divider);
    card->body()->addSpacing(8);
    auto* gate = row(10);
    auto* gateLabel = text(vq::tr(dt::kUseAsGate), &VqColors::textPrimary, 13, 600);
    gateLabel->setWordWrap(true);
    gate->addWidget(gateLabel, 1, Qt::AlignVCenter);
    auto* sw = new OnOffSwitch;
    sw->setObjectName(QStringLiteral("GateSwitch"));
    sw->setAccessibleName(vq::tr(dt::kUseAsGate));
    sw->setChecked(m.gateOn);
    connect(sw, &OnOffSwitch::clicked, this, [this] { toggleShareAsExit(); });
    gate->addWidget(sw, 0, Qt::AlignVCenter);
    card->body()->addLayout(gate);
    if (m.gateOn) {
        card->body()->addSpacing(4);
        card->body()->addWidget(text(vq::tr(dt::kIsGate), &VqColors::textSecondary, 12, 400, true));
    }
    return card;
}

QWidget* DevicesSection::buildAddressCard(const DevicesModel& m, const DevicesSnapshot& s) {
    auto* card = new Card(20);
    card->setObjectName(QStringLiteral("AddressCard"));
    card->body()->setSpacing(8);
    card->body()->addWidget(new CardTitle(QStringLiteral("member"), vq::tr(dt::kAddressCard)));
    card->body()->addSpacing(4);
    auto addRow = [&](const QString& value, double size, const QString& name) {
        auto* r = row(10);
        auto* l = text(value, &VqColors::textPrimary, size, 400, false, kVqMonoFamily);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        l->setObjectName(name);
        l->setElide(true);
        r->addWidget(l, 1, Qt::AlignVCenter);
        auto* copy = button(vq::tr(dt::kCopy), VqBtnKind::secondary);
        connect(copy, &VqBtn::clicked, this, [this, value] { copyAddress(value); });
        r->addWidget(copy, 0, Qt::AlignVCenter);
        card->body()->addLayout(r);
    };
    addRow(m.ownIpv6, 14, QStringLiteral("OwnIpv6"));
    // No row for an IPv4 this device does not have yet.
    if (!s.overlayIpv4.isEmpty()) addRow(s.overlayIpv4, 13, QStringLiteral("OwnIpv4"));
    card->body()->addWidget(text(vq::tr(dt::kAddressNote), &VqColors::textMuted, 11.5, 400, true));
    return card;
}

QWidget* DevicesSection::buildAdapterCard(const DevicesSnapshot& s) {
    auto* card = new Card(20);
    card->setObjectName(QStringLiteral("AdapterCard"));
    card->body()->setSpacing(10);
    card->body()->addWidget(new CardTitle(QStringLiteral("desktop"), vq::tr(dt::kAdapterCard)));
    auto* status = text(s.tunnelStatusLabel, &VqColors::textSecondary, 13, 400, true);
    status->setObjectName(QStringLiteral("AdapterStatus"));
    card->body()->addWidget(status);
    if (s.tunnel == TunnelPhase::error || s.tunnel == TunnelPhase::serviceNotRunning) {
        auto* r = row();
        auto* retry = button(vq::tr(dt::kRetry), VqBtnKind::secondary);
        retry->setObjectName(QStringLiteral("RetryButton"));
        connect(retry, &VqBtn::clicked, this, [this] { backend_->retryTunnel(); });
        r->addWidget(retry);
        r->addStretch(1);
        card->body()->addLayout(r);
    }
    return card;
}

void DevicesSection::refreshBar(const DevicesSnapshot& s) {
    barStatus_->setText(s.statusLabel);
    if (barAction_) {
        // Later: this may run inside the old button's own click.
        barRow_->removeWidget(barAction_);
        barAction_->setObjectName(QString());
        barAction_->hide();
        barAction_->deleteLater();
    }
    QWidget* action = nullptr;
    if (busy_) {
        action = new BusyCircle(18);
    } else {
        const ConnectionView v = connectionView(s);
        const TapAction a = tapAction(v);
        auto* b = new VqBtn(vq::tr(a == TapAction::disconnect ? dt::kDisconnect
                                   : a == TapAction::connect  ? dt::kConnect
                                                              : dt::kRegister),
                            a == TapAction::disconnect ? VqBtnKind::secondary : VqBtnKind::primary);
        connect(b, &VqBtn::clicked, this, [this] { toggleConnection(); });
        action = b;
    }
    action->setObjectName(QStringLiteral("BarAction"));
    barRow_->addWidget(action, 0, Qt::AlignVCenter);
    barAction_ = action;
}

// ---- actions

QCoro::Task<> DevicesSection::toggleConnection() {
    const DevicesSnapshot s = backend_->snapshot();
    const ConnectionView v = connectionView(s);
    backend_->log(QStringLiteral("devices section: connect button tapped (connected=") +
                  (v.active ? QStringLiteral("true") : QStringLiteral("false")) +
                  QStringLiteral(" state=") + tunnelPhaseName(s.tunnel) + u')');
    QPointer<DevicesSection> self(this);
    auto backend = backend_;
    busy_ = true;
    refreshBar(s);
    try {
        switch (tapAction(v)) {
            case TapAction::disconnect:
                co_await backend->disconnect();
                break;
            case TapAction::connect:
                co_await backend->connect();
                break;
            case TapAction::registerDevice:
                co_await backend->registerDevice();
                break;
        }
    } catch (const std::exception& e) {
        if (self) self->toast(QString::fromUtf8(e.what()), true);
    }
    if (!self) co_return;
    busy_ = false;
    refreshBar(backend->snapshot());
}

QCoro::Task<> DevicesSection::setVpnMode(std::optional<qint64> exitVid) {
    if (vpnBusy_) co_return;
    QPointer<DevicesSection> self(this);
    auto backend = backend_;
    vpnBusy_ = true;
    pendingExit_ = exitVid.value_or(-1);
    scheduleRebuild();
    try {
        co_await backend->setVpnMode(exitVid);
    } catch (const std::exception& e) {
        if (self) self->toast(QString::fromUtf8(e.what()), true);
    }
    if (!self) co_return;
    vpnBusy_ = false;
    pendingExit_.reset();
    scheduleRebuild();
}

QCoro::Task<> DevicesSection::toggleShareAsExit() {
    QPointer<DevicesSection> self(this);
    auto backend = backend_;
    const bool on = !backend->snapshot().shareAsExitNode;
    try {
        co_await backend->setShareAsExitNode(on);
    } catch (const std::exception& e) {
        if (self) self->toast(QString::fromUtf8(e.what()), true);
    }
    if (self) scheduleRebuild();
}

void DevicesSection::copyAddress(const QString& t) {
    QGuiApplication::clipboard()->setText(t);
    toast(vq::tr(dt::kAddressCopied), false);
}

QCoro::Task<> DevicesSection::openRemote(NetDevice d) {
    QPointer<DevicesSection> self(this);
    auto backend = backend_;
    const QString address = app::ulaDisplayForVid(d.vid);
    if (co_await openRemoteDesktop(*backend, address) || !self) co_return;
    QGuiApplication::clipboard()->setText(address);
    toast(trArg(dt::kRdpFailed, address), true);
}

void DevicesSection::dismissNewShared(const QList<NetDevice>& devices) {
    seen_.dismiss(devices);
    scheduleRebuild();
}

}  // namespace vq::home
