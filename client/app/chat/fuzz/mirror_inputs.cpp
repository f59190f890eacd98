// What a client reads from its host and from its own files, on any bytes: the host's
// thread list merged into threads it already holds, a thread as the host sends it (with
// its "live" marks), the outbox and the read state. The first byte picks the reader; the
// rest is the input. Nothing may crash, no merge may leave two threads of one id or a
// thread whose id could not name a file, and a record that reads writes a form that
// reads back the same.
#include <cstdint>
#include <cstdlib>

#include <QSet>

#include "chat/chat_records.h"
#include "chat/mirror_list.h"
#include "vq/common/strict_json.h"

namespace {

using namespace vq::app;

template <typename T>
void roundTrip(const Json& j) {
    try {
        const T first = T::fromJson(j);
        const Json written = first.toJson();
        if (T::fromJson(written).toJson() != written) std::abort();
    } catch (const json::FieldError&) {
    }
}

QList<std::shared_ptr<ChatThread>> heldThreads() {
    auto open = std::make_shared<ChatThread>(
        "open", "Open", 10, QList<ChatMessage>{ChatMessage(ChatRole::user, "hi", 1)});
    open->isRoom = true;
    auto guest = std::make_shared<ChatThread>("guest", "Guest", 3, QList<ChatMessage>{});
    guest->isRoom = true;
    guest->guestHostVid = 99;
    auto plain = std::make_shared<ChatThread>("plain", "Plain", 1, QList<ChatMessage>{});
    return {open, guest, plain};
}

void list(const Json& answer) {
    for (const ListMerge mode : {ListMerge::poll, ListMerge::fetch}) {
        RoomStore store(RoomStore::Hooks{});
        for (const auto& t : heldThreads()) store.add(t);
        try {
            (void)mergeThreadList(store, answer, mode, QStringLiteral("open"));
        } catch (const json::FieldError&) {
        }
        QSet<QString> ids;
        for (const auto& t : store.all()) {
            if (!t || !isValidThreadId(t->id) || ids.contains(t->id)) std::abort();
            ids.insert(t->id);
            (void)t->unreadCount();
            (void)t->toMetaJson();
        }
    }
}

void hostThread(const Json& j) {
    try {
        const ChatThread t = ChatThread::fromJson(j);
        const Json storage = t.toJson();
        if (ChatThread::fromJson(storage).toJson() != storage) std::abort();
    } catch (const json::FieldError&) {
    }
    if (!j.is_object()) return;
    if (auto live = j.find("live"); live != j.end() && live->is_array())
        for (const Json& e : *live) roundTrip<AiLiveMark>(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    auto parsed =
        vq::json::parse_strict(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    if (!parsed) return 0;
    switch (data[0] % 4) {
        case 0:
            list(*parsed);
            break;
        case 1:
            hostThread(*parsed);
            break;
        case 2:
            if (parsed->is_array())
                for (const auto& e : *parsed) roundTrip<OutboxEntry>(e);
            break;
        case 3:
            if (parsed->is_object())
                for (const auto& e : *parsed) roundTrip<ReadState>(e);
            break;
    }
    return 0;
}
