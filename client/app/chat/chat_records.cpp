#include "chat/chat_records.h"

#include <algorithm>

#include "chat/host_calls.h"

namespace vq::app {

namespace jf = json;

namespace {

void put(Json& j, const char* key, const QString& v) {
    j[key] = v.toStdString();
}

Json textList(const QStringList& list) {
    Json a = Json::array();
    for (const auto& s : list) a.push_back(s.toStdString());
    return a;
}

template <typename T>
Json recordList(const QList<T>& list) {
    Json a = Json::array();
    for (const auto& r : list) a.push_back(r.toJson());
    return a;
}

template <typename T>
QList<T> readRecords(const Json& j, const char* key) {
    QList<T> out;
    for (const auto& e : jf::list(j, key)) out.append(T::fromJson(e));
    return out;
}

const QString& kDefaultTitle() {
    static const QString t = QString::fromUtf8("새 대화");
    return t;
}

}  // namespace

QString roleName(ChatRole role) {
    switch (role) {
        case ChatRole::user:
            return QStringLiteral("user");
        case ChatRole::assistant:
            return QStringLiteral("assistant");
        case ChatRole::system:
            return QStringLiteral("system");
    }
    return QStringLiteral("assistant");
}

// ---- ChatQuote

Json ChatQuote::toJson() const {
    Json j;
    put(j, "s", speaker);
    put(j, "x", text);
    if (fromAi) j["b"] = true;
    return j;
}

ChatQuote ChatQuote::fromJson(const Json& j) {
    return ChatQuote{jf::text(j, "s"), jf::text(j, "x"), jf::boolean(j, "b", false)};
}

// ---- ChatMessage

bool ChatMessage::judgedSimple() const {
    return judge && judge->contains(QString::fromUtf8("간단질문")) &&
           !judge->contains(QString::fromUtf8("→"));
}

Json ChatMessage::toJson() const {
    Json j;
    put(j, "role", roleName(role));
    put(j, "text", text);
    j["ts"] = ts;
    if (!attachments.isEmpty()) j["attachments"] = textList(attachments);
    if (!actions.isEmpty()) j["actions"] = recordList(actions);
    if (clientMsgId) put(j, "cid", *clientMsgId);
    if (!highlights.isEmpty()) j["hl"] = textList(highlights);
    if (sender) put(j, "sender", *sender);
    if (botLabel) put(j, "bot", *botLabel);
    if (botBadge) put(j, "badge", *botBadge);
    if (!quotes.isEmpty()) j["q"] = recordList(quotes);
    if (kind) put(j, "kind", *kind);
    if (queryId) put(j, "qid", *queryId);
    if (wantsAi) j["wai"] = true;
    if (originVid != 0) j["ovid"] = originVid;
    if (replyTo) put(j, "rto", *replyTo);
    if (!targets.isEmpty()) j["tg"] = textList(targets);
    if (partial) j["prt"] = true;
    if (marks && !marks->empty()) j["mk"] = *marks;
    if (guideAction) put(j, "ga", *guideAction);
    if (guideActionLabel) put(j, "gal", *guideActionLabel);
    if (model) put(j, "mdl", *model);
    if (modelFrom) put(j, "mdf", *modelFrom);
    if (modelWhy) put(j, "mdw", *modelWhy);
    if (modelRoute) put(j, "mdr", *modelRoute);
    if (modelFlagS) j["mds"] = true;
    if (modelFlagT) j["mdt"] = true;
    if (judge) put(j, "jdg", *judge);
    return j;
}

ChatMessage ChatMessage::fromJson(const Json& j) {
    ChatMessage m;
    const Json* role = jf::member(j, "role");
    m.role = ChatRole::assistant;
    if (role && role->is_string()) {
        const std::string r = role->get<std::string>();
        if (r == "user")
            m.role = ChatRole::user;
        else if (r == "system")
            m.role = ChatRole::system;
    }
    m.text = jf::text(j, "text");
    m.ts = jf::integer(j, "ts", 0);
    m.attachments = jf::texts(j, "attachments");
    m.actions = readRecords<AiAction>(j, "actions");
    m.clientMsgId = jf::optText(j, "cid");
    m.highlights = jf::texts(j, "hl");
    m.sender = jf::optText(j, "sender");
    m.botLabel = jf::optText(j, "bot");
    m.botBadge = jf::optText(j, "badge");
    m.quotes = readRecords<ChatQuote>(j, "q");
    m.kind = jf::optText(j, "kind");
    m.queryId = jf::optText(j, "qid");
    m.wantsAi = jf::boolean(j, "wai", false);
    m.originVid = jf::number(j, "ovid", 0);
    m.replyTo = jf::optText(j, "rto");
    m.targets = jf::texts(j, "tg", true);
    m.partial = jf::boolean(j, "prt", false);
    if (const Json* mk = jf::member(j, "mk")) {
        if (!mk->is_object()) throw jf::FieldError("\"mk\" is not an object");
        m.marks = *mk;
    }
    m.guideAction = jf::optText(j, "ga");
    m.guideActionLabel = jf::optText(j, "gal");
    m.model = jf::optText(j, "mdl");
    m.modelFrom = jf::optText(j, "mdf");
    m.modelWhy = jf::optText(j, "mdw");
    m.modelRoute = jf::optText(j, "mdr");
    m.modelFlagS = jf::boolean(j, "mds", false);
    m.modelFlagT = jf::boolean(j, "mdt", false);
    m.judge = jf::optText(j, "jdg");
    return m;
}

// ---- RoomBot, GuestRoomBinding, AiLiveMark

Json RoomBot::toJson() const {
    Json j;
    j["vid"] = vid;
    if (!owner.isEmpty()) put(j, "owner", owner);
    if (!device.isEmpty()) put(j, "device", device);
    put(j, "ai", ai);
    return j;
}

RoomBot RoomBot::fromJson(const Json& j) {
    return RoomBot{jf::number(j, "vid", 0), jf::text(j, "owner"), jf::text(j, "device"),
                   jf::text(j, "ai", QStringLiteral("borrow"))};
}

Json GuestRoomBinding::toJson() const {
    Json j;
    put(j, "roomId", roomId);
    j["hostVid"] = hostVid;
    if (!hostName.isEmpty()) put(j, "hostName", hostName);
    if (!title.isEmpty()) put(j, "title", title);
    if (hostAccount != 0) j["hostAccount"] = hostAccount;
    if (botVid != 0) j["botVid"] = botVid;
    return j;
}

GuestRoomBinding GuestRoomBinding::fromJson(const Json& j) {
    GuestRoomBinding b;
    b.roomId = jf::text(j, "roomId");
    b.hostVid = jf::number(j, "hostVid", 0);
    b.hostName = jf::text(j, "hostName");
    b.title = jf::text(j, "title");
    b.hostAccount = jf::number(j, "hostAccount", 0);
    b.botVid = jf::number(j, "botVid", 0);
    return b;
}

Json AiLiveMark::toJson() const {
    Json j;
    put(j, "e", engine);
    if (vid != 0) j["v"] = vid;
    if (!device.isEmpty()) put(j, "d", device);
    if (!tag.isEmpty()) put(j, "g", tag);
    put(j, "l", label);
    if (flag) j["x"] = 1;
    j["s"] = firstSeen;
    j["b"] = beat;
    return j;
}

AiLiveMark AiLiveMark::fromJson(const Json& j) {
    AiLiveMark m;
    m.engine = jf::text(j, "e").trimmed().toLower();
    m.vid = jf::number(j, "v", 0);
    m.device = jf::text(j, "d");
    m.tag = jf::text(j, "g");
    m.label = jf::text(j, "l");
    if (const Json* x = jf::member(j, "x")) m.flag = x->is_number() && x->get<double>() == 1.0;
    m.firstSeen = jf::number(j, "s", 0);
    m.beat = jf::number(j, "b", 0);
    return m;
}

QString AiLiveMark::markKey(const QString& engine, qint64 vid, const QString& tag) {
    return engine.trimmed().toLower() + u'|' + QString::number(vid) + u'|' + tag;
}

// ---- OutboxEntry, ReadState, job watches

Json OutboxEntry::toJson() const {
    Json j;
    put(j, "threadId", threadId);
    put(j, "cid", cid);
    put(j, "text", text);
    j["ts"] = ts;
    if (!atts.isEmpty()) j["atts"] = textList(atts);
    if (sender) put(j, "sender", *sender);
    if (refused) {
        put(j, "refused", refused->said);
        j["refusedStatus"] = refused->status;
    }
    return j;
}

OutboxEntry OutboxEntry::fromJson(const Json& j) {
    OutboxEntry e;
    e.threadId = jf::text(j, "threadId");
    e.cid = jf::text(j, "cid");
    e.text = jf::text(j, "text");
    e.ts = jf::integer(j, "ts", 0);
    e.atts = jf::texts(j, "atts");
    e.sender = jf::optText(j, "sender");
    if (const std::optional<QString> said = jf::optText(j, "refused")) {
        if (const std::optional<qint64> status = jf::optInteger(j, "refusedStatus"))
            e.refused = PostRefusal{int(std::clamp<qint64>(*status, 0, 999)), peerLine(*said)};
        else
            e.refused = postRefusalOfText(*said);
    }
    return e;
}

Json ReadState::toJson() const {
    Json j;
    j["n"] = count;
    j["ts"] = ts;
    if (!byEmail.isEmpty()) {
        Json by = Json::object();
        for (const auto& [email, n] : byEmail) by[email.toStdString()] = n;
        j["by"] = std::move(by);
    }
    return j;
}

ReadState ReadState::fromJson(const Json& j) {
    ReadState s;
    s.count = jf::integer(j, "n", 0);
    s.ts = jf::integer(j, "ts", 0);
    if (const Json* by = jf::member(j, "by")) {
        if (!by->is_object()) throw jf::FieldError("\"by\" is not an object");
        for (auto it = by->begin(); it != by->end(); ++it)
            s.byEmail.append({QString::fromStdString(it.key()), jf::truncNumber(it.value(), "by")});
    }
    return s;
}

bool ReadState::advance(qint64 n, const QString& email, qint64 now) {
    if (!email.isEmpty()) {
        for (auto& [e, c] : byEmail) {
            if (e != email) continue;
            if (c >= n) return false;
            c = n;
            ts = now;
            return true;
        }
        if (0 >= n) return false;
        byEmail.append({email, n});
        ts = now;
        return true;
    }
    if (count >= n) return false;
    count = n;
    ts = now;
    return true;
}

qint64 ReadState::readFor(const QString& email) const {
    if (email.isEmpty()) return count;
    for (const auto& [e, c] : byEmail)
        if (e == email) return c;
    return 0;
}

Json TalkJobWatch::toJson() const {
    Json j;
    put(j, "thread", thread);
    put(j, "to", to);
    j["posted"] = queryPosted;
    j["seen"] = textList(seen);
    return j;
}

TalkJobWatch TalkJobWatch::fromJson(const Json& j) {
    TalkJobWatch w;
    w.thread = jf::text(j, "thread");
    w.to = jf::text(j, "to");
    w.queryPosted = jf::boolean(j, "posted", false);
    for (const auto& s : jf::texts(j, "seen"))
        if (!w.seen.contains(s)) w.seen.append(s);
    return w;
}

Json BgJobWatch::toJson() const {
    Json j;
    j["start"] = start;
    j["done"] = done;
    j["follow"] = follow;
    return j;
}

BgJobWatch BgJobWatch::fromJson(const Json& j) {
    return BgJobWatch{jf::boolean(j, "start", false), jf::boolean(j, "done", false),
                      jf::boolean(j, "follow", false)};
}

// ---- ChatThread

ChatThread::ChatThread(QString id_, QString title_, qint64 updatedAt_, QList<ChatMessage> msgs)
    : id(std::move(id_)),
      title(std::move(title_)),
      updatedAt(updatedAt_),
      messages(std::move(msgs)) {
    readMark = visibleCount();
}

Json ChatThread::toJson(bool wire) const {
    Json j;
    put(j, "id", id);
    put(j, "title", title);
    j["updatedAt"] = updatedAt;
    if (humanAt > 0) j["humanAt"] = humanAt;
    j["seq"] = seq;
    j["messages"] = recordList(messages);
    if (isRoom) j["room"] = true;
    if (isRoom && hostVid != 0) j["hostVid"] = hostVid;
    if (isRoom && !hostName.isEmpty()) put(j, "hostName", hostName);
    if (isRoom && !shareName.isEmpty()) put(j, "shareName", shareName);
    if (isRoom && !owner.isEmpty()) put(j, "owner", owner);
    if (isRoom && !onboarded) j["onboarded"] = false;
    if (parentId) put(j, "parent", *parentId);
    if (guide) j["guide"] = true;
    if (folder) put(j, "folder", *folder);
    if (isRoom && !dirLang.isEmpty()) put(j, "dirLang", dirLang);
    if (folderPinned) j["folderPinned"] = true;
    if (folderPending) j["folderPending"] = true;
    if (folderRenamePending) j["folderRenamePending"] = true;
    if (!members.isEmpty()) j["members"] = textList(members);
    if (!wire) {
        if (guestRemoved) j["guestRemoved"] = true;
        if (guestRemovedAt > 0) j["guestRemovedAt"] = guestRemovedAt;
        if (guestHostOk > 0) j["guestHostOk"] = guestHostOk;
        if (!memberAccounts.isEmpty()) {
            Json m = Json::object();
            for (const auto& [email, account] : memberAccounts) m[email.toStdString()] = account;
            j["memberAccounts"] = std::move(m);
        }
        if (!removedMembers.isEmpty()) j["removedMembers"] = textList(removedMembers);
    }
    if (modelPinned != u"auto") put(j, "mdm", modelPinned);
    if (modelLast != u"sonnet") put(j, "mda", modelLast);
    if (!bots.isEmpty()) j["bots"] = recordList(bots);
    if (wire && !approvals.isEmpty()) j["approvals"] = recordList(approvals);
    return j;
}

ChatThread ChatThread::fromJson(const Json& j) {
    ChatThread t;
    const Json& id = jf::required(j, "id");
    if (!id.is_string()) throw jf::FieldError("\"id\" is not a text");
    t.id = jf::toQString(id);
    if (!isValidThreadId(t.id)) throw jf::FieldError("\"id\" cannot name a thread");
    t.title = jf::text(j, "title", kDefaultTitle());
    t.updatedAt = jf::integer(j, "updatedAt", 0);
    t.humanAt = jf::number(j, "humanAt", 0);
    t.seq = jf::integer(j, "seq", 0);
    t.messages = readRecords<ChatMessage>(j, "messages");
    t.isRoom = jf::boolean(j, "room", false);
    t.hostVid = jf::number(j, "hostVid", 0);
    t.hostName = jf::text(j, "hostName");
    t.shareName = jf::text(j, "shareName");
    t.owner = jf::text(j, "owner");
    t.onboarded = jf::boolean(j, "onboarded", true);
    t.parentId = jf::optText(j, "parent");
    t.guide = jf::boolean(j, "guide", false);
    t.folder = jf::optText(j, "folder");
    t.dirLang = jf::text(j, "dirLang").trimmed() == u"en" ? QStringLiteral("en") : QString();
    t.folderPinned = jf::boolean(j, "folderPinned", false);
    t.folderPending = jf::boolean(j, "folderPending", false);
    t.folderRenamePending = jf::boolean(j, "folderRenamePending", false);
    t.members = jf::texts(j, "members");
    t.guestRemoved = jf::boolean(j, "guestRemoved", false);
    t.guestRemovedAt = jf::number(j, "guestRemovedAt", 0);
    t.guestHostOk = jf::number(j, "guestHostOk", 0);
    if (const Json* m = jf::member(j, "memberAccounts")) {
        if (!m->is_object()) throw jf::FieldError("\"memberAccounts\" is not an object");
        for (auto it = m->begin(); it != m->end(); ++it) {
            const QString email = QString::fromStdString(it.key()).trimmed().toLower();
            const qint64 account = jf::truncNumber(it.value(), "memberAccounts");
            if (email.isEmpty() || account == 0) continue;
            auto found = std::find_if(t.memberAccounts.begin(), t.memberAccounts.end(),
                                      [&](const auto& p) { return p.first == email; });
            if (found != t.memberAccounts.end())
                found->second = account;
            else
                t.memberAccounts.append({email, account});
        }
    }
    t.removedMembers = jf::texts(j, "removedMembers");
    const QString pinned = jf::text(j, "mdm", QStringLiteral("auto")).trimmed();
    t.modelPinned = (pinned == u"auto" || kAllModelTierKeys().contains(pinned))
                        ? pinned
                        : QStringLiteral("auto");
    const QString last = jf::text(j, "mda", QStringLiteral("sonnet")).trimmed();
    t.modelLast = kAllModelTierKeys().contains(last) ? last : QStringLiteral("sonnet");
    t.bots = readRecords<RoomBot>(j, "bots");
    t.approvals = readRecords<ApprovalRequest>(j, "approvals");
    t.hostOnlyInvite = jf::boolean(j, "hostOnlyInvite", false);
    t.readMark = t.visibleCount();
    return t;
}

std::optional<QString> ChatThread::lastPreview() const {
    for (auto it = messages.crbegin(); it != messages.crend(); ++it) {
        if (it->role == ChatRole::system) continue;
        const QString trimmed = it->text.trimmed();
        if (trimmed.isEmpty()) continue;
        for (const QString& line : trimmed.split(u'\n')) {
            if (line.trimmed().isEmpty()) continue;
            return line.left(240);
        }
    }
    return std::nullopt;
}

Json ChatThread::toMetaJson() const {
    Json j;
    put(j, "id", id);
    put(j, "title", title);
    j["updatedAt"] = updatedAt;
    j["seq"] = seq;
    j["msgs"] = visibleCount();
    if (auto p = lastPreview()) put(j, "lastPreview", *p);
    if (humanAt > 0) j["humanAt"] = humanAt;
    if (isRoom) {
        j["room"] = true;
        if (folder) put(j, "folder", *folder);
        if (!dirLang.isEmpty()) put(j, "dirLang", dirLang);
        if (parentId) put(j, "parent", *parentId);
        j["membersN"] = members.size();
        j["botsN"] = bots.size();
        Json vids = Json::array();
        for (const auto& b : bots) vids.push_back(b.vid);
        j["botVids"] = std::move(vids);
        if (hostVid != 0) j["hostVid"] = hostVid;
        if (!hostName.isEmpty()) put(j, "hostName", hostName);
        if (!shareName.isEmpty()) put(j, "shareName", shareName);
        if (!owner.isEmpty()) put(j, "owner", owner);
    }
    if (const QString role = bodyLastRole(); !role.isEmpty()) put(j, "lastRole", role);
    if (aiDone) j["aiDone"] = true;
    return j;
}

qint64 ChatThread::visibleCount() const {
    return std::count_if(messages.cbegin(), messages.cend(),
                         [](const ChatMessage& m) { return m.role != ChatRole::system; });
}

QString ChatThread::bodyLastRole() const {
    for (auto it = messages.crbegin(); it != messages.crend(); ++it) {
        if (it->role == ChatRole::system) continue;
        return it->role == ChatRole::assistant ? QStringLiteral("assistant")
                                               : QStringLiteral("user");
    }
    return {};
}

qsizetype ChatThread::indexOfMark(quint64 mark) const {
    if (mark == 0) return -1;
    for (qsizetype i = messages.size() - 1; i >= 0; --i)
        if (messages[i].writerMark == mark) return i;
    return -1;
}

bool ChatThread::lastVisibleIsAssistant() const {
    QString role;
    if (hostMsgCount > visibleCount()) {
        role = hostLastRole;
    } else {
        role = bodyLastRole();
        if (role.isEmpty()) role = hostLastRole;
    }
    return role == u"assistant";
}

qint64 ChatThread::knownCount() const {
    const qint64 local = visibleCount();
    return hostMsgCount > local ? hostMsgCount : local;
}

qint64 ChatThread::readCount() const {
    return std::min(std::max(sharedReadCount, readMark), knownCount());
}

qint64 ChatThread::unreadCount() const {
    return std::max<qint64>(0, knownCount() - std::max(sharedReadCount, readMark));
}

bool ChatThread::hasBot(qint64 vid) const {
    return std::any_of(bots.cbegin(), bots.cend(),
                       [vid](const RoomBot& b) { return b.vid == vid; }) ||
           botVids.contains(vid);
}

std::optional<QString> ChatThread::modelForTurn() const {
    if (modelPinned == u"auto") return std::nullopt;
    return modelPinned;
}

std::optional<QString> ChatThread::modelFor(AiEngineKind kind) const {
    const auto model = modelForTurn();
    if (!model) return std::nullopt;
    for (const auto& c : modelChoicesOf(kind))
        if (c.id == *model) return model;
    return std::nullopt;
}

bool ChatThread::isProjectRoom() const {
    return isRoom && (guestHostVid.has_value() || members.size() >= 2 || membersN >= 2);
}

}  // namespace vq::app
