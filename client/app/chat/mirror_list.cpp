#include "chat/mirror_list.h"

#include <QSet>

namespace vq::app {

namespace jf = json;

namespace {

struct Entry {
    QString id;
    qint64 msgs = -1;
    QList<qint64> botVids;
    qint64 hostVid = 0;
    const Json* j = nullptr;
};

Entry readEntry(const Json& e) {
    if (!e.is_object()) throw jf::FieldError("a thread list entry is not an object");
    Entry out;
    out.j = &e;
    out.id = jf::text(e, "id");
    out.msgs = jf::number(e, "msgs", -1);
    for (const auto& v : jf::list(e, "botVids")) out.botVids.append(jf::truncNumber(v, "botVids"));
    out.hostVid = jf::number(e, "hostVid", 0);
    return out;
}

std::shared_ptr<ChatThread> newThreadFrom(const Entry& e, ListMerge mode) {
    const Json& j = *e.j;
    auto t = std::make_shared<ChatThread>(e.id, jf::text(j, "title", QString::fromUtf8("새 대화")),
                                          jf::number(j, "updatedAt", 0), QList<ChatMessage>());
    t->isRoom = jf::boolean(j, "room", false);
    t->folder = jf::optText(j, "folder");
    t->parentId = jf::optText(j, "parent");
    t->humanAt = jf::number(j, "humanAt", 0);
    t->hostMsgCount = e.msgs;
    t->hostLastPreview = jf::text(j, "lastPreview");
    t->botVids = e.botVids;
    t->hostVid = e.hostVid;
    t->hostName = jf::text(j, "hostName");
    t->shareName = jf::text(j, "shareName");
    t->owner = jf::text(j, "owner");
    t->membersN = jf::number(j, "membersN", -1);
    t->hostLastRole = jf::text(j, "lastRole");
    t->hostAiDone = jf::boolean(j, "aiDone", false);
    const std::optional<qint64> read = jf::optNumber(j, "read");
    if (read && *read > t->sharedReadCount) t->sharedReadCount = *read;
    if (mode == ListMerge::fetch) {
        if (jf::text(j, "dirLang") == u"en") t->dirLang = QStringLiteral("en");
        // Threads first seen here are not news to the user.
        if (!read) t->markRead();
    }
    return t;
}

// The light fields both merges take; true when something shown changed.
bool takeLightFields(ChatThread& t, const Entry& e) {
    const Json& j = *e.j;
    bool changed = false;
    if (const auto read = jf::optNumber(j, "read"); read && *read > t.sharedReadCount) {
        t.sharedReadCount = *read;
        changed = true;
    }
    t.botVids = e.botVids;
    if (e.hostVid != 0) t.hostVid = e.hostVid;
    if (const QString v = jf::text(j, "hostName"); !v.isEmpty()) t.hostName = v;
    if (const QString v = jf::text(j, "shareName"); !v.isEmpty()) t.shareName = v;
    t.owner = jf::text(j, "owner", t.owner);
    const qint64 membersN = jf::number(j, "membersN", t.membersN);
    const std::optional<QString> parent =
        jf::member(j, "parent") ? jf::optText(j, "parent") : t.parentId;
    if (membersN != t.membersN || parent != t.parentId) {
        t.membersN = membersN;
        t.parentId = parent;
        changed = true;
    }
    t.hostLastRole = jf::text(j, "lastRole", t.hostLastRole);
    t.hostAiDone = jf::boolean(j, "aiDone", false);
    t.hostLastPreview = jf::text(j, "lastPreview", t.hostLastPreview);
    return changed;
}

}  // namespace

ListMergeResult mergeThreadList(RoomStore& store, const Json& answer, ListMerge mode,
                                const std::optional<QString>& currentId) {
    if (!answer.is_object()) throw jf::FieldError("the thread list is not an object");
    ListMergeResult out;
    out.engine = jf::optText(answer, "engine");
    out.engineId = jf::optText(answer, "engineId");
    QSet<QString> listed;
    for (const Json& raw : jf::list(answer, "threads")) {
        const Entry e = readEntry(raw);
        if (!isValidThreadId(e.id)) continue;
        listed.insert(e.id);
        const Json& j = *e.j;
        const ThreadPtr t = store.find(e.id);
        if (!t) {
            store.add(newThreadFrom(e, mode));
            out.changed = true;
            continue;
        }
        // The host's figures: no news of this device's own (a field that does not read
        // ends the merge where it stands, as the answer's reader does).
        store.amend(*t, [&](ChatThread& r) {
            if (takeLightFields(r, e)) out.changed = true;
            if (mode == ListMerge::poll) {
                if (currentId == r.id) return;
                const QString title = jf::text(j, "title", r.title);
                const qint64 updatedAt = jf::number(j, "updatedAt", r.updatedAt);
                if (title != r.title || updatedAt != r.updatedAt ||
                    (e.msgs >= 0 && e.msgs != r.hostMsgCount)) {
                    r.title = title;
                    if (e.msgs >= 0) r.hostMsgCount = e.msgs;
                    r.updatedAt = updatedAt;
                    r.humanAt = jf::number(j, "humanAt", r.humanAt);
                    out.changed = true;
                }
            } else {
                r.title = jf::text(j, "title", r.title);
                r.updatedAt = jf::number(j, "updatedAt", r.updatedAt);
                r.humanAt = jf::number(j, "humanAt", r.humanAt);
                if (e.msgs >= 0) r.hostMsgCount = e.msgs;
                if (jf::text(j, "dirLang") == u"en") r.dirLang = QStringLiteral("en");
            }
        });
    }
    // Threads deleted on the host go; a guest room is followed at its own host.
    store.removeIf([&](const ChatThread& t) { return !t.guestHostVid && !listed.contains(t.id); });
    return out;
}

}  // namespace vq::app
