#include "ui/cloud/backup_section.h"

#include <QAbstractButton>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include "share/backup_folder_rules.h"
#include "share/backup_settings.h"
#include "ui/cloud/backup_query.h"
#include "ui/cloud/cloud_texts.h"
#include "ui/cloud/cloud_widgets.h"
#include "ui/cloud/target_dialog.h"
#include "ui/dialog_wait.h"
#include "ui/vq_dialog.h"
#include "ui/vq_icon.h"
#include "ui/vq_label.h"
#include "ui/vq_toast.h"
#include "ui/vq_ui_kit.h"
#include "util/app_time.h"

namespace vq::app::cloud {

namespace ct = cloud_texts;

// Not in an anonymous namespace: coroutine frames hold them.
namespace backup_section_detail {

constexpr qint64 kRefreshEveryMs = 2000;
constexpr int kBackupTwoColumnsFrom = 900;

QString backupErrorText(const sc::Error& e) {
    return e.message;
}

// A row of the drive list: the drive's name over its path.
class BackupDriveRow : public QAbstractButton {
  public:
    BackupDriveRow(const QString& title, const QString& path, QWidget* parent = nullptr)
        : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
        setText(title);
        setAccessibleName(title);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(10, 7, 10, 7);
        row->setSpacing(10);
        row->addWidget(new VqIcon(QStringLiteral("cloud_drive"), 18, VqColors::accent()));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        for (VqLabel* l : {bodyLabel(title, &VqColors::textPrimary, 13, 700),
                           bodyLabel(path, &VqColors::textMuted, 11.5)}) {
            l->setAttribute(Qt::WA_TransparentForMouseEvents);
            texts->addWidget(l);
        }
        row->addLayout(texts, 1);
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(underMouse() ? VqColors::panelAlt() : Qt::transparent);
        p.drawRoundedRect(QRectF(rect()), 8, 8);
    }
};

class BackupCard : public QWidget {
  public:
    explicit BackupCard(QWidget* parent = nullptr) : QWidget(parent) {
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

VqLabel* backupHeading(const QString& text) {
    return new VqLabel(text, &VqColors::textSecondary, vqFont(kVqBodyFamily, 12.5, 800));
}

}  // namespace backup_section_detail

using namespace backup_section_detail;

BackupDesktopSection::BackupDesktopSection(std::shared_ptr<BackupBackend> backend, QWidget* parent)
    : QWidget(parent), backend_(std::move(backend)) {
    setObjectName(QStringLiteral("BackupDesktopSection"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget;
    outer->addWidget(stack_);

    centre_ = bodyLabel(vq::tr(ct::kReadingStatus), &VqColors::textSecondary, 13.5, 400, true);
    centre_->setAlignment(Qt::AlignCenter);
    stack_->addWidget(centre_);

    auto* main = new QWidget;
    auto* mainColumn = new QVBoxLayout(main);
    mainColumn->setContentsMargins(0, 0, 0, 0);
    mainColumn->setSpacing(0);
    auto* header = new QWidget;
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(24, 14, 24, 14);
    headerRow->setSpacing(8);
    phaseLine_ = bodyLabel(QString(), &VqColors::textPrimary, 12.5, 600);
    phaseLine_->setElide(true);
    phaseLine_->setObjectName(QStringLiteral("phase-line"));
    headerRow->addWidget(phaseLine_, 1);
    checkNow_ = new VqBtn(vq::tr(ct::kCheckNow), VqBtnKind::secondary);
    connect(checkNow_, &VqBtn::clicked, this, [this] { checkNow(); });
    headerRow->addWidget(checkNow_);
    addFolder_ = new VqBtn(QStringLiteral("＋ ") + vq::tr(ct::kAddFolder), VqBtnKind::primary);
    addFolder_->setAccessibleName(vq::tr(ct::kAddFolder));
    connect(addFolder_, &VqBtn::clicked, this, [this] { addFolder(); });
    headerRow->addWidget(addFolder_);
    mainColumn->addWidget(header);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: palette(mid); border: none;"));
    mainColumn->addWidget(divider);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("BackupBody"));
    scroll->setWidget(body);
    auto* bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(24, 16, 24, 24);
    bodyColumn->setSpacing(14);

    auto* errorPanel = new CloudPanel;
    auto* errorRow = new QHBoxLayout;
    errorRow->setSpacing(8);
    errorRow->addWidget(new VqIcon(QStringLiteral("cloud_warning"), 16, VqColors::danger()), 0,
                        Qt::AlignTop);
    errorText_ = bodyLabel(QString(), &VqColors::dangerInk, 11.5, 400, true);
    errorText_->setMaximumHeight(QFontMetrics(errorText_->font()).lineSpacing() * 2 + 2);
    errorRow->addWidget(errorText_, 1);
    errorPanel->body()->addLayout(errorRow);
    errorPanel_ = errorPanel;
    bodyColumn->addWidget(errorPanel_);

    autoTile_ =
        new VqSummaryTile(vq::tr(ct::kTileAuto), QString(), QString(), QStringLiteral("upload"));
    switch_ = new ToggleSwitch(0.72);
    switch_->setAccessibleName(vq::tr(ct::kTileAuto));
    // Any toggle (a click, the keyboard, an assistive tool) that differs from the agent's
    // configuration; showing the configuration sets it without a change.
    connect(switch_, &QAbstractButton::toggled, this, [this](bool on) {
        if (on != cfg().enabled) apply(withEnabled(cfg(), on));
    });
    autoTile_->setTrailing(switch_);
    filesTile_ = new VqSummaryTile(vq::tr(ct::kTileFiles), QString(), QString(),
                                   QStringLiteral("cloud_file"));
    targetTile_ =
        new VqSummaryTile(vq::tr(ct::kTileTarget), QString(), QString(), QStringLiteral("devices"));
    nowTile_ = new VqSummaryTile(vq::tr(ct::kTileNow), QString(), QString(),
                                 QStringLiteral("cloud_search"));
    bodyColumn->addWidget(new VqSummaryRow({autoTile_, filesTile_, targetTile_, nowTile_}, true));

    auto* first = new QWidget;
    auto* firstColumn = new QVBoxLayout(first);
    firstColumn->setContentsMargins(0, 0, 0, 0);
    firstColumn->setSpacing(8);
    auto* rootsHead = new QHBoxLayout;
    rootsHead->addWidget(backupHeading(vq::tr(ct::kFoldersToBackUp)));
    rootsHead->addStretch(1);
    entireDrive_ = new VqBtn(vq::tr(ct::kEntireDrive), VqBtnKind::secondary);
    entireDrive_->setSmall(true);
    connect(entireDrive_, &VqBtn::clicked, this, [this] { addDrive(); });
    rootsHead->addWidget(entireDrive_);
    firstColumn->addLayout(rootsHead);
    rootsColumn_ = new QVBoxLayout;
    rootsColumn_->setSpacing(8);
    firstColumn->addLayout(rootsColumn_);
    firstColumn->addStretch(1);

    auto* second = new QWidget;
    auto* secondColumn = new QVBoxLayout(second);
    secondColumn->setContentsMargins(0, 0, 0, 0);
    secondColumn->setSpacing(8);
    secondColumn->addWidget(backupHeading(vq::tr(ct::kWhereTo)));
    targetColumn_ = new QVBoxLayout;
    secondColumn->addLayout(targetColumn_);
    secondColumn->addSpacing(10);
    secondColumn->addWidget(backupHeading(vq::tr(ct::kBrowseBackups)));
    secondColumn->addWidget(
        bodyLabel(vq::tr(ct::kBrowseNote), &VqColors::textMuted, 12, 400, true));
    query_ = new BackupQuery(backend_);
    secondColumn->addWidget(query_);
    secondColumn->addStretch(1);

    columns_ = new ResponsiveColumns(first, second, 5, 4, 18);
    bodyColumn->addWidget(columns_);
    bodyColumn->addStretch(1);
    mainColumn->addWidget(scroll, 1);
    stack_->addWidget(main);

    render();
    refresh();
    timer_ = backend_->time().every(kRefreshEveryMs, this, [this] { refresh(); });
}

BackupDesktopSection::~BackupDesktopSection() = default;

sc::BackupConfig BackupDesktopSection::cfg() const {
    return status_ ? status_->config : sc::BackupConfig();
}

QString BackupDesktopSection::centreText() const {
    return stack_->currentWidget() == centre_ ? centre_->text() : QString();
}

QString BackupDesktopSection::phaseLineText() const {
    return status_ ? phaseLine_->text() : QString();
}

void BackupDesktopSection::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    columns_->setSideBySide(width() >= kBackupTwoColumnsFrom);
}

// ---- refresh and apply

QCoro::Task<> BackupDesktopSection::refresh() {
    // A read still under way answers for this tick too.
    if (refreshing_) co_return;
    refreshing_ = true;
    QPointer<BackupDesktopSection> self(this);
    auto backend = backend_;
    auto answer = co_await backend->getBackupStatus();
    if (!self) co_return;
    refreshing_ = false;
    ++refreshes_;
    if (answer) {
        status_ = *answer;
        error_.reset();
    } else {
        error_ = backupErrorText(answer.error());
    }
    render();
    emit refreshed();
}

QCoro::Task<> BackupDesktopSection::apply(sc::BackupConfig config) {
    QPointer<BackupDesktopSection> self(this);
    auto backend = backend_;
    setBusy(true);
    auto done = co_await backend->setBackupConfig(config);
    if (!self) co_return;
    if (done) {
        // A refresh of the timer may be under way with the old configuration: wait for it
        // to end, then read again.
        while (refreshing_) {
            co_await qCoro(this, &BackupDesktopSection::refreshed);
            if (!self) co_return;
        }
        co_await refresh();
        if (!self) co_return;
    } else {
        vqToast(this, backupErrorText(done.error()), true);
    }
    setBusy(false);
    emit applied();
}

void BackupDesktopSection::setBusy(bool busy) {
    busy_ = busy;
    shown_.clear();
    render();
}

QCoro::Task<> BackupDesktopSection::checkNow() {
    QPointer<BackupDesktopSection> self(this);
    auto backend = backend_;
    auto done = co_await backend->backupNow();
    if (self && done) vqToast(this, vq::tr(ct::kCheckOnce));
}

// ---- dialogs

QCoro::Task<int> BackupDesktopSection::ask(VqDialog* dialog) {
    QPointer<BackupDesktopSection> self(this);
    // Deleted here, not on close: the caller reads the dialog before the loop runs again.
    QPointer<VqDialog> guard(dialog);
    dialog_ = dialog;
    dialog->open();
    const int result = co_await dialogResult(dialog);
    if (self && dialog_ == dialog) dialog_ = nullptr;
    if (guard) guard->deleteLater();
    co_return result;
}

QCoro::Task<> BackupDesktopSection::removeFolder(sc::BackupRoot root) {
    QPointer<BackupDesktopSection> self(this);
    auto* dialog = new VqDialog(window(), VqDialogTone::danger);
    dialog->setTitle(vq::tr(ct::kExcludeTitle));
    dialog->setText(vq::tr(ct::excludeBody(root.name)));
    dialog->addAction(vq::tr(ct::kCancel), QDialog::Rejected);
    dialog->addAction(vq::tr(ct::kExclude), QDialog::Accepted);
    const int result = co_await ask(dialog);
    if (!self || result != QDialog::Accepted) co_return;
    auto applyTask = apply(withoutRoot(cfg(), root.id));
    co_await std::move(applyTask);
}

QCoro::Task<> BackupDesktopSection::addFolder() {
    QPointer<BackupDesktopSection> self(this);
    auto backend = backend_;
    std::optional<QString> chosen;
    try {
        auto chooseFolderTask = backend->chooseFolder(window(), QString());
        chosen = co_await std::move(chooseFolderTask);
    } catch (const std::exception& e) {
        // A chooser that fails chose nothing.
        backend->log(QStringLiteral("backup: choosing a folder failed: ") +
                     QString::fromUtf8(e.what()));
    }
    if (!self || !chosen) co_return;
    co_await addRoot(*chosen);
}

QCoro::Task<> BackupDesktopSection::addDrive() {
    QPointer<BackupDesktopSection> self(this);
    const FolderRuleEnv env = backend_->folderRules();
    const QStringList drives = listDrives(env);
    if (drives.isEmpty()) {
        vqToast(this, vq::tr(ct::kNoDrives), true);
        co_return;
    }
    auto* dialog = new VqDialog(window(), VqDialogTone::normal);
    dialog->setTitle(vq::tr(ct::kDriveDialogTitle));
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(
        bodyLabel(vq::tr(ct::kDriveDialogText), &VqColors::textSecondary, 12.5, 400, true));
    auto chosen = std::make_shared<QString>();
    for (const QString& drive : drives) {
        auto* row = new BackupDriveRow(driveDisplayName(drive, env), drive);
        QObject::connect(row, &QAbstractButton::clicked, dialog, [dialog, chosen, drive] {
            *chosen = drive;
            dialog->done(QDialog::Accepted);
        });
        column->addWidget(row);
    }
    dialog->setContent(body);
    dialog->addAction(vq::tr(ct::kCancel), QDialog::Rejected);
    const int result = co_await ask(dialog);
    if (!self || result != QDialog::Accepted || chosen->isEmpty()) co_return;
    co_await addRoot(*chosen);
}

QCoro::Task<> BackupDesktopSection::addRoot(QString path) {
    QPointer<BackupDesktopSection> self(this);
    const sc::BackupConfig current = cfg();
    if (hasRootPath(current.roots, path)) {
        vqToast(this, vq::tr(ct::kAlreadyBackedUp), true);
        co_return;
    }
    const FolderRuleEnv env = backend_->folderRules();
    const FolderVerdict verdict = judgeFolder(path, env);
    if (verdict.kind != FolderVerdict::Kind::ok) {
        auto* dialog = new VqDialog(window(), VqDialogTone::normal);
        dialog->setTitle(verdict.title());
        dialog->setText(verdict.body());
        dialog->addAction(vq::tr(ct::kCancel), QDialog::Rejected);
        // A system folder can never be added.
        if (verdict.kind != FolderVerdict::Kind::systemRoot)
            dialog->addAction(vq::tr(ct::kAddAnyway), QDialog::Accepted);
        const int result = co_await ask(dialog);
        if (!self || result != QDialog::Accepted) co_return;
    }
    const sc::BackupConfig now = cfg();
    const QString id = newRootId(backend_->time().nowMs());
    const QString name = uniqueName(now.roots, defaultRootName(path, env));
    auto applyTask = apply(withRootAdded(now, id, name, path));
    co_await std::move(applyTask);
}

QCoro::Task<> BackupDesktopSection::pickTarget() {
    QPointer<BackupDesktopSection> self(this);
    const BackupSnapshot snap = backend_->backupSnapshot();
    auto* dialog = new TargetDialog(window(), backend_, targetCandidates(snap.devices, snap.myVid));
    QPointer<TargetDialog> answered(dialog);
    const int result = co_await ask(dialog);
    if (!self || !answered || result != QDialog::Accepted || !answered->choice()) co_return;
    const TargetChoice c = *answered->choice();
    auto applyTask = apply(withTarget(cfg(), c.host, c.share, c.label, snap.deviceName));
    co_await std::move(applyTask);
}

void BackupDesktopSection::openPermissionSettings(const sc::BackupRoot& root) {
    // No settings page grants access here: the folder's owner does, so show the folder
    // that holds it.
    const QString parent = parentDir(root.path);
    if (!backend_->openPath(parent.isEmpty() ? root.path : parent))
        vqToast(this, vq::tr(ct::kPermissionsHelp), true);
}

// ---- layout

QString BackupDesktopSection::signature() const {
    QString s = QString::number(busy_) + u'|' + error_.value_or(QString()) + u'|';
    if (!status_) return s;
    const auto& st = *status_;
    s += st.phase + u'|' + QString::number(st.watching) + u'|' + QString::number(st.roots) + u'|' +
         QString::number(st.indexed) + u'|' + QString::number(st.pending) + u'|' + st.lastError +
         u'|' + QString::fromStdString(st.config.toJson().dump());
    for (const auto& r : st.rootStates)
        s += u'|' + r.id + u'/' + r.name + u'/' + r.state + u'/' + r.detail;
    return s;
}

void BackupDesktopSection::render() {
    if (!status_) {
        centre_->setText(error_ ? vq::tr(ct::couldntReachBackup(*error_))
                                : vq::tr(ct::kReadingStatus));
        stack_->setCurrentWidget(centre_);
        return;
    }
    stack_->setCurrentIndex(1);
    const QString sig = signature();
    if (sig == shown_) return;
    shown_ = sig;
    renderBody();
}

void BackupDesktopSection::renderBody() {
    const sc::BackupStatus& st = *status_;
    const sc::BackupConfig c = cfg();
    const qint64 denied = deniedCount(st);

    phaseLine_->setText(phaseLine(st));
    phaseLine_->setToolTip(phaseLine_->text());
    checkNow_->setEnabled(!busy_ && c.runnable());
    addFolder_->setEnabled(!busy_);
    entireDrive_->setEnabled(!busy_);
    switch_->setEnabled(!busy_);
    switch_->setChecked(c.enabled);

    errorText_->setText(st.lastError);
    errorPanel_->setVisible(!st.lastError.isEmpty());

    autoTile_->setValue(vq::tr(c.enabled ? ct::kOn : ct::kOff));
    autoTile_->setUnit(vq::tr(ct::rootsSub(c.roots.size())));
    autoTile_->setValueColor(c.enabled ? VqColors::accent() : VqColors::textMuted());
    autoTile_->setProgress(c.enabled ? 1 : 0);
    autoTile_->setAccessibleName(vq::tr(ct::kTileAuto) + QStringLiteral(": ") + autoTile_->value());

    filesTile_->setValue(QString::number(st.indexed));
    filesTile_->setUnit(vq::tr(st.indexed == 1 ? ct::kUnitFile : ct::kUnitFiles));
    filesTile_->setProgress(st.indexed > 0 ? 1 : 0);
    filesTile_->setAccessibleName(vq::tr(ct::kTileFiles) + QStringLiteral(": ") +
                                  QString::number(st.indexed));

    const bool noTarget = c.targetHost.isEmpty();
    targetTile_->setValue(noTarget ? vq::tr(ct::kNotChosen) : c.targetLabel);
    targetTile_->setValueColor(noTarget ? VqColors::textMuted() : QColor());
    targetTile_->setValueSize(noTarget ? 15 : 20);
    targetTile_->setProgress(noTarget ? 0 : 1);
    targetTile_->setAccessibleName(vq::tr(ct::kTileTarget) + QStringLiteral(": ") +
                                   targetTile_->value());

    nowTile_->setValue(phaseShort(st));
    nowTile_->setUnit(st.pending > 0 ? vq::tr(ct::pendingLeft(st.pending)) : QString());
    nowTile_->setValueColor(denied > 0 ? VqColors::danger() : QColor());
    nowTile_->setBarColor(denied > 0 ? VqColors::danger() : QColor());
    nowTile_->setProgress(st.phase == u"uploading" || st.phase == u"scanning" ? 0.6
                          : c.enabled                                         ? 1
                                                                              : 0);
    nowTile_->setAccessibleName(vq::tr(ct::kTileNow) + QStringLiteral(": ") + nowTile_->value());
    if (auto* icon = nowTile_->findChild<VqIcon*>()) {
        // The tile's icon tells a permission problem apart from the usual look.
        const QString name =
            denied > 0 ? QStringLiteral("cloud_warning") : QStringLiteral("cloud_search");
        if (icon->name() != name) {
            auto* next = new VqIcon(name, 14, denied > 0 ? VqColors::danger() : QColor());
            // The layout hands back the old icon's item, ours to delete.
            delete icon->parentWidget()->layout()->replaceWidget(icon, next);
            icon->deleteLater();
        }
    }

    for (QWidget* w : rootCards_) {
        rootsColumn_->removeWidget(w);
        w->hide();
        w->deleteLater();
    }
    rootCards_.clear();
    if (c.roots.isEmpty()) {
        auto* panel = new CloudPanel;
        panel->body()->addWidget(
            bodyLabel(vq::tr(ct::kNoRoots), &VqColors::textSecondary, 13, 600));
        panel->body()->addWidget(bodyLabel(vq::tr(ct::kNoRootsHint1) + vq::tr(ct::kNoRootsHint2),
                                           &VqColors::textMuted, 11.5, 400, true));
        rootCards_.append(panel);
        rootsColumn_->addWidget(panel);
    }
    for (const auto& root : c.roots) {
        QWidget* card = rootCard(root, st.stateFor(root));
        rootCards_.append(card);
        rootsColumn_->addWidget(card);
    }

    if (targetCard_) {
        targetColumn_->removeWidget(targetCard_);
        targetCard_->hide();
        targetCard_->deleteLater();
    }
    targetCard_ = targetCard();
    targetColumn_->addWidget(targetCard_);
    query_->setIndexed(st.indexed);
    relayoutUp(targetCard_);
}

QWidget* BackupDesktopSection::rootCard(const sc::BackupRoot& root,
                                        const std::optional<sc::BackupRootState>& state) {
    const FolderRuleEnv env = backend_->folderRules();
    const QString kind = state ? state->state : QStringLiteral("ok");
    const bool denied = kind == u"denied";
    auto* card = new BackupCard;
    card->setObjectName(QStringLiteral("BackupRootCard"));
    card->setAccessibleName(root.name);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(10);
    row->addWidget(new VqIcon(isVolumeRoot(root.path, env) ? QStringLiteral("cloud_drive")
                                                           : QStringLiteral("folder"),
                              20, denied ? VqColors::danger() : VqColors::accent()),
                   0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(3);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(7);
    auto* name = new VqLabel(root.name, &VqColors::textPrimary, vqFont(kVqBodyFamily, 14, 700));
    name->setElide(true);
    titleRow->addWidget(name, 0);
    if (kind == u"denied")
        titleRow->addWidget(new CloudBadge(vq::tr(ct::kBadgeDenied), &VqColors::dangerInk));
    else if (kind == u"partial")
        titleRow->addWidget(new CloudBadge(vq::tr(ct::kBadgePartial), &VqColors::noticeInk));
    else if (kind == u"missing")
        titleRow->addWidget(new CloudBadge(vq::tr(ct::kBadgeMissing), &VqColors::textMuted));
    titleRow->addStretch(1);
    column->addLayout(titleRow);
    auto* path = bodyLabel(root.path, &VqColors::textMuted, 11.5);
    path->setElide(true);
    path->setToolTip(root.path);
    column->addWidget(path);
    if (state && !state->detail.isEmpty())
        column->addWidget(bodyLabel(state->detail, &VqColors::textSecondary, 11.5, 400, true));
    if (denied) {
        auto* permissions = new TextButton(vq::tr(ct::kOpenPermissions), &VqColors::accent, 12.5);
        permissions->setObjectName(QStringLiteral("open-permissions"));
        connect(permissions, &QAbstractButton::clicked, this,
                [this, root] { openPermissionSettings(root); });
        column->addWidget(permissions, 0, Qt::AlignLeft);
        column->addWidget(
            bodyLabel(vq::tr(ct::kAfterAllowing), &VqColors::textMuted, 11, 400, true));
    }
    row->addLayout(column, 1);
    auto* exclude = new TextButton(vq::tr(ct::kExclude), &VqColors::danger, 12.5);
    exclude->setObjectName(QStringLiteral("exclude"));
    exclude->setEnabled(!busy_);
    connect(exclude, &QAbstractButton::clicked, this, [this, root] { removeFolder(root); });
    row->addWidget(exclude, 0, Qt::AlignTop);
    return card;
}

QWidget* BackupDesktopSection::targetCard() {
    const sc::BackupConfig c = cfg();
    auto* card = new BackupCard;
    card->setObjectName(QStringLiteral("BackupTargetCard"));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(10);
    row->addWidget(new VqIcon(QStringLiteral("devices"), 20, VqColors::accent()), 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(3);
    if (c.targetHost.isEmpty()) {
        column->addWidget(bodyLabel(vq::tr(ct::kNotChosen), &VqColors::textPrimary, 14, 700));
        column->addWidget(bodyLabel(vq::tr(ct::kTargetNone), &VqColors::textMuted, 12, 400, true));
    } else {
        auto* title = bodyLabel(c.targetLabel, &VqColors::textPrimary, 14, 700);
        title->setElide(true);
        column->addWidget(title);
        auto* line = bodyLabel(vq::tr(ct::targetLine(c.targetHost, c.targetShare)),
                               &VqColors::textSecondary, 12);
        line->setElide(true);
        column->addWidget(line);
    }
    row->addLayout(column, 1);
    targetButton_ =
        new VqBtn(vq::tr(c.targetHost.isEmpty() ? ct::kChoose : ct::kChange), VqBtnKind::secondary);
    targetButton_->setSmall(true);
    targetButton_->setEnabled(!busy_);
    connect(targetButton_, &VqBtn::clicked, this, [this] { pickTarget(); });
    row->addWidget(targetButton_, 0, Qt::AlignVCenter);
    return card;
}

}  // namespace vq::app::cloud
