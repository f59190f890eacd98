#include "ui/cloud/received_backups_view.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/cloud/cloud_format.h"
#include "ui/cloud/cloud_texts.h"
#include "ui/cloud/cloud_widgets.h"
#include "ui/vq_icon.h"
#include "ui/vq_ui_kit.h"
#include "ui/vq_wrap_layout.h"
#include "util/app_time.h"

namespace vq::app::cloud {

namespace ct = cloud_texts;

namespace {

constexpr qint64 kScanEveryMs = 60'000;

// The room folders as they were when the scan started: the scan runs on another thread
// and must not reach into the chat room service.
class ScanRoomFolders final : public PlainRoomFolders {
  public:
    explicit ScanRoomFolders(QSet<QString> folders) : folders_(std::move(folders)) {}
    QSet<QString> roomFolderPaths() const override { return folders_; }

  private:
    QSet<QString> folders_;
};

QString sharesKeyOf(const QList<ShareFolder>& shares) {
    QStringList paths;
    for (const auto& s : shares) paths.append(s.path);
    return paths.join(u'|');
}

class ReceivedDeviceCard : public QWidget {
  public:
    explicit ReceivedDeviceCard(QWidget* parent = nullptr) : QWidget(parent) {
        setObjectName(QStringLiteral("ReceivedDeviceCard"));
        setAttribute(Qt::WA_TranslucentBackground);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(VqColors::cardBorder(), 1));
        p.setBrush(VqColors::panel());
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    }
};

}  // namespace

ReceivedBackupsView::ReceivedBackupsView(std::shared_ptr<ShareBackend> backend, QWidget* parent)
    : QWidget(parent), backend_(std::move(backend)) {
    setObjectName(QStringLiteral("ReceivedBackups"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(8);
    column_->addStretch(1);
    rebuild();
    timer_ = backend_->time().every(kScanEveryMs, this, [this] { scan(); });
}

ReceivedBackupsView::~ReceivedBackupsView() = default;

void ReceivedBackupsView::setShares(const QList<ShareFolder>& shares) {
    const QString key = sharesKeyOf(shares);
    const bool first = scans_ == 0 && !scanning_;
    shares_ = shares;
    if (key == sharesKey_ && !first) return;
    sharesKey_ = key;
    scan();
}

void ReceivedBackupsView::scan() {
    if (scanning_) return;
    scanning_ = true;
    auto rooms = std::make_shared<ScanRoomFolders>(backend_->rooms().roomFolderPaths());
    const QList<ShareFolder> shares = shares_;
    runThen(
        this, [shares, rooms] { return scanReceivedBackups(shares, *rooms); },
        [this](const QList<DeviceBackup>& results) {
            items_ = results;
            loaded_ = true;
            ++scans_;
            rebuild();
            emit countChanged(int(items_.size()));
            scanning_ = false;
        });
}

void ReceivedBackupsView::rebuild() {
    for (QWidget* c : cards_) {
        column_->removeWidget(c);
        c->hide();
        c->deleteLater();
    }
    cards_.clear();
    if (!loaded_ || items_.isEmpty()) {
        auto* panel = new CloudPanel;
        if (!loaded_) {
            panel->body()->addWidget(
                bodyLabel(vq::tr(ct::kReceivedChecking), &VqColors::textMuted, 12.5));
        } else {
            panel->body()->addWidget(
                bodyLabel(vq::tr(ct::kNoReceived), &VqColors::textSecondary, 13, 600));
            panel->body()->addWidget(
                bodyLabel(vq::tr(ct::kNoReceivedHint), &VqColors::textMuted, 11.5, 400, true));
        }
        cards_.append(panel);
        column_->insertWidget(column_->count() - 1, panel);
        relayoutUp(this);
        return;
    }
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(backend_->time().nowMs());
    for (const DeviceBackup& item : items_) {
        auto* card = new ReceivedDeviceCard;
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(14, 12, 14, 12);
        row->setSpacing(10);
        row->addWidget(new VqIcon(QStringLiteral("devices"), 20, VqColors::accent()), 0,
                       Qt::AlignTop);
        auto* column = new QVBoxLayout;
        column->setSpacing(4);
        auto* label =
            new VqLabel(item.label, &VqColors::textPrimary, vqFont(kVqTitleFamily, 13.5, 700));
        label->setElide(true);
        column->addWidget(label);
        QString line = vq::tr(ct::receivedInto(item.shareName, fmtBytes(item.bytes)));
        if (item.latest) line += vq::tr(ct::lastReceived(fmtWhen(*item.latest, now)));
        column->addWidget(bodyLabel(line, &VqColors::textSecondary, 11.5, 400, true));
        auto* chipBox = new QWidget;
        auto* chips = new VqWrapLayout(6, 6, Qt::AlignLeft, chipBox);
        chips->setContentsMargins(0, 2, 0, 2);
        for (const auto& [category, count] : item.counts)
            chips->addWidget(new AccountChip(
                categoryLabel(category) + u' ' + QString::number(count), false, chipBox));
        column->addWidget(chipBox);
        auto* open = new VqBtn(vq::tr(ct::kOpenFolder), VqBtnKind::secondary);
        open->setSmall(true);
        const QString path = item.path;
        connect(open, &VqBtn::clicked, this, [this, path] { backend_->openPath(path); });
        auto* actions = new QHBoxLayout;
        actions->addWidget(open);
        actions->addStretch(1);
        column->addLayout(actions);
        row->addLayout(column, 1);
        cards_.append(card);
        column_->insertWidget(column_->count() - 1, card);
    }
    relayoutUp(this);
}

}  // namespace vq::app::cloud
