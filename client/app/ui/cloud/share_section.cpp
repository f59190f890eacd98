#include "ui/cloud/share_section.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/cloud/cloud_texts.h"
#include "ui/cloud/cloud_widgets.h"
#include "ui/cloud/mount_list.h"
#include "ui/cloud/received_backups_view.h"
#include "ui/cloud/share_folder_widgets.h"
#include "ui/vq_label.h"
#include "ui/vq_toast.h"
#include "ui/vq_ui_kit.h"

namespace vq::app::cloud {

namespace ct = cloud_texts;

namespace {

constexpr int kShareTwoColumnsFrom = 900;

// "My cloud" (selected) and "Company (coming soon)" (disabled).
class ScopeSwitch : public QWidget {
  public:
    explicit ScopeSwitch(QWidget* parent = nullptr) : QWidget(parent) {
        mine_ = vq::tr(ct::kScopeMine);
        company_ = vq::tr(ct::kScopeCompany);
        setFont(vqFont(kVqBodyFamily, 12, 700));
        setAccessibleName(mine_ + QStringLiteral(" | ") + company_);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        const QFontMetrics fm(font());
        return QSize(fm.horizontalAdvance(mine_) + fm.horizontalAdvance(company_) + 4 * 14 + 6, 32);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QFontMetrics fm(font());
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(VqColors::cardBorder(), 1));
        p.setBrush(VqColors::panelAlt());
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        const qreal w1 = fm.horizontalAdvance(mine_) + 28;
        const QRectF first(r.left() + 3, r.top() + 3, w1, r.height() - 6);
        p.setPen(Qt::NoPen);
        p.setBrush(VqColors::accent());
        p.drawRoundedRect(first, first.height() / 2, first.height() / 2);
        p.setFont(font());
        p.setPen(Qt::white);
        p.drawText(first, Qt::AlignCenter, mine_);
        p.setPen(VqColors::textMuted());
        p.drawText(QRectF(first.right(), r.top(), r.right() - first.right(), r.height()),
                   Qt::AlignCenter, company_);
    }

  private:
    QString mine_, company_;
};

VqLabel* shareHeading(const QString& text) {
    return new VqLabel(text, &VqColors::textSecondary, vqFont(kVqBodyFamily, 12.5, 800));
}

void describeTile(VqSummaryTile* tile, const QString& label, const QString& value,
                  const QString& unit) {
    tile->setValue(value);
    tile->setUnit(unit);
    tile->setAccessibleName(label + QStringLiteral(": ") + value +
                            (unit.isEmpty() ? QString() : u' ' + unit));
}

}  // namespace

