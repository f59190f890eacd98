// Read state: the counts per thread and member, their file and its delayed save, and
// marking a thread seen on this device.
#include "chat/read_states.h"

#include "chat/store_files.h"
#include "util/app_time.h"
#include "vq/common/strict_json.h"

#include <utility>

namespace vq::app {

ReadStates::ReadStates(RoomStore& store, AppTime& time, QObject* context, ReadHooks hooks)
    : store_(store), time_(time), context_(context), hooks_(std::move(hooks)) {}

ReadStates::~ReadStates() = default;

bool ReadStates::setRead(const QString& id, qint64 count, const QString& email, bool open) {
    if (count < 0) return false;
    auto thread = store_.find(id);
    if (!thread) return false;
    if (open && thread->aiDone) {
        store_.amend(*thread, [](ChatThread& t) { t.aiDone = false; });
        hooks_.changed();
    }
    ReadState& state = states_[id];
    if (!state.advance(count, thread->isRoom ? email : QString(), time_.nowSecs())) return false;
    hooks_.countsChanged();
    scheduleSave();
    if (!thread->isRoom || email == hooks_.selfEmail()) {
        if (count > thread->sharedReadCount) {
            store_.amend(*thread, [count](ChatThread& t) { t.sharedReadCount = count; });
            hooks_.changed();
        }
    }
    return true;
}

qint64 ReadStates::countOf(const ChatThread& thread, const QString& email) const {
    auto it = states_.find(thread.id);
    if (it == states_.end()) return 0;
    return thread.isRoom ? it->readFor(email) : it->count;
}

qint64 ReadStates::countOfId(const QString& id, const QString& email) const {
    auto thread = store_.find(id);
    return thread ? countOf(*thread, email) : 0;
}

void ReadStates::autoMarkSeen(const ChatThread& thread) {
    if (hooks_.currentId() != thread.id || hooks_.working(thread.id) ||
        thread.lastVisibleIsAssistant())
        return;
    markSeen(&thread);
}

void ReadStates::markSeen(const ChatThread* thread) {
    if (!thread) return;
    // Seen is no news of the thread's own: no seq, nobody told by the store.
    store_.amend(*thread, [](ChatThread& t) { t.markRead(); });
    if (hooks_.isClient() || thread->guestHostVid) {
        hooks_.report(*thread);
        return;
    }
    setRead(thread->id, thread->readCount(), hooks_.selfEmail());
}

void ReadStates::scheduleSave() {
    saveTimer_ = time_.after(300, context_, [this] {
        saveTimer_.reset();
        hooks_.detach(save());
    });
}

QCoro::Task<> ReadStates::flush() {
    if (saveTimer_ && saveTimer_->isActive()) {
        saveTimer_.reset();
        co_await save();
    }
}

void ReadStates::clear() {
    states_.clear();
    saveTimer_.reset();
}

QCoro::Task<> ReadStates::save() {
    Json all = Json::object();
    for (auto it = states_.cbegin(); it != states_.cend(); ++it)
        all[it.key().toStdString()] = it.value().toJson();
    auto writing = hooks_.write(
        hooks_.file(),
        QByteArray::fromStdString(all.dump(-1, ' ', false, Json::error_handler_t::replace)));
    co_await std::move(writing);
}

void ReadStates::load() {
    states_.clear();
    if (const auto bytes = readStoreFile(hooks_.file())) {
        auto parsed =
            vq::json::parse_strict(std::string_view(bytes->constData(), size_t(bytes->size())));
        if (parsed && parsed->is_object()) {
            for (auto it = parsed->begin(); it != parsed->end(); ++it) {
                try {
                    states_.insert(QString::fromStdString(it.key()),
                                   ReadState::fromJson(it.value()));
                } catch (const json::FieldError&) {
                    break;
                }
            }
        }
    }
    bool created = false;
    const QString self = hooks_.selfEmail();
    for (const auto& t : store_.all()) {
        auto it = states_.find(t->id);
        if (it != states_.end()) {
            store_.amend(*t, [&](ChatThread& r) {
                r.sharedReadCount = r.isRoom ? it->readFor(self) : it->count;
                r.readMark = 0;
            });
        } else {
            // An old thread without a state counts as read.
            ReadState fresh;
            fresh.count = t->visibleCount();
            fresh.ts = time_.nowSecs();
            states_.insert(t->id, fresh);
            created = true;
        }
    }
    if (created) scheduleSave();
}

}  // namespace vq::app
