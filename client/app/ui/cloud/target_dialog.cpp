#include "ui/cloud/target_dialog.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>

#include <vector>

#include "ui/cloud/cloud_texts.h"
#include "ui/cloud/cloud_widgets.h"
#include "ui/vq_icon.h"
#include "ui/vq_ui_kit.h"
#include "util/overlay_address.h"
#include "webdav_client/dav_shares.h"

namespace vq::app::cloud {

namespace ct = cloud_texts;

// Not in an anonymous namespace: coroutine frames hold them.
namespace target_dialog_detail {

struct TargetProbe {
    QString host;
    QStringList shares;
    bool ok = false;
};

QCoro::Task<TargetProbe> probeShares(std::shared_ptr<BackupBackend> backend, RemoteDevice device) {
    QStringList hosts;
    if (device.virtualId != 0) hosts.append(ulaForVid(device.virtualId));
    const QString dial = device.dialAddress();
    if (!dial.isEmpty() && !hosts.contains(dial)) hosts.append(dial);
    for (const QString& host : hosts) {
        if (host.isEmpty()) continue;
        auto listSharesTask = webdav::listShares(backend->lister(), host);
        auto shares = co_await std::move(listSharesTask);
        if (shares) co_return TargetProbe{host, *shares, true};
    }
    co_return TargetProbe{};
}

// A row of the dialog: a title, an optional line under it and a trailing text.
class TargetPickRow : public QAbstractButton {
  public:
    TargetPickRow(const QString& icon, const QString& title, const QString& line,
                  const QString& trailing, QWidget* parent = nullptr)
        : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
        setText(title);
        setAccessibleName(title);
        // The row's painted line and count, for screen readers.
        QStringList more;
        for (const QString& t : {line, trailing})
            if (!t.isEmpty()) more.append(t);
        setAccessibleDescription(more.join(QStringLiteral(" · ")));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 9, 12, 9);
        row->setSpacing(10);
        row->addWidget(new VqIcon(icon, 18, VqColors::accent()), 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto* t = bodyLabel(title, &VqColors::textPrimary, 13.5, 700);
        t->setElide(true);
        t->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(t);
        if (!line.isEmpty()) {
            auto* l = bodyLabel(line, &VqColors::textMuted, 11.5);
            l->setElide(true);
            l->setAttribute(Qt::WA_TransparentForMouseEvents);
            texts->addWidget(l);
        }
        row->addLayout(texts, 1);
        if (!trailing.isEmpty()) {
            auto* tr = bodyLabel(trailing, &VqColors::textSecondary, 12, 600);
            tr->setAttribute(Qt::WA_TransparentForMouseEvents);
            row->addWidget(tr, 0, Qt::AlignVCenter);
        }
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(VqColors::cardBorder(), 1));
        p.setBrush(underMouse() ? VqColors::panelAlt() : VqColors::panel());
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    }
};

}  // namespace target_dialog_detail

using namespace target_dialog_detail;

TargetDialog::TargetDialog(QWidget* parent, std::shared_ptr<BackupBackend> backend,
                           QList<RemoteDevice> candidates)
    : VqDialog(parent, VqDialogTone::normal, 440),
      backend_(std::move(backend)),
      candidates_(std::move(candidates)) {
    setObjectName(QStringLiteral("TargetDialog"));
    body_ = new QWidget;
    column_ = new QVBoxLayout(body_);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(8);
    setContent(body_);
    scan();
}

TargetDialog::~TargetDialog() = default;

QString TargetDialog::nameOf(const RemoteDevice& device) {
    return device.deviceName.isEmpty() ? vq::tr(ct::deviceNumber(device.virtualId))
                                       : device.deviceName;
}

QCoro::Task<> TargetDialog::scan() {
    QPointer<TargetDialog> self(this);
    auto backend = backend_;
    const quint64 mine = ++scans_;
    results_.reset();
    selected_.reset();
    rebuild();
    const QList<RemoteDevice> candidates = candidates_;
    std::vector<QCoro::Task<TargetProbe>> probes;
    for (const auto& d : candidates) probes.push_back(probeShares(backend, d));
    QList<Entry> kept;
    for (qsizetype i = 0; i < candidates.size(); ++i) {
        const TargetProbe p = co_await std::move(probes[size_t(i)]);
        if (p.ok && !p.shares.isEmpty()) kept.append({candidates[i], p.host, p.shares});
    }
    if (!self || mine != scans_) co_return;
    results_ = kept;
    rebuild();
    emit scanned();
}