ShareSection::ShareSection(std::shared_ptr<ShareBackend> backend, QWidget* parent)
    : QWidget(parent), backend_(std::move(backend)) {
    setObjectName(QStringLiteral("ShareSection"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll_);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("ShareSectionContent"));
    scroll_->setWidget(content);
    auto* page = new QVBoxLayout(content);
    page->setContentsMargins(24, 18, 24, 24);
    page->setSpacing(14);

    // Header: the scope switch and "Share folder".
    auto* header = new QHBoxLayout;
    header->addWidget(new ScopeSwitch);
    header->addStretch(1);
    auto* shareButton = new VqBtn(vq::tr(ct::kShareFolder), VqBtnKind::primary);
    shareButton->setObjectName(QStringLiteral("share-folder-button"));
    shareButton->setText(QStringLiteral("＋ ") + vq::tr(ct::kShareFolder));
    shareButton->setAccessibleName(vq::tr(ct::kShareFolder));
    connect(shareButton, &VqBtn::clicked, this, &ShareSection::openAddForm);
    header->addWidget(shareButton);
    page->addLayout(header);

    // The four tiles.
    foldersTile_ = new VqSummaryTile(vq::tr(ct::kTileFolders), QStringLiteral("0"),
                                     vq::tr(ct::kUnitFolders), QStringLiteral("folder"));
    devicesTile_ = new VqSummaryTile(vq::tr(ct::kTileDevices), QStringLiteral("0"), QString(),
                                     QStringLiteral("devices"));
    receivedTile_ = new VqSummaryTile(vq::tr(ct::kTileReceived), QStringLiteral("0"),
                                      vq::tr(ct::kUnitDevices), QStringLiteral("upload"));
    addressTile_ = new VqSummaryTile(vq::tr(ct::kTileAddress), QStringLiteral("—"), QString(),
                                     QStringLiteral("shield"));
    addressTile_->setMonospaceValue(true);
    addressTile_->setToolTip(vq::tr(ct::kAddressHelp));
    addressTile_->setAccessibleDescription(vq::tr(ct::kAddressHelp));
    copy_ = new VqBtn(vq::tr(ct::kCopy), VqBtnKind::secondary);
    copy_->setSmall(true);
    connect(copy_, &VqBtn::clicked, this, &ShareSection::copyAddress);
    addressTile_->setTrailing(copy_);
    for (VqSummaryTile* t : {foldersTile_, devicesTile_, receivedTile_, addressTile_})
        t->setValueSize(22);
    page->addWidget(
        new VqSummaryRow({foldersTile_, devicesTile_, receivedTile_, addressTile_}, true));

    // First column: my shares and the add form.
    auto* left = new QWidget;
    auto* leftColumn = new QVBoxLayout(left);
    leftColumn->setContentsMargins(0, 0, 0, 0);
    leftColumn->setSpacing(8);
    foldersHeading_ = shareHeading(vq::tr(ct::foldersIShare(0)));
    leftColumn->addWidget(foldersHeading_);
    cardColumn_ = new QVBoxLayout;
    cardColumn_->setSpacing(10);
    leftColumn->addLayout(cardColumn_);
    formBox_ = new QWidget;
    auto* formColumn = new QVBoxLayout(formBox_);
    formColumn->setContentsMargins(0, 6, 0, 0);
    formColumn->setSpacing(6);
    auto* collapseRow = new QHBoxLayout;
    collapseRow->addStretch(1);
    auto* collapse = new TextButton(vq::tr(ct::kCollapse), &VqColors::textMuted);
    connect(collapse, &QAbstractButton::clicked, this, &ShareSection::collapseAddForm);
    collapseRow->addWidget(collapse);
    formColumn->addLayout(collapseRow);
    form_ = new ShareAddForm(backend_);
    connect(form_, &ShareAddForm::busyChanged, this, &ShareSection::setBusy);
    formColumn->addWidget(form_);
    formBox_->hide();
    leftColumn->addWidget(formBox_);
    leftColumn->addStretch(1);

    // Second column: received backups and network drives.
    auto* right = new QWidget;
    auto* rightColumn = new QVBoxLayout(right);
    rightColumn->setContentsMargins(0, 0, 0, 0);
    rightColumn->setSpacing(8);
    rightColumn->addWidget(shareHeading(vq::tr(ct::kTileReceived)));
    received_ = new ReceivedBackupsView(backend_);
    connect(received_, &ReceivedBackupsView::countChanged, this, [this](int count) {
        if (count == receivedCount_) return;
        QTimer::singleShot(0, this, [this, count] {
            receivedCount_ = count;
            rebuild();
        });
    });
    rightColumn->addWidget(received_);
    rightColumn->addSpacing(10);
    rightColumn->addWidget(shareHeading(vq::tr(ct::kConnectSection)));
    rightColumn->addWidget(
        bodyLabel(vq::tr(ct::kConnectNote), &VqColors::textMuted, 11.5, 400, true));
    mounts_ = new MountList(backend_);
    rightColumn->addWidget(mounts_);
    rightColumn->addStretch(1);

    columns_ = new ResponsiveColumns(left, right, 1, 1, 18);
    page->addWidget(columns_);
    page->addStretch(1);

    connect(backend_.get(), &ShareBackend::changed, this, &ShareSection::rebuild);
    rebuild();
    // After the first frame: the core library's list may have changed since the last tick.
    QPointer<ShareSection> self(this);
    QTimer::singleShot(0, this, [this] {
        auto backend = backend_;
        [](auto backend) -> QCoro::Task<> { co_await backend->refreshShares(); }(backend);
    });
}

ShareSection::~ShareSection() = default;

HostFolderCard* ShareSection::cardFor(const QString& path) const {
    for (HostFolderCard* c : cards_)
        if (c->share().path == path) return c;
    return nullptr;
}

void ShareSection::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    columns_->setSideBySide(width() >= kShareTwoColumnsFrom);
}

void ShareSection::rebuild() {
    const ShareSnapshot snap = backend_->snapshot();
    sweepGhostShares(nonReceivedShares(snap.shares));
    const QList<ShareFolder> visible = visibleShares(snap.shares, backend_->rooms());

    // Cards: kept per path (their statistics stay), in the list's order.
    QList<HostFolderCard*> next;
    for (const ShareFolder& s : visible) {
        HostFolderCard* card = cardFor(s.path);
        if (card && next.contains(card)) card = nullptr;
        if (card) {
            card->setShare(s);
        } else {
            card = new HostFolderCard(backend_, s);
            connect(card, &HostFolderCard::stopRequested, this,
                    [this](const ShareFolder& share) { removeShare(share); });
        }
        next.append(card);
    }
    for (HostFolderCard* old : cards_) {
        if (next.contains(old)) continue;
        cardColumn_->removeWidget(old);
        old->hide();
        old->deleteLater();
    }
    cards_ = next;
    for (HostFolderCard* c : cards_) cardColumn_->removeWidget(c);
    if (empty_) {
        cardColumn_->removeWidget(empty_);
        empty_->hide();
        empty_->deleteLater();
        empty_ = nullptr;
    }
    if (cards_.isEmpty()) {
        auto* panel = new CloudPanel;
        panel->setObjectName(QStringLiteral("no-shares"));
        panel->body()->addWidget(
            bodyLabel(vq::tr(ct::kNoShares), &VqColors::textSecondary, 13, 600));
        panel->body()->addWidget(
            bodyLabel(vq::tr(ct::kNoSharesHint), &VqColors::textMuted, 11.5, 400, true));
        empty_ = panel;
        cardColumn_->addWidget(panel);
    }
    for (HostFolderCard* c : cards_) {
        cardColumn_->addWidget(c);
        c->show();
    }
    foldersHeading_->setText(vq::tr(ct::foldersIShare(int(visible.size()))));
    updateTiles(snap, int(visible.size()));
    received_->setShares(visible);
    form_->setPageBusy(busy_);
    relayoutUp(cardColumn_->parentWidget());
}

