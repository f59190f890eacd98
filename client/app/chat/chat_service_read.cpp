// Read state on the device that holds a thread: the read count per thread (and per
// member e-mail in rooms), kept in "chat_read_state.json" and saved 300 ms after the
// last change, and marking a thread seen on this device. A client (and a guest room)
// reports what its user read to the thread's host instead, so reading on one device
// clears the unread mark on the others (HostMirror).
#include "chat/chat_service.h"
#include "chat/room_api/room_api.h"
#include "chat/store_files.h"
#include "util/app_time.h"
#include "vq/common/strict_json.h"

#include <utility>

namespace vq::app {

bool ChatService::setRead(const QString& id, qint64 count, const QString& email, bool open) {
    if (count < 0) return false;
    auto thread = findThread(id);
    if (!thread) return false;
    if (open && thread->aiDone) {
        thread->aiDone = false;
        notifyListeners();
    }
    ReadState& state = readStates_[id];
    if (!state.advance(count, thread->isRoom ? email : QString(), _now())) return false;
    serving_.noteChange();  // the read counts are part of the host's list
    _scheduleReadSave();
    if (!thread->isRoom || email == _selfEmail()) {
        if (count > thread->sharedReadCount) {
            thread->sharedReadCount = count;
            notifyListeners();
        }
    }
    return true;
}

qint64 ChatService::readCountOf(const ChatThread& thread, const QString& email) const {
    auto it = readStates_.find(thread.id);
    if (it == readStates_.end()) return 0;
    return thread.isRoom ? it->readFor(email) : it->count;
}

qint64 ChatService::readCountOfId(const QString& id, const QString& email) const {
    auto thread = findThread(id);
    return thread ? readCountOf(*thread, email) : 0;
}

void ChatService::_autoMarkSeen(ChatThread& thread) {
    // An answer of the AI stays unread until the user looks at the thread again.
    if (currentId_ != thread.id || isThreadWorking(thread.id) || thread.lastVisibleIsAssistant())
        return;
    _markSeen(&thread);
}

void ChatService::_markSeen(ChatThread* thread) {
    if (!thread) return;
    thread->markRead();
    if (isClient() || thread->guestHostVid) {
        mirror_.reportRead(*thread);
        return;
    }
    setRead(thread->id, thread->readCount(), _selfEmail());
}

void ChatService::_scheduleReadSave() {
    readSaveTimer_ = time_.after(300, this, [this] {
        readSaveTimer_.reset();
        detach(_saveReadStates());
    });
}

QCoro::Task<> ChatService::_saveReadStates() {
    Json all = Json::object();
    for (auto it = readStates_.cbegin(); it != readStates_.cend(); ++it)
        all[it.key().toStdString()] = it.value().toJson();
    auto writeStoreFileTask = writeStoreFile(
        _readStateFile(),
        QByteArray::fromStdString(all.dump(-1, ' ', false, Json::error_handler_t::replace)));
    co_await std::move(writeStoreFileTask);
}

void ChatService::_loadReadStates() {
    readStates_.clear();
    if (const auto bytes = readStoreFile(_readStateFile())) {
        auto parsed =
            vq::json::parse_strict(std::string_view(bytes->constData(), size_t(bytes->size())));
        if (parsed && parsed->is_object()) {
            for (auto it = parsed->begin(); it != parsed->end(); ++it) {
                try {
                    readStates_.insert(QString::fromStdString(it.key()),
                                       ReadState::fromJson(it.value()));
                } catch (const json::FieldError&) {
                    break;
                }
            }
        }
    }
    bool created = false;
    const QString self = _selfEmail();
    for (const auto& t : store_.all()) {
        auto it = readStates_.find(t->id);
        if (it != readStates_.end()) {
            t->sharedReadCount = t->isRoom ? it->readFor(self) : it->count;
            t->readMark = 0;
        } else {
            // An old thread without a state counts as read.
            ReadState fresh;
            fresh.count = t->visibleCount();
            fresh.ts = _now();
            readStates_.insert(t->id, fresh);
            created = true;
        }
    }
    if (created) _scheduleReadSave();
}

}  // namespace vq::app
