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

ThreadPtr newThreadFrom(const Entry& e, ListMerge mode) {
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

ListMergeResult mergeThreadList(QList<ThreadPtr>& threads, const Json& answer, ListMerge mode,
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
        ThreadPtr t;
        for (const auto& c : threads)
            if (c->id == e.id) t = c;
        if (!t) {
            threads.append(newThreadFrom(e, mode));
            out.changed = true;
            continue;
        }
        if (takeLightFields(*t, e)) out.changed = true;
        if (mode == ListMerge::poll) {
            if (currentId == t->id) continue;
            const QString title = jf::text(j, "title", t->title);
            const qint64 updatedAt = jf::number(j, "updatedAt", t->updatedAt);
            if (title != t->title || updatedAt != t->updatedAt ||
                (e.msgs >= 0 && e.msgs != t->hostMsgCount)) {
                t->title = title;
                if (e.msgs >= 0) t->hostMsgCount = e.msgs;
                t->updatedAt = updatedAt;
                t->humanAt = jf::number(j, "humanAt", t->humanAt);
                out.changed = true;
            }
        } else {
            t->title = jf::text(j, "title", t->title);
            t->updatedAt = jf::number(j, "updatedAt", t->updatedAt);
            t->humanAt = jf::number(j, "humanAt", t->humanAt);
            if (e.msgs >= 0) t->hostMsgCount = e.msgs;
            if (jf::text(j, "dirLang") == u"en") t->dirLang = QStringLiteral("en");
        }
    }
    // Threads deleted on the host go; a guest room is followed at its own host.
    threads.removeIf(
        [&](const ThreadPtr& t) { return !t->guestHostVid && !listed.contains(t->id); });
    return out;
}

}  // namespace vq::app
