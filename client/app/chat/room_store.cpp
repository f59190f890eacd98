#include "chat/room_store.h"

namespace vq::app {

namespace {

// The form every store file is written in: compact, bad text replaced rather than refused.
QByteArray fileBytes(const Json& j) {
    return QByteArray::fromStdString(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Every record of a store is made writable and handed out as const: the store alone
// writes into it, through a change.
ChatThread& writable(const ChatThread& thread) {
    return const_cast<ChatThread&>(thread);
}

}  // namespace

ThreadPtr RoomStore::find(const QString& id) const {
    for (const auto& t : threads_)
        if (t->id == id) return t;
    return nullptr;
}

void RoomStore::remove(const QString& id) {
    threads_.removeIf([&](const ThreadPtr& t) { return t->id == id; });
}

void RoomStore::removeIf(const std::function<bool(const ChatThread&)>& gone) {
    threads_.removeIf([&](const ThreadPtr& t) { return gone(*t); });
}

void RoomStore::editUnsaved(const ChatThread& record, const ThreadChange& change) {
    ChatThread& thread = writable(record);
    if (change) change(thread);
    thread.seq += 1;
    thread.updatedAt = hooks_.now();
    // A done mark belongs to the answer it followed.
    if (!thread.lastVisibleIsAssistant()) thread.aiDone = false;
    hooks_.changed(thread);
}

bool RoomStore::editUnsaved(const QString& id, const ThreadChange& change) {
    const ThreadPtr t = find(id);
    if (t) editUnsaved(*t, change);
    return t != nullptr;
}

QCoro::Task<bool> RoomStore::edit(QString id, ThreadChange change) {
    const ThreadPtr t = find(id);
    if (!t) co_return false;
    co_await edit(t, std::move(change));
    co_return true;
}

QCoro::Task<> RoomStore::edit(ThreadPtr thread, ThreadChange change) {
    if (!thread) co_return;
    editUnsaved(*thread, change);
    co_await write(std::move(thread));
}

void RoomStore::amend(const ChatThread& thread, const ThreadChange& change) {
    if (change) change(writable(thread));
}

quint64 RoomStore::appendMarked(const ChatThread& thread, ChatMessage message) {
    const quint64 mark = ++lastMark_;
    message.writerMark = mark;
    editUnsaved(thread, [&message](ChatThread& t) { t.messages.append(std::move(message)); });
    return mark;
}

bool RoomStore::editMessageUnsaved(const ChatThread& thread, quint64 mark,
                                   const MessageChange& change) {
    const qsizetype at = thread.indexOfMark(mark);
    if (at < 0) return false;
    editUnsaved(thread, [&](ChatThread& t) { change(t.messages[at]); });
    return true;
}

bool RoomStore::amendMessage(const ChatThread& thread, quint64 mark, const MessageChange& change) {
    const qsizetype at = thread.indexOfMark(mark);
    if (at < 0) return false;
    change(writable(thread).messages[at]);
    return true;
}

QCoro::Task<> RoomStore::write(ThreadPtr thread, ThreadChange change) {
    if (!thread) co_return;
    amend(*thread, change);
    if (!isValidThreadId(thread->id)) co_return;
    auto writing = hooks_.write(hooks_.fileOf(thread->id), fileBytes(thread->toJson()));
    co_await std::move(writing);
}

}  // namespace vq::app