void ShareSection::updateTiles(const ShareSnapshot& snap, int visibleCount) {
    describeTile(foldersTile_, vq::tr(ct::kTileFolders), QString::number(visibleCount),
                 vq::tr(visibleCount == 1 ? ct::kUnitFolder : ct::kUnitFolders));

    int total = 0, online = 0;
    for (const auto& d : snap.devices) {
        if (!isFolderPeer(d, snap.myOverlayIpv4)) continue;
        ++total;
        if (isOnline(d)) ++online;
    }
    describeTile(devicesTile_, vq::tr(ct::kTileDevices), QString::number(online),
                 vq::tr(ct::devicesOnlineUnit(total)));
    describeTile(receivedTile_, vq::tr(ct::kTileReceived), QString::number(receivedCount_),
                 vq::tr(receivedCount_ == 1 ? ct::kUnitDevice : ct::kUnitDevices));
    address_ = snap.myOverlayIpv4;
    describeTile(addressTile_, vq::tr(ct::kTileAddress),
                 address_.isEmpty() ? QStringLiteral("—") : address_, QString());
    copy_->setVisible(!address_.isEmpty());
}

void ShareSection::setBusy(bool busy) {
    busy_ = busy;
    rebuild();
}

void ShareSection::openAddForm() {
    if (addFormOpen_) return;
    addFormOpen_ = true;
    formBox_->show();
    QTimer::singleShot(0, this, [this] {
        if (!formBox_->isVisible()) return;
        // The form a tenth of the way down the view.
        QScrollBar* bar = scroll_->verticalScrollBar();
        const int top = formBox_->mapTo(scroll_->widget(), QPoint(0, 0)).y();
        const int target =
            std::clamp(top - scroll_->viewport()->height() / 10, bar->minimum(), bar->maximum());
        auto* animation = new QPropertyAnimation(bar, "value", this);
        animation->setDuration(250);
        animation->setEndValue(target);
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    });
}

void ShareSection::collapseAddForm() {
    addFormOpen_ = false;
    formBox_->hide();
}

QCoro::Task<> ShareSection::removeShare(ShareFolder share) {
    if (isAccountFolderPath(share.path)) co_return;
    QPointer<ShareSection> self(this);
    auto backend = backend_;
    setBusy(true);
    try {
        co_await backend->removeShare(share.path);
        if (self) vqToast(this, vq::tr(ct::stoppedSharing(share.name())));
    } catch (const std::exception& e) {
        if (self) vqToast(this, vq::tr(ct::stopFailed(QString::fromUtf8(e.what()))), true);
    }
    if (self) setBusy(false);
}

void ShareSection::sweepGhostShares(const QList<ShareFolder>& shares) {
    if (swept_) return;
    QList<ShareFolder> candidates;
    for (const auto& s : shares)
        if (!sweptPaths_.contains(s.path) && isSweepableGhostShare(s.path, backend_->rooms()))
            candidates.append(s);
    if (candidates.isEmpty()) return;
    swept_ = true;
    for (const auto& s : candidates) sweptPaths_.insert(s.path);
    runSweep(candidates);
}

QCoro::Task<> ShareSection::runSweep(QList<ShareFolder> candidates) {
    auto backend = backend_;
    for (const auto& s : candidates) {
        try {
            co_await backend->removeShare(s.path);
            backend->log(QStringLiteral("§6bd.9 ghost room share unregistered: ") + s.path);
        } catch (const std::exception& e) {
            backend->log(QStringLiteral("§6bd.9 ghost room share unregister failed (") + s.path +
                         QStringLiteral("): ") + QString::fromUtf8(e.what()));
        }
    }
    co_await backend->refreshShares();
}

void ShareSection::copyAddress() {
    if (address_.isEmpty()) return;
    QGuiApplication::clipboard()->setText(QStringLiteral("http://") + address_ +
                                          QStringLiteral(":9800/"));
    vqToast(this, vq::tr(ct::kLinkCopied));
}

}  // namespace vq::app::cloud