void TargetDialog::selectDevice(int index) {
    if (!results_ || index < 0 || index >= results_->size()) return;
    selected_ = index;
    rebuild();
}

void TargetDialog::back() {
    selected_.reset();
    rebuild();
}

void TargetDialog::chooseShare(const QString& share) {
    if (!results_ || !selected_) return;
    const Entry& e = results_->at(*selected_);
    choice_ = TargetChoice{e.host, share, nameOf(e.device)};
    done(QDialog::Accepted);
}

void TargetDialog::rebuild() {
    while (QLayoutItem* item = column_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    rows_.clear();
    back_ = close_ = again_ = nullptr;
    const bool scanning = !results_;
    const bool none = results_ && results_->isEmpty();
    if (selected_ && results_)
        setTitle(vq::tr(ct::chooseAFolder(nameOf(results_->at(*selected_).device))));
    else
        setTitle(vq::tr(ct::kWhereToBackUp));

    if (scanning) {
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 8, 0, 8);
        auto* bar = new QProgressBar;
        bar->setRange(0, 0);
        bar->setTextVisible(false);
        bar->setFixedSize(36, 4);
        line->addWidget(bar);
        line->addWidget(bodyLabel(vq::tr(ct::kLooking), &VqColors::textSecondary, 12.5), 1);
        column_->addWidget(row);
    } else if (none) {
        auto* box = new QWidget;
        auto* c = new QVBoxLayout(box);
        c->setContentsMargins(0, 8, 0, 8);
        c->setSpacing(8);
        c->addWidget(new VqIcon(QStringLiteral("devices"), 28, VqColors::textMuted()), 0,
                     Qt::AlignHCenter);
        auto* title =
            bodyLabel(vq::tr(ct::kNoTargetDevice), &VqColors::textPrimary, 13.5, 700, true);
        title->setAlignment(Qt::AlignCenter);
        c->addWidget(title);
        auto* hint = bodyLabel(vq::tr(ct::kNoTargetHint), &VqColors::textMuted, 12, 400, true);
        hint->setAlignment(Qt::AlignCenter);
        c->addWidget(hint);
        column_->addWidget(box);
    } else if (!selected_) {
        auto group = [&](bool shared) {
            QList<int> idx;
            for (int i = 0; i < results_->size(); ++i)
                if (bool(results_->at(i).device.sharedFromAccount) == shared) idx.append(i);
            if (idx.isEmpty()) return;
            column_->addWidget(bodyLabel(vq::tr(shared ? ct::kSharedWithMe : ct::kMyDevices),
                                         &VqColors::textMuted, 11.5, 700));
            for (int i : idx) {
                const Entry& e = results_->at(i);
                const QString line = e.device.sharedFromAccount
                                         ? vq::tr(ct::onlineSharedBy(e.device.sharedFromEmail))
                                         : vq::tr(ct::kOnline);
                auto* row = new TargetPickRow(QStringLiteral("devices"), nameOf(e.device), line,
                                              vq::tr(ct::folderCount(int(e.shares.size()))));
                connect(row, &QAbstractButton::clicked, this, [this, i] { selectDevice(i); });
                rows_.append(row);
                column_->addWidget(row);
            }
        };
        group(false);
        group(true);
    } else {
        for (const QString& share : results_->at(*selected_).shares) {
            auto* row = new TargetPickRow(QStringLiteral("folder"), share, QString(), QString());
            connect(row, &QAbstractButton::clicked, this, [this, share] { chooseShare(share); });
            rows_.append(row);
            column_->addWidget(row);
        }
    }

    auto* buttons = new QWidget;
    auto* line = new QHBoxLayout(buttons);
    line->setContentsMargins(0, 8, 0, 0);
    line->setSpacing(8);
    if (selected_) {
        back_ = new VqBtn(vq::tr(ct::kBack), VqBtnKind::secondary);
        connect(back_, &VqBtn::clicked, this, &TargetDialog::back);
        line->addWidget(back_);
    }
    line->addStretch(1);
    close_ = new VqBtn(vq::tr(none ? ct::kClose : ct::kCancel), VqBtnKind::secondary);
    connect(close_, &VqBtn::clicked, this, [this] { done(QDialog::Rejected); });
    line->addWidget(close_);
    if (none) {
        again_ = new VqBtn(vq::tr(ct::kSearchAgain), VqBtnKind::primary);
        connect(again_, &VqBtn::clicked, this, [this] { scan(); });
        line->addWidget(again_);
    }
    column_->addWidget(buttons);
}

}  // namespace vq::app::cloud
