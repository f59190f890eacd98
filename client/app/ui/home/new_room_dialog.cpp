#include "ui/home/new_room_dialog.h"

#include <QDateTime>
#include <QDir>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "chat/folders/room_paths.h"
#include "i18n/tr.h"
#include "ui/home/home_async.h"
#include "ui/home/home_backend.h"
#include "ui/home/home_texts.h"
#include "ui/snack_host.h"
#include "ui/vq_field_label.h"
#include "ui/vq_label.h"
#include "ui/vq_theme.h"
#include "ui/vq_ui_kit.h"

namespace vq::home {

using namespace home_texts;

QString conflictLabel(const QString& title, std::optional<qint64> createdAtMs) {
    if (!createdAtMs) return title;
    return title + QStringLiteral(" · ") +
           QDateTime::fromMSecsSinceEpoch(*createdAtMs)
               .toLocalTime()
               .toString(QStringLiteral("yyyy.MM.dd"));
}

namespace {

VqLabel* wrapped(const QString& text, VqColorRole role, const QFont& font) {
    auto* l = new VqLabel(text, role, font);
    l->setWordWrap(true);
    return l;
}

}  // namespace

NewRoomDialog::NewRoomDialog(QWidget* parent, std::shared_ptr<HomeBackend> backend,
                             std::optional<QString> parentId, std::optional<QString> baseFolder)
    : VqDialog(parent, VqDialogTone::normal, 440),
      backend_(std::move(backend)),
      parentId_(std::move(parentId)),
      root_(std::move(baseFolder)) {
    setObjectName(QStringLiteral("NewRoomDialog"));
    const HomeSnapshot snapshot = backend_->snapshot();
    setTitle(vq::tr(parentId_ ? kNewSubRoomTitle : kNewProjectTitle));

    auto* body = new QWidget;
    auto* col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(6);
    name_ = new QLineEdit;
    name_->setObjectName(QStringLiteral("RoomName"));
    name_->setPlaceholderText(vq::tr(kNameHint));
    name_->setAccessibleName(vq::tr(kNameLabel));
    name_->setFont(vqFont(kVqBodyFamily, 13.5));
    VqFieldLabel::attach(name_, vq::tr(kNameLabel));
    col->addWidget(name_);
    error_ = wrapped({}, &VqColors::danger, vqFont(kVqBodyFamily, 12));
    col->addWidget(error_);
    col->addSpacing(4);
    explanation_ = wrapped({}, &VqColors::textSecondary, vqFont(kVqBodyFamily, 12.5));
    col->addWidget(explanation_);
    path_ = wrapped({}, &VqColors::textPrimary, vqFont(kVqMonoFamily, 12));
    col->addWidget(path_);
    note_ = wrapped({}, &VqColors::textMuted, vqFont(kVqBodyFamily, 11.5));
    col->addWidget(note_);

    // An own folder only for a top-level room on a device that keeps its rooms itself.
    if (!parentId_ && !snapshot.isClient) {
        ownToggle_ = new QToolButton;
        ownToggle_->setObjectName(QStringLiteral("OwnFolderToggle"));
        ownToggle_->setText(vq::tr(kChooseFolderMyself));
        ownToggle_->setCheckable(true);
        ownToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        ownToggle_->setArrowType(Qt::RightArrow);
        ownToggle_->setAutoRaise(true);
        ownToggle_->setFont(vqFont(kVqBodyFamily, 12.5, 600));
        col->addWidget(ownToggle_, 0, Qt::AlignLeft);
        ownBox_ = new QWidget;
        auto* own = new QVBoxLayout(ownBox_);
        own->setContentsMargins(0, 0, 0, 0);
        own->setSpacing(6);
        own->addWidget(wrapped(vq::tr(kChooseFolderExplain), &VqColors::textMuted,
                               vqFont(kVqBodyFamily, 11.5)));
        auto* pick = new VqBtn(vq::tr(kPickFolder), VqBtnKind::secondary);
        pick->setObjectName(QStringLiteral("PickFolder"));
        pick->setSmall(true);
        own->addWidget(pick, 0, Qt::AlignLeft);
        pickedLabel_ = new VqLabel({}, &VqColors::textSecondary, vqFont(kVqMonoFamily, 11.5));
        pickedLabel_->setElide(true);
        own->addWidget(pickedLabel_);
        ownBox_->hide();
        col->addWidget(ownBox_);
        connect(ownToggle_, &QToolButton::toggled, this, [this](bool open) {
            ownToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
            ownBox_->setVisible(open);
        });
        connect(pick, &VqBtn::clicked, this, [this] { pickFolder(); });
    }
    body->setMinimumWidth(360);
    setContent(body);

    addAction(vq::tr(kCancel), QDialog::Rejected);
    create_ = addAction(vq::tr(kCreate));
    create_->setObjectName(QStringLiteral("CreateButton"));
    connect(create_, &QPushButton::clicked, this, &NewRoomDialog::accept);
    connect(name_, &QLineEdit::textChanged, this, &NewRoomDialog::refresh);
    // A sub-room's dialog goes with its parent room: a room made afterwards would hang
    // under a room that is no longer there.
    if (parentId_) {
        connect(backend_.get(), &HomeBackend::changed, this, [this] {
            if (!backend_->snapshot().find(*parentId_)) reject();
        });
    }
    connect(name_, &QLineEdit::returnPressed, this, [this] {
        if (!conflict_) accept();
    });
    refresh();
    name_->setFocus();
}

QCoro::Task<> NewRoomDialog::pickFolder() {
    QPointer<NewRoomDialog> self(this);
    // The picker goes with this dialog: the wait then ends with nothing picked.
    auto pick = backend_->pickFolder(this, vq::tr(kPickFolderConfirm));
    const QString folder = (co_await std::move(pick)).trimmed();
    if (!self || folder.isEmpty()) co_return;
    picked_ = folder;
    if (pickedLabel_) pickedLabel_->setText(folder);
    refresh();
}

void NewRoomDialog::refresh() {
    const QString name = name_->text().trimmed();
    conflict_ = backend_->roomNameConflict(name, parentId_);
    if (conflict_)
        error_->setText(
            trArg(kNameConflict, conflictLabel(conflict_->title, conflict_->createdAtMs)));
    error_->setVisible(conflict_.has_value());
    create_->setEnabled(!conflict_);

    // The room service names the folder with the same rule and language when it makes it.
    const QString lang = useKorean() ? QStringLiteral("ko") : QStringLiteral("en");
    const QString folderName =
        name.isEmpty() ? QString() : app::rooms::sanitizeRoomDirName(name, lang);
    const std::optional<QString> base = picked_.isEmpty() ? root_ : std::optional(picked_);
    if (!base)
        explanation_->setText(vq::tr(kNoRootExplain));
    else
        explanation_->setText(vq::tr(parentId_ ? kSubRoomExplain : kRoomExplain));
    path_->setVisible(base.has_value());
    note_->setVisible(base.has_value() && !name.isEmpty() && folderName != name);
    if (base) {
        path_->setText(
            app::rooms::joinPath(*base, name.isEmpty() ? vq::tr(kCreateWithoutName) : folderName));
        note_->setText(trArg(kFolderNameNote, name));
    }
}

void NewRoomDialog::accept() {
    if (conflict_) return;
    choice_ = NewRoomChoice{picked_, name_->text().trimmed()};
    VqDialog::accept();
}

QString NewRoomDialog::conflictText() const {
    return error_->isVisibleTo(this) ? error_->text() : QString();
}
QString NewRoomDialog::explanationText() const {
    return explanation_->text();
}
QString NewRoomDialog::pathText() const {
    return path_->isVisibleTo(this) ? path_->text() : QString();
}
QString NewRoomDialog::noteText() const {
    return note_->isVisibleTo(this) ? note_->text() : QString();
}

QCoro::Task<std::optional<NewRoomChoice>> askNewRoomDialog(QWidget* parent,
                                                           std::shared_ptr<HomeBackend> backend,
                                                           std::optional<QString> parentId,
                                                           std::optional<QString> baseFolder) {
    QPointer<NewRoomDialog> dialog =
        new NewRoomDialog(parent, std::move(backend), std::move(parentId), std::move(baseFolder));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    dialog->nameEdit()->setFocus();
    // The choice is read when the dialog closes, before it deletes itself.
    std::optional<NewRoomChoice> choice;
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [dialog, &choice](int) { choice = dialog->choice(); });
    const int result = co_await dialogResult(dialog);
    if (result != QDialog::Accepted) co_return std::nullopt;
    co_return choice;
}

