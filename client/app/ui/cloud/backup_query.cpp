#include "ui/cloud/backup_query.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>

#include "ui/cloud/cloud_format.h"
#include "ui/cloud/cloud_texts.h"
#include "ui/cloud/cloud_widgets.h"
#include "ui/vq_icon.h"
#include "util/app_time.h"

namespace vq::app::cloud {

namespace ct = cloud_texts;

namespace {

constexpr qint64 kDebounceMs = 250;

}  // namespace

BackupQuery::BackupQuery(std::shared_ptr<BackupBackend> backend, QWidget* parent)
    : QWidget(parent), backend_(std::move(backend)) {
    setObjectName(QStringLiteral("BackupQuery"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    field_ = new QLineEdit;
    field_->setPlaceholderText(vq::tr(ct::kSearchHint));
    field_->setAccessibleName(vq::tr(ct::kSearchHint));
    field_->setFont(vqFont(kVqBodyFamily, 13));
    field_->addAction(
        QIcon(VqIcon::pixmap(QStringLiteral("cloud_search"), 16, VqColors::textMuted(), 2)),
        QLineEdit::LeadingPosition);
    connect(field_, &QLineEdit::textChanged, this, &BackupQuery::onChanged);
    column->addWidget(field_);
    list_ = new QVBoxLayout;
    list_->setSpacing(6);
    column->addLayout(list_);
    rebuild();
    search(QString());
}

BackupQuery::~BackupQuery() = default;

void BackupQuery::setIndexed(qint64 indexed) {
    if (indexed == indexed_) return;
    indexed_ = indexed;
    if (!rows_ || rows_->isEmpty()) rebuild();
}

void BackupQuery::onChanged(const QString& text) {
    debounce_ = backend_->time().after(kDebounceMs, this, [this, text] { search(text); });
}

QCoro::Task<> BackupQuery::search(QString text) {
    QPointer<BackupQuery> self(this);
    auto backend = backend_;
    const quint64 mine = ++sequence_;
    loading_ = true;
    rebuild();
    auto answer = co_await backend->queryBackupIndex(text);
    if (!self || mine != sequence_) co_return;
    rows_ = answer ? *answer : QList<sc::BackupIndexRow>();
    loading_ = false;
    rebuild();
    emit answered();
}

QString BackupQuery::emptyText() const {
    return vq::tr(indexed_ == 0 ? ct::kNoBackedUp : ct::kNoMatch);
}

void BackupQuery::rebuild() {
    while (QLayoutItem* item = list_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    rowWidgets_.clear();
    if (loading_ && !rows_) {
        auto* bar = new QProgressBar;
        bar->setRange(0, 0);
        bar->setTextVisible(false);
        bar->setFixedSize(120, 4);
        list_->addWidget(bar, 0, Qt::AlignHCenter);
        relayoutUp(this);
        return;
    }
    if (!rows_ || rows_->isEmpty()) {
        auto* panel = new CloudPanel;
        panel->body()->addWidget(bodyLabel(emptyText(), &VqColors::textSecondary, 13));
        list_->addWidget(panel);
        relayoutUp(this);
        return;
    }
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(backend_->time().nowMs());
    for (const auto& r : *rows_) {
        const qsizetype slash = r.path.lastIndexOf(u'/');
        const QString name = slash < 0 ? r.path : r.path.mid(slash + 1);
        const QString folder = slash < 0 ? QString() : r.path.left(slash);
        auto* row = new CloudPanel;
        row->setObjectName(QStringLiteral("BackupIndexRow"));
        row->body()->setContentsMargins(12, 9, 12, 9);
        auto* line = new QHBoxLayout;
        line->setSpacing(10);
        line->addWidget(new VqIcon(r.sourceExists ? QStringLiteral("cloud_file")
                                                  : QStringLiteral("cloud_file_gone"),
                                   18, r.sourceExists ? VqColors::accent() : VqColors::textMuted()),
                        0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* title = new VqLabel(name, &VqColors::textPrimary, vqFont(kVqBodyFamily, 13.5, 700));
        title->setElide(true);
        texts->addWidget(title);
        QStringList parts;
        if (!folder.isEmpty()) parts.append(folder);
        parts.append(fmtBytes(r.size));
        parts.append(backupWhen(r.uploadedMs, now));
        auto* sub = bodyLabel(parts.join(QStringLiteral(" · ")), &VqColors::textMuted, 11.5);
        sub->setElide(true);
        texts->addWidget(sub);
        line->addLayout(texts, 1);
        line->addWidget(r.sourceExists
                            ? new CloudBadge(vq::tr(ct::kKept), &VqColors::accent)
                            : new CloudBadge(vq::tr(ct::kOriginalGone), &VqColors::textMuted),
                        0, Qt::AlignVCenter);
        row->body()->addLayout(line);
        row->setAccessibleName(name);
        rowWidgets_.append(row);
        list_->addWidget(row);
    }
    list_->addSpacing(8);
    auto* footer = bodyLabel(vq::tr(ct::kRetention), &VqColors::textMuted, 11.5, 400, true);
    list_->addWidget(footer);
    relayoutUp(this);
}

}  // namespace vq::app::cloud
