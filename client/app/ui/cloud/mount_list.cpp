#include "ui/cloud/mount_list.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "ui/cloud/cloud_texts.h"
#include "ui/cloud/cloud_widgets.h"
#include "ui/vq_icon.h"
#include "ui/vq_toast.h"
#include "ui/vq_ui_kit.h"
#include "util/app_time.h"
#include "util/overlay_address.h"
#include "webdav_client/dav_shares.h"
#include "webdav_client/drive_mount.h"

namespace vq::app::cloud {

namespace ct = cloud_texts;

// Not in an anonymous namespace: coroutine frames hold them.
namespace mount_list_detail {

constexpr qint64 kProbeEveryMs = 30'000;
constexpr int kFailuresToForget = 3;

struct ProbeOutcome {
    QString key;
    QString host;  // the host that answered
    std::optional<QStringList> shares;
};

QCoro::Task<ProbeOutcome> probeDevice(std::shared_ptr<ShareBackend> backend, QString key,
                                      QStringList hosts) {
    ProbeOutcome out;
    out.key = key;
    for (const QString& host : hosts) {
        auto remoteSharesTask = webdav::remoteShares(backend->lister(), host);
        auto shares = co_await std::move(remoteSharesTask);
        if (shares) {
            out.host = host;
            out.shares = std::move(shares);
            break;
        }
    }
    co_return out;
}

QString mountDisplayName(const RemoteDevice& d) {
    return d.deviceName.isEmpty() ? d.overlayAddress() : d.deviceName;
}

}  // namespace mount_list_detail

using namespace mount_list_detail;

// ---- DeviceMountCard

DeviceMountCard::DeviceMountCard(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("DeviceMountCard"));
    setAttribute(Qt::WA_TranslucentBackground);
}

void DeviceMountCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(VqColors::cardBorder(), 1));
    p.setBrush(VqColors::panel());
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

// ---- MountList