QCoro::Task<std::optional<QString>> ensureProjectsRoot(std::shared_ptr<HomeBackend> backend) {
    const std::optional<QString> root = co_await backend->projectsRoot();
    if (!root || root->trimmed().isEmpty()) co_return std::nullopt;
    QDir().mkpath(*root);
    co_return root;
}

QCoro::Task<> createRoom(QWidget* host, std::shared_ptr<HomeBackend> backend,
                         std::function<void()> showProjects) {
    QPointer<QWidget> alive(host);
    const HomeSnapshot before = backend->snapshot();
    std::optional<QString> root;
    if (before.hostMemberDir) {
        root = co_await backend->ensureHostMemberDir();
    } else if (!before.isClient) {
        root = co_await ensureProjectsRoot(backend);
        if (root) backend->attachPendingRoomFolders();
    }
    if (!alive) co_return;
    const std::optional<NewRoomChoice> choice =
        co_await askNewRoomDialog(host, backend, std::nullopt, root);
    if (!choice || !alive) co_return;
    std::optional<QString> folder;
    if (!before.isClient && !choice->folder.isEmpty()) folder = choice->folder;
    std::optional<QString> name;
    if (!choice->name.isEmpty()) name = choice->name;
    co_await backend->newRoom(name, folder, std::nullopt);
    if (!alive) co_return;
    if (showProjects) showProjects();
    const HomeSnapshot after = backend->snapshot();
    const HomeThread* current = after.current();
    if (!current || !current->isRoom || current->folder.isEmpty())
        SnackHost::show(host, vq::tr(kNoFolderSnack), {6000, QColor(), true});
}

}  // namespace vq::home
