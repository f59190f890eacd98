#include "ui/chat/composer/composer_port.h"

#include <QFileDialog>

#include <memory>

#include "ai/turn/room_host_ai.h"
#include "chat/chat_service.h"
#include "ui/dialog_wait.h"

namespace vq::chat {

ServiceComposerPort::ServiceComposerPort(app::ChatService& service, ComposerSeams seams,
                                         QObject* parent)
    : ComposerPort(parent), service_(service), seams_(std::move(seams)) {
    connect(&service_, &app::ChatService::changed, this, &ComposerPort::changed);
}

std::optional<ComposerPort::Thread> ServiceComposerPort::current() const {
    const app::ThreadPtr t = service_.currentThread();
    if (!t) return std::nullopt;
    Thread out;
    out.id = t->id;
    out.title = t->title;
    out.isRoom = t->isRoom;
    out.guestRoom = service_.isGuestRoom(t->id);
    out.guestRemoved = out.guestRoom && t->guestRemoved;
    out.guestHostDown = out.guestRoom && t->guestHostDown;
    return out;
}

bool ServiceComposerPort::busy() const {
    return service_.busy();
}

bool ServiceComposerPort::aiQueryPending() const {
    const app::ThreadPtr room = service_.currentRoom();
    if (!room || !seams_.aiQueryPending) return false;
    // A room whose host removed this member, or serves it no more, waits for nothing
    // there: there is nothing to stop.
    if (service_.isGuestRoom(room->id) && (room->guestRemoved || room->guestPollFlag)) return false;
    return seams_.aiQueryPending(room->id);
}

QList<MentionCandidate> ServiceComposerPort::mentionTargets() const {
    const app::ThreadPtr room = service_.currentRoom();
    if (!room || !seams_.mentionTargets) return {};
    return seams_.mentionTargets(room->id);
}

bool ServiceComposerPort::aiAssist() const {
    const app::ThreadPtr t = service_.currentThread();
    return t && service_.aiAssistFor(*t);
}

void ServiceComposerPort::setAiAssist(bool on) {
    const app::ThreadPtr room = service_.currentRoom();
    if (room) service_.detach(service_.setAiAssist(room->id, on));
}

bool ServiceComposerPort::engineOff() const {
    return service_.setupHint().has_value();
}

ModelRoom ServiceComposerPort::modelRoom() const {
    ModelRoom r;
    r.engine = service_.engineSpec().kind;
    if (const app::ThreadPtr room = service_.currentRoom()) {
        r.pinned = room->modelPinned;
        r.last = room->modelLast;
    }
    return r;
}

void ServiceComposerPort::setThreadModel(const QString& threadId, const QString& tier,
                                         const QString& source) {
    if (seams_.setThreadModel)
        seams_.setThreadModel(threadId, tier, source);
    else if (app::RoomHostAi* ai = app::roomHostAiOf(service_.aiPort()))
        service_.detach(ai->setThreadModel(service_.aiRooms(), threadId, tier));
}

void ServiceComposerPort::switchModelNow(const QString& threadId, const QString& tier,
                                         const QString& source) {
    if (seams_.switchModelNow)
        seams_.switchModelNow(threadId, tier, source);
    else if (app::RoomHostAi* ai = app::roomHostAiOf(service_.aiPort()))
        service_.detach(ai->switchModelNow(service_.aiRooms(), threadId, tier, source));
}

void ServiceComposerPort::send(const QString& text, const QList<app::ChatQuote>& quotes,
                               const QStringList& paths) {
    service_.detach(service_.send(text, paths, quotes));
}

void ServiceComposerPort::stop(const QString& threadId) {
    if (seams_.stop) {
        seams_.stop(threadId);
    } else if (app::RoomHostAi* ai = app::roomHostAiOf(service_.aiPort())) {
        ai->stopThread(threadId);
    }
}

void ServiceComposerPort::deleteThread(const QString& threadId) {
    service_.detach(service_.deleteThread(threadId));
}

void ServiceComposerPort::retryGuestRoom(const QString& threadId) {
    if (seams_.retryGuestRoom) seams_.retryGuestRoom(threadId);
}

void ServiceComposerPort::log(const QString& line) {
    if (seams_.log) seams_.log(line);
}

// ---- the open-files dialog

namespace {
QCoro::Task<QStringList> openFiles(QWidget* parent, QString filter) {
    auto* dialog = new QFileDialog(parent);
    dialog->setObjectName(QStringLiteral("attachFileDialog"));
    dialog->setFileMode(QFileDialog::ExistingFiles);
    if (!filter.isEmpty()) dialog->setNameFilter(filter);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog is gone by the time the wait ends: the pick is taken as it is made.
    auto picked = std::make_shared<QStringList>();
    QObject::connect(dialog, &QFileDialog::filesSelected, dialog,
                     [picked](const QStringList& files) { *picked = files; });
    dialog->open();
    const int result = co_await dialogResult(dialog);
    if (result != QDialog::Accepted) co_return QStringList();
    co_return *picked;
}
}  // namespace

QCoro::Task<QStringList> DialogAttachPicker::pickMedia(QWidget* parent) {
    auto openFilesTask = openFiles(
        parent, QStringLiteral("Images and videos (*.png *.jpg *.jpeg *.gif *.webp *.bmp *.heic "
                               "*.mp4 *.mov *.m4v *.webm)"));
    co_return co_await std::move(openFilesTask);
}

QCoro::Task<QStringList> DialogAttachPicker::pickFiles(QWidget* parent) {
    auto openFilesTask = openFiles(parent, QString());
    co_return co_await std::move(openFilesTask);
}

}  // namespace vq::chat