MountList::MountList(std::shared_ptr<ShareBackend> backend, QWidget* parent)
    : QWidget(parent), backend_(std::move(backend)) {
    setObjectName(QStringLiteral("MountList"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(8);
    column_->addStretch(1);
    connect(backend_.get(), &ShareBackend::sectionShownChanged, this, [this] { reevaluate(); });
    connect(backend_.get(), &ShareBackend::appActiveChanged, this, [this] { reevaluate(); });
    connect(backend_.get(), &ShareBackend::changed, this, &MountList::devicesChanged);
    rebuild();
    reevaluate(true);
}

MountList::~MountList() = default;

DeviceMountCard* MountList::card(const QString& key) const {
    for (DeviceMountCard* c : cards_)
        if (c->key == key) return c;
    return nullptr;
}

bool MountList::shouldProbe() const {
    return backend_->appActive() && backend_->sectionShown();
}

void MountList::reevaluate(bool initial) {
    if (!shouldProbe()) {
        timer_.reset();
        return;
    }
    if (timer_ && !initial) return;
    timer_ = backend_->time().every(kProbeEveryMs, this, [this] { probe(); });
    probe();
}

QList<RemoteDevice> MountList::onlinePeers() const {
    const ShareSnapshot snap = backend_->snapshot();
    QList<RemoteDevice> out;
    for (const auto& d : snap.devices)
        if (isOnline(d) && isFolderPeer(d, snap.myOverlayIpv4)) out.append(d);
    return out;
}

QString MountList::signatureOf(const QList<RemoteDevice>& devices) {
    QStringList keys;
    for (const auto& d : devices) keys.append(d.overlayAddress());
    keys.sort();
    return keys.join(u',');
}

void MountList::devicesChanged() {
    rebuild();
    if (!shouldProbe()) return;
    if (signatureOf(onlinePeers()) != lastSignature_) probe();
}

void MountList::probe() {
    // One pass at a time: a pass asked for while one runs follows it, so that no
    // device's failures are counted twice for the same moment.
    if (passRunning_) {
        passAgain_ = true;
        return;
    }
    runPass();
}

QCoro::Task<> MountList::runPass() {
    QPointer<MountList> self(this);
    auto backend = backend_;
    passRunning_ = true;
    const QList<RemoteDevice> devices = onlinePeers();
    lastSignature_ = signatureOf(devices);
    std::vector<QCoro::Task<ProbeOutcome>> probes;
    for (const auto& d : devices) {
        const QString key = d.overlayAddress();
        QStringList hosts;
        if (hostFor_.contains(key)) hosts.append(hostFor_.value(key));
        for (const QString& h : davHostsFor(d))
            if (!hosts.contains(h)) hosts.append(h);
        probes.push_back(probeDevice(backend, key, hosts));
    }
    QList<ProbeOutcome> outcomes;
    for (auto& p : probes) outcomes.append(co_await std::move(p));
    if (!self) co_return;
    for (const ProbeOutcome& o : outcomes) {
        if (o.shares) {
            hostFor_[o.key] = o.host;
            seen_.insert(o.key);
            shares_[o.key] = *o.shares;
            failures_[o.key] = 0;
        } else {
            const int n = failures_.value(o.key, 0) + 1;
            failures_[o.key] = n;
            if (n >= kFailuresToForget) shares_[o.key] = QStringList();
        }
    }
    probedOnce_ = true;
    ++passes_;
    passRunning_ = false;
    rebuild();
    emit probed();
    if (passAgain_) {
        passAgain_ = false;
        if (shouldProbe()) runPass();
    }
}

// ---- mounting

QCoro::Task<std::optional<QString>> MountList::mountWebdav(QString host) {
    if (isIpv6Literal(host)) co_return vq::tr(ct::kIpv6Refused);
    auto backend = backend_;
    auto mounting = backend->mounter().mount(host);
    const webdav::MountOutcome m = co_await std::move(mounting);
    if (m.ok) co_return std::nullopt;
    if (!m.error.isEmpty()) co_return m.error;
    if (!m.output.isEmpty()) co_return m.output;
    co_return vq::tr(ct::mountFailedExit(m.exitCode.value_or(-1)));
}

QCoro::Task<std::optional<QString>> MountList::openMounted(QString host) {
    auto backend = backend_;
    const auto volume = co_await backend->mounter().findVolume(host);
    if (!volume) co_return vq::tr(ct::kVolumeNotFound);
    if (!backend->openPath(*volume)) co_return QStringLiteral("cannot open ") + *volume;
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> MountList::unmountWebdav(QString host) {
    auto backend = backend_;
    const auto volume = co_await backend->mounter().findVolume(host);
    if (!volume) co_return std::nullopt;
    const webdav::MountOutcome m = co_await backend->mounter().unmount(host, *volume);
    if (m.ok) co_return std::nullopt;
    if (!m.error.isEmpty()) co_return m.error;
    co_return m.output;
}

QCoro::Task<> MountList::connectDrive(QString deviceName, QString key, QString host) {
    QPointer<MountList> self(this);
    const QString target = hostFor_.value(key, host);
    busy_.insert(key);
    errors_.remove(key);
    rebuild();
    std::optional<QString> error = co_await mountWebdav(target);
    if (!self) co_return;
    if (error && target != host) {
        error = co_await mountWebdav(host);
        if (!self) co_return;
        if (!error) hostFor_[key] = host;
    }
    busy_.remove(key);
    if (error) {
        errors_[key] = *error;
        mounted_.remove(key);
    } else {
        mounted_.insert(key);
    }
    rebuild();
    if (!error) vqToast(this, vq::tr(ct::connectedAsDrive(deviceName)));
}

QCoro::Task<> MountList::openDrive(QString deviceName, QString key, QString host) {
    Q_UNUSED(deviceName);
    QPointer<MountList> self(this);
    auto openMountedTask = openMounted(hostFor_.value(key, host));
    const auto error = co_await std::move(openMountedTask);
    if (self && error) {
        errors_[key] = *error;
        rebuild();
    }
}

QCoro::Task<> MountList::disconnectDrive(QString deviceName, QString key, QString host) {
    QPointer<MountList> self(this);
    busy_.insert(key);
    rebuild();
    const QString target = hostFor_.value(key, host);
    std::optional<QString> error = co_await unmountWebdav(target);
    if (!self) co_return;
    if (error && target != host) {
        error = co_await unmountWebdav(host);
        if (!self) co_return;
    }
    busy_.remove(key);
    if (error) {
        errors_[key] = vq::tr(ct::disconnectFailed(*error));
    } else {
        mounted_.remove(key);
        errors_.remove(key);
    }
    rebuild();
    if (!error) vqToast(this, vq::tr(ct::disconnectedDevice(deviceName)));
}

// ---- layout

MountListLook MountList::look() const {
    MountListLook out;
    out.lang = currentLang();
    out.probedOnce = probedOnce_;
    const ShareSnapshot snap = backend_->snapshot();
    for (const auto& d : snap.devices) {
        if (!isFolderPeer(d, snap.myOverlayIpv4)) continue;
        MountCardLook card;
        card.key = d.overlayAddress();
        card.name = mountDisplayName(d);
        card.online = isOnline(d);
        if (card.online && shares_.contains(card.key)) card.shares = shares_.value(card.key);
        card.seen = seen_.contains(card.key);
        card.busy = busy_.contains(card.key);
        card.mounted = mounted_.contains(card.key);
        if (errors_.contains(card.key)) card.error = errors_.value(card.key);
        out.cards.append(card);
    }
    return out;
}

void MountList::rebuild() {
    MountListLook next = look();
    if (shown_ == next) return;
    for (QWidget* c : cards_) {
        column_->removeWidget(c);
        c->hide();
        c->deleteLater();
    }
    cards_.clear();
    if (empty_) {
        column_->removeWidget(empty_);
        empty_->hide();
        empty_->deleteLater();
        empty_ = nullptr;
    }
    shown_ = std::move(next);
    if (shown_->cards.isEmpty()) {
        auto* panel = new CloudPanel;
        panel->body()->addWidget(
            bodyLabel(vq::tr(ct::kNoOtherDevices), &VqColors::textMuted, 12.5, 400, true));
        empty_ = panel;
        column_->insertWidget(column_->count() - 1, panel);
        relayoutUp(this);
        return;
    }
    for (const MountCardLook& view : shown_->cards) {
        const QString& key = view.key;
        const QString& name = view.name;
        const bool online = view.online;
        const std::optional<QStringList>& shares = view.shares;
        const bool busy = view.busy, mounted = view.mounted;

        auto* card = new DeviceMountCard;
        card->key = key;
        auto* column = new QVBoxLayout(card);
        column->setContentsMargins(14, 12, 14, 12);
        column->setSpacing(6);
        auto* head = new QHBoxLayout;
        head->setSpacing(8);
        head->addWidget(new StatusDot(!online                          ? &VqColors::textMuted
                                      : (shares && !shares->isEmpty()) ? &VqColors::success
                                      : view.seen                      ? &VqColors::warning
                                                                       : &VqColors::textMuted),
                        0, Qt::AlignVCenter);
        card->name = new VqLabel(name, &VqColors::textPrimary, vqFont(kVqTitleFamily, 13.5, 700));
        card->name->setElide(true);
        head->addWidget(card->name, 1);
        column->addLayout(head);
        // Everything under the name is indented past the dot.
        auto* body = new QVBoxLayout;
        body->setContentsMargins(16, 0, 0, 0);
        body->setSpacing(6);
        card->status = bodyLabel(mountStatusText(online, shares, shown_->probedOnce, view.seen),
                                 &VqColors::textSecondary, 11.5, 400, true);
        body->addWidget(card->status);

        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(8);
        if (mounted) {
            card->openButton = new VqBtn(vq::tr(ct::kOpen), VqBtnKind::secondary);
            card->openButton->setSmall(true);
            card->openButton->setEnabled(!busy);
            connect(card->openButton, &VqBtn::clicked, this,
                    [this, name, key] { openDrive(name, key, key); });
            buttons->addWidget(card->openButton);
            buttons->addWidget(new StatusDot(&VqColors::success), 0, Qt::AlignVCenter);
            buttons->addWidget(
                bodyLabel(vq::tr(ct::kConnectedAsDrive), &VqColors::textSecondary, 11.5, 600));
            card->disconnectButton = new TextButton(vq::tr(ct::kDisconnect), &VqColors::accent);
            card->disconnectButton->setEnabled(!busy);
            connect(card->disconnectButton, &QAbstractButton::clicked, this,
                    [this, name, key] { disconnectDrive(name, key, key); });
            buttons->addWidget(card->disconnectButton);
        } else if (shares && !shares->isEmpty()) {
            card->connectButton =
                new VqBtn(vq::tr(busy ? ct::kConnecting : ct::kConnect), VqBtnKind::primary);
            card->connectButton->setSmall(true);
            card->connectButton->setEnabled(!busy);
            connect(card->connectButton, &VqBtn::clicked, this,
                    [this, name, key] { connectDrive(name, key, key); });
            buttons->addWidget(card->connectButton);
        }
        if (buttons->count() > 0) {
            buttons->addStretch(1);
            body->addLayout(buttons);
        } else {
            delete buttons;
        }

        if (view.error) {
            card->error = bodyLabel(*view.error, &VqColors::dangerInk, 11.5, 400, true);
            body->addWidget(card->error);
            card->retryButton = new TextButton(vq::tr(ct::kRetry), &VqColors::accent);
            card->retryButton->setEnabled(!busy);
            connect(card->retryButton, &QAbstractButton::clicked, this,
                    [this, name, key] { connectDrive(name, key, key); });
            body->addWidget(card->retryButton, 0, Qt::AlignLeft);
        }
        column->addLayout(body);
        cards_.append(card);
        column_->insertWidget(column_->count() - 1, card);
    }
    relayoutUp(this);
}

}  // namespace vq::app::cloud
