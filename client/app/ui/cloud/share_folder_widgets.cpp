#include "ui/cloud/share_folder_widgets.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/cloud/cloud_texts.h"
#include "ui/cloud/cloud_widgets.h"
#include "ui/dialog_wait.h"
#include "ui/vq_field_label.h"
#include "ui/vq_icon.h"
#include "ui/vq_label.h"
#include "ui/vq_toast.h"
#include "ui/vq_ui_kit.h"
#include "ui/vq_wrap_layout.h"
#include "util/app_time.h"

namespace vq::app::cloud {

namespace ct = cloud_texts;

namespace {

void paintFolderCard(QWidget* w) {
    QPainter p(w);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(VqColors::cardBorder(), 1));
    p.setBrush(VqColors::panel());
    p.drawRoundedRect(QRectF(w->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

QString exceptionText(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

// A round "+" button.
class AccessPlusButton : public QAbstractButton {
  public:
    explicit AccessPlusButton(QWidget* parent = nullptr) : QAbstractButton(parent) {
        setFixedSize(24, 24);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(QStringLiteral("+"));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(VqColors::cardBorder(), 1));
        p.setBrush(underMouse() ? VqColors::panelAlt() : VqColors::panel());
        p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        p.setPen(QPen(VqColors::accent(), 1.6, Qt::SolidLine, Qt::RoundCap));
        const QPointF c = QRectF(rect()).center();
        p.drawLine(c + QPointF(-5, 0), c + QPointF(5, 0));
        p.drawLine(c + QPointF(0, -5), c + QPointF(0, 5));
    }
};

}  // namespace

// ---- AccessRow

AccessRow::AccessRow(std::shared_ptr<ShareBackend> backend, const ShareFolder& share,
                     QWidget* parent)
    : QWidget(parent), backend_(std::move(backend)), share_(share) {
    flow_ = new VqWrapLayout(6, 6, Qt::AlignLeft, this);
    flow_->setContentsMargins(0, 0, 0, 0);
    rebuild();
}

void AccessRow::setShare(const ShareFolder& share) {
    const bool renamed = share.name() != share_.name();
    share_ = share;
    if (renamed) rebuild();
}

void AccessRow::rebuild() {
    while (QLayoutItem* item = flow_->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    chips_.clear();
    const auto sharers = accessSharers(backend_->snapshot().grants);
    auto* label = bodyLabel(vq::tr(ct::kAccessLabel), &VqColors::textMuted, 11.5, 600);
    label->setMinimumHeight(22);
    flow_->addWidget(label);
    flow_->addWidget(new AccountChip(vq::tr(ct::kMyAccountDevices), false, this));
    for (qint64 id : chipAccounts(backend_->allowedAccounts(share_.name()))) {
        auto* chip = new AccountChip(accountLabel(id, sharers), true, this);
        connect(chip, &AccountChip::removeClicked, this, [this, id] { removeAccount(id); });
        chips_.append(chip);
        flow_->addWidget(chip);
    }
    add_ = new AccessPlusButton(this);
    connect(static_cast<QAbstractButton*>(add_), &QAbstractButton::clicked, this,
            &AccessRow::openDialog);
    flow_->addWidget(add_);
}

QCoro::Task<> AccessRow::removeAccount(qint64 id) {
    QPointer<AccessRow> self(this);
    std::set<qint64> allowed = backend_->allowedAccounts(share_.name());
    allowed.erase(id);
    backend_->setAllowedAccounts(share_.name(), allowed);
    auto backend = backend_;
    co_await backend->pushFolderAcl();
    if (!self) co_return;
    rebuild();
    emit accessChanged();
}

void AccessRow::openDialog() {
    auto* dialog = new FolderAccessDialog(window(), backend_, share_.name());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::finished, this, [this](int result) {
        if (result != QDialog::Accepted) return;
        QPointer<AccessRow> self(this);
        auto backend = backend_;
        [](auto backend, QPointer<AccessRow> self) -> QCoro::Task<> {
            co_await backend->pushFolderAcl();
            if (!self) co_return;
            self->rebuild();
            emit self->accessChanged();
        }(backend, self);
    });
    dialog->open();
}

// ---- FolderAccessDialog

FolderAccessDialog::FolderAccessDialog(QWidget* parent, std::shared_ptr<ShareBackend> backend,
                                       const QString& shareName)
    : VqDialog(parent, VqDialogTone::normal, 380),
      backend_(std::move(backend)),
      shareName_(shareName) {
    setObjectName(QStringLiteral("FolderAccessDialog"));
    const std::set<qint64> saved = backend_->allowedAccounts(shareName);
    working_ = saved;
    const ShareSnapshot snap = backend_->snapshot();
    const auto sharers = accessSharers(snap.grants);

    setTitle(vq::tr(ct::accessDialogTitle(shareName)));
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(
        bodyLabel(vq::tr(ct::kAccessText), &VqColors::textSecondary, 12.5, 400, true));
    if (sharers.isEmpty()) {
        column->addWidget(bodyLabel(vq::tr(ct::noSharers(snap.consoleHost)), &VqColors::textMuted,
                                    12.5, 400, true));
    } else {
        QList<QPair<QString, qint64>> rows;
        for (auto it = sharers.begin(); it != sharers.end(); ++it)
            rows.append({it.value(), it.key()});
        std::stable_sort(rows.begin(), rows.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [email, id] : rows) {
            auto* row = new QWidget;
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 2, 0, 2);
            line->setSpacing(8);
            auto* check = new QCheckBox;
            check->setChecked(saved.contains(id));
            const QString title = email.isEmpty() ? vq::tr(ct::accountNumber(id)) : email;
            check->setAccessibleName(title);
            check->setProperty("account", id);
            checks_.append(check);
            line->addWidget(check, 0, Qt::AlignTop);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(1);
            texts->addWidget(bodyLabel(title, &VqColors::textPrimary, 13, 600));
            texts->addWidget(bodyLabel(vq::tr(saved.contains(id) ? ct::kAllowed : ct::kNotAllowed),
                                       &VqColors::textMuted, 11.5));
            line->addLayout(texts, 1);
            connect(check, &QCheckBox::toggled, this, [this, id](bool on) {
                if (on)
                    working_.insert(id);
                else
                    working_.erase(id);
            });
            column->addWidget(row);
        }
    }
    column->addWidget(bodyLabel(vq::tr(ct::kAccessNote), &VqColors::textMuted, 11.5, 400, true));
    setContent(body);
    addAction(vq::tr(ct::kCancel), QDialog::Rejected);
    connect(addAction(vq::tr(ct::kApply)), &QPushButton::clicked, this, &FolderAccessDialog::apply);
}

void FolderAccessDialog::apply() {
    backend_->setAllowedAccounts(shareName_, working_);
    done(QDialog::Accepted);
}

// ---- HostFolderCard

HostFolderCard::HostFolderCard(std::shared_ptr<ShareBackend> backend, const ShareFolder& share,
                               QWidget* parent)
    : QWidget(parent), backend_(std::move(backend)), share_(share) {
    setObjectName(QStringLiteral("HostFolderCard"));
    setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(4);

    auto* head = new QHBoxLayout;
    head->setSpacing(10);
    head->addWidget(new VqIcon(QStringLiteral("folder"), 20, VqColors::accent()), 0, Qt::AlignTop);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    title_ = new VqLabel(QString(), &VqColors::textPrimary, vqFont(kVqTitleFamily, 14.5, 700));
    title_->setElide(true);
    statsLine_ = bodyLabel(QString(), &VqColors::textSecondary, 11.5);
    statsLine_->hide();
    path_ = new VqLabel(QString(), &VqColors::textMuted, vqFont(kVqMonoFamily, 11));
    path_->setElide(true);
    names->addWidget(title_);
    names->addWidget(statsLine_);
    names->addWidget(path_);
    head->addLayout(names, 1);
    column->addLayout(head);

    auto* stateRow = new QHBoxLayout;
    stateRow->setContentsMargins(30, 4, 0, 2);
    stateRow->setSpacing(6);
    dot_ = new StatusDot(&VqColors::success);
    state_ = bodyLabel(QString(), &VqColors::textSecondary, 11.5, 600);
    stateRow->addWidget(dot_, 0, Qt::AlignVCenter);
    stateRow->addWidget(state_, 1);
    column->addLayout(stateRow);

    access_ = new AccessRow(backend_, share_, this);
    access_->setContentsMargins(30, 0, 0, 0);
    connect(access_, &AccessRow::accessChanged, this, &HostFolderCard::accessChanged);
    column->addWidget(access_);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(30, 6, 0, 0);
    buttons->setSpacing(8);
    open_ = new VqBtn(vq::tr(ct::kOpen), VqBtnKind::secondary);
    open_->setSmall(true);
    connect(open_, &VqBtn::clicked, this, [this] { backend_->openPath(share_.path); });
    buttons->addWidget(open_);
    if (isAccountFolderPath(share_.path)) {
        lock_ = bodyLabel(vq::tr(ct::kLocked), &VqColors::textMuted, 11.5, 600);
        buttons->addWidget(lock_);
    } else {
        stop_ = new VqBtn(vq::tr(ct::kStop), VqBtnKind::danger);
        stop_->setSmall(true);
        connect(stop_, &VqBtn::clicked, this, [this] { emit stopRequested(share_); });
        buttons->addWidget(stop_);
    }
    buttons->addStretch(1);
    column->addLayout(buttons);

    footer_ = bodyLabel(QString(), &VqColors::textMuted, 11);
    footer_->setContentsMargins(30, 4, 0, 0);
    footer_->setWordWrap(true);
    footer_->hide();
    column->addWidget(footer_);

    setShare(share);
    walk();
}

void HostFolderCard::setShare(const ShareFolder& share) {
    const bool walkAgain = share.path != share_.path || share.files != share_.files;
    share_ = share;
    title_->setText(share.name());
    path_->setText(share.path);
    path_->setToolTip(share.path);
    dot_->setRole(share.online ? &VqColors::success : &VqColors::warning);
    state_->setText(vq::tr(share.online ? ct::kSharingOnline : ct::kSharingOffline));
    access_->setShare(share);
    if (walkAgain) walk();
}

void HostFolderCard::walk() {
    const QString path = share_.path;
    const int generation = ++walks_;
    runThen(
        this, [path] { return dirStats(path); },
        [this, generation](const DirStats& stats) {
            if (generation != walks_) return;  // a newer walk is under way
            stats_ = stats;
            showStats();
        });
}

void HostFolderCard::showStats() {
    if (!stats_) return;
    statsLine_->setText(vq::tr(ct::filesAndSize(stats_->files, fmtBytes(stats_->bytes))));
    statsLine_->show();
    if (stats_->newest && !stats_->newestName.isEmpty()) {
        const QDateTime now = QDateTime::fromMSecsSinceEpoch(backend_->time().nowMs());
        footer_->setText(vq::tr(ct::lastChange(fmtWhen(*stats_->newest, now), stats_->newestName)));
        footer_->show();
    } else {
        footer_->hide();
    }
}

void HostFolderCard::paintEvent(QPaintEvent*) {
    paintFolderCard(this);
}

// ---- NasCredentialsDialog

NasCredentialsDialog::NasCredentialsDialog(QWidget* parent, const QString& path)
    : VqDialog(parent, VqDialogTone::normal) {
    setObjectName(QStringLiteral("NasCredentialsDialog"));
    setTitle(vq::tr(ct::kNasTitle));
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* pathLine =
        new VqLabel(QStringLiteral("• ") + path, &VqColors::textPrimary, vqFont(kVqMonoFamily, 12));
    pathLine->setWordWrap(true);
    column->addWidget(pathLine);
    column->addWidget(bodyLabel(vq::tr(ct::kNasText), &VqColors::textSecondary, 12.5, 400, true));
    account_ = new QLineEdit;
    account_->setAccessibleName(vq::tr(ct::kAccount));
    VqFieldLabel::attach(account_, vq::tr(ct::kAccount));
    password_ = new QLineEdit;
    password_->setAccessibleName(vq::tr(ct::kPassword));
    VqFieldLabel::attach(password_, vq::tr(ct::kPassword));
    password_->setEchoMode(QLineEdit::Password);
    column->addWidget(account_);
    column->addWidget(password_);
    setContent(body);
    addAction(vq::tr(ct::kCancel), QDialog::Rejected);
    addAction(vq::tr(ct::kNasConnect), QDialog::Accepted);
    for (QLineEdit* field : {account_, password_})
        connect(field, &QLineEdit::returnPressed, this, [this] { done(QDialog::Accepted); });
}

QString NasCredentialsDialog::account() const {
    return account_->text().trimmed();
}

QString NasCredentialsDialog::password() const {
    return password_->text();
}

// ---- ShareAddForm

ShareAddForm::ShareAddForm(std::shared_ptr<ShareBackend> backend, QWidget* parent)
    : QWidget(parent), backend_(std::move(backend)) {
    setObjectName(QStringLiteral("share-add-form"));
    setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(8);
    auto* head = new QHBoxLayout;
    head->setSpacing(8);
    head->addWidget(new VqIcon(QStringLiteral("folder"), 18, VqColors::accent()));
    head->addWidget(new VqLabel(vq::tr(ct::kShareFolder), &VqColors::textPrimary,
                                vqFont(kVqTitleFamily, 14.5, 700)),
                    1);
    column->addLayout(head);
    column->addWidget(
        bodyLabel(vq::tr(ct::kShareFormText), &VqColors::textSecondary, 12, 400, true));
    auto* pathRow = new QHBoxLayout;
    pathRow->setSpacing(8);
    field_ = new QLineEdit;
    field_->setPlaceholderText(vq::tr(ct::kPathHint));
    field_->setAccessibleName(vq::tr(ct::kPathHint));
    pathRow->addWidget(field_, 1);
    select_ = new VqBtn(vq::tr(ct::kSelect), VqBtnKind::secondary);
    connect(select_, &VqBtn::clicked, this, [this] { select(); });
    pathRow->addWidget(select_);
    column->addLayout(pathRow);
    column->addWidget(bodyLabel(vq::tr(ct::kShareFormNote), &VqColors::textMuted, 11.5, 400, true));
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    share_ = new VqBtn(vq::tr(ct::kShare), VqBtnKind::primary);
    connect(share_, &VqBtn::clicked, this, [this] { add(); });
    actions->addWidget(share_);
    column->addLayout(actions);
}

void ShareAddForm::setPageBusy(bool busy) {
    share_->setEnabled(!busy);
}

QCoro::Task<> ShareAddForm::select() {
    QPointer<ShareAddForm> self(this);
    auto backend = backend_;
    try {
        auto chooseFolderTask = backend->chooseFolder(window(), vq::tr(ct::kShareThisFolder));
        const auto chosen = co_await std::move(chooseFolderTask);
        if (self && chosen) field_->setText(*chosen);
    } catch (const std::exception& e) {
        if (self) vqToast(this, vq::tr(ct::folderSelectionFailed(exceptionText(e))), true);
    }
}

QCoro::Task<> ShareAddForm::add() {
    QPointer<ShareAddForm> self(this);
    auto backend = backend_;
    const QString path = field_->text().trimmed();
    if (path.isEmpty()) {
        vqToast(this, vq::tr(ct::kSelectAFolder), true);
        co_return;
    }
    const ShareSnapshot snap = backend->snapshot();
    const auto reason = unsharableReason(path, snap.shares, backend->rooms());
    if (reason) {
        vqToast(this, *reason, true);
        co_return;
    }
    emit busyChanged(true);
    bool needCredentials = false;
    try {
        auto registerShareTask = backend->registerShare(path, QString(), QString());
        co_await std::move(registerShareTask);
        if (self) succeeded();
    } catch (const service_client::ShareRegisterException& e) {
        if (e.needsCredentials())
            needCredentials = true;
        else if (self)
            vqToast(this, shareErrorText(e.code, path), true);
    } catch (const std::exception& e) {
        if (self) vqToast(this, vq::tr(ct::shareFailed(exceptionText(e))), true);
    }
    if (needCredentials && self) co_await retryWithCredentials(path);
    if (self) emit busyChanged(false);
}

QCoro::Task<> ShareAddForm::retryWithCredentials(QString path) {
    QPointer<ShareAddForm> self(this);
    auto backend = backend_;
    // Deleted once read, not on close: its fields are read after the wait.
    auto* dialog = new NasCredentialsDialog(window(), path);
    nas_ = dialog;
    dialog->open();
    QPointer<NasCredentialsDialog> answered(dialog);
    const int result = co_await dialogResult(dialog);
    if (!answered) co_return;
    const QString account = answered->account(), password = answered->password();
    answered->deleteLater();
    if (!self || result != QDialog::Accepted) co_return;
    try {
        co_await backend->registerShare(path, account, password);
        if (self) succeeded();
    } catch (const service_client::ShareRegisterException& e) {
        if (self) vqToast(this, shareErrorText(e.code, path), true);
    } catch (const std::exception& e) {
        if (self) vqToast(this, vq::tr(ct::shareFailed(exceptionText(e))), true);
    }
}

void ShareAddForm::succeeded() {
    vqToast(this, vq::tr(ct::kShareStarted));
    field_->clear();
}

void ShareAddForm::paintEvent(QPaintEvent*) {
    paintFolderCard(this);
}

}  // namespace vq::app::cloud
