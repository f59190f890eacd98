#include "room_host/room_routes.h"

#include <QFileInfo>
#include <QSet>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "chat/chat_service.h"
#include "chat/files/share_ref.h"
#include "room_host/ai_routes.h"
#include "room_host/caller_identity.h"
#include "room_host/coop_routes.h"
#include "room_host/guest_allowance.h"
#include "room_host/guest_relay.h"
#include "room_host/invite_routes.h"
#include "room_host/member_routes.h"
#include "room_host/upload_routes.h"
#include "util/json_fields.h"
#include "util/outside_text.h"
#include "vq/common/strict_json.h"

namespace vq::app {

namespace jf = json;

// ---- answers and the request

Answer Answer::json(const Json& j, int status) {
    return Answer{status,
                  QByteArray::fromStdString(j.dump(-1, ' ', false, Json::error_handler_t::replace)),
                  QByteArrayLiteral("application/json; charset=utf-8")};
}

Answer Answer::text(int status, const QString& text) {
    return Answer{status, text.toUtf8(), QByteArrayLiteral("text/plain; charset=utf-8")};
}

std::optional<QString> RoomRequest::queryItem(const QString& key) const {
    const QUrlQuery q(QString::fromUtf8(query));
    for (const auto& [k, v] : q.queryItems(QUrl::FullyDecoded))
        if (k == key) return v;
    return std::nullopt;
}

room_api::ReceivedRequest RouteContext::received(const QByteArray& bytes) const {
    return room_api::ReceivedRequest{request.method, request.path, request.query, bytes};
}

namespace {

Answer jsonOr404(const std::optional<Json>& j) {
    return j ? Answer::json(*j) : Answer::notFound();
}

Answer bytesOr404(const std::optional<QByteArray>& bytes) {
    if (!bytes) return Answer::notFound();
    return Answer{200, *bytes, QByteArrayLiteral("application/json; charset=utf-8")};
}

// ---- routes

QCoro::Task<Answer> routeThreads(RouteContext& c, room_api::ListThreads r) {
    const QString& email = r.email;
    if (!c.main || c.main == &c.service) co_return bytesOr404(c.service.threadsMetaWire(email));
    // Another store answers: the rooms of this device's own list that are bound to this
    // device and open to the caller come with it.
    Json out = c.service.threadsMetaJson(email);
    Json& list = out["threads"];
    QSet<QString> listed;
    for (const Json& t : list)
        if (auto it = t.find("id"); it != t.end() && it->is_string())
            listed.insert(QString::fromStdString(it->get<std::string>()));
    for (const ThreadPtr& t : c.main->threads()) {
        if (!t->isRoom || listed.contains(t->id) || !c.main->isSelfBoundGuestRoom(t->id) ||
            !c.main->guestRoomAccessAllowed(c.vid, t->id))
            continue;
        if (auto meta = c.main->threadMetaJson(t->id, email)) {
            list.push_back(std::move(*meta));
            listed.insert(t->id);
        }
    }
    co_return Answer::json(out);
}

QCoro::Task<Answer> routeRead(RouteContext& c, room_api::ReadReport r) {
    const qint64 count = r.count;
    QString email = r.email;
    const bool open = r.open;
    // A caller of another account reads as the member it speaks for, whatever it names.
    if (c.store == StoreChoice::memberFolder)
        email = c.service.guestIdentityForVid(c.vid).email.value_or(QString());
    else if (!c.service.aiCallerIsMirror(c.vid))
        email = c.service.guestSenderEmail(c.vid, c.id).value_or(QString());
    const bool changed = c.service.setRead(c.id, count, email, open);
    Json out;
    out["ok"] = true;
    out["changed"] = changed;
    out["read"] = c.service.readCountOfId(c.id, email);
    co_return Answer::json(out);
}

QCoro::Task<Answer> routeRoomMeta(RouteContext& c, room_api::RoomMeta r) {
    co_return jsonOr404(c.service.threadMetaJson(r.id, r.email));
}

QCoro::Task<Answer> routeThread(RouteContext& c, room_api::GetThread r) {
    co_return bytesOr404(c.service.threadWire(r.id));
}

QCoro::Task<Answer> routeWatch(RouteContext& c, room_api::WatchThread r) {
    co_return bytesOr404(co_await c.service.watchThread(r.id, r.since));
}

// What a new thread's record keeps beside the texts its caller gives (the room's guide,
// its bots, its marks), and its folder.
constexpr qint64 kNewRecordBytes = 8 * 1024;

// The size of a thread's record file in a store (0 when there is none).
qint64 recordFileBytes(ChatService& service, const QString& id) {
    if (!isValidThreadId(id)) return 0;
    return QFileInfo(service.threadsDir() + u'/' + id + QStringLiteral(".json")).size();
}

// What a thread record keeps once stored: the store writes the thread it reads from it
// (a message sent as "{}" is written whole), and a restore adds its note. Throws
// json::FieldError when the record does not read as a thread.
qint64 storedRecordBytes(const Json& record) {
    return qint64(ChatThread::fromJson(record)
                      .toJson()
                      .dump(-1, ' ', false, Json::error_handler_t::replace)
                      .size()) +
           room_api::kMessageRecordBytes;
}

// The names a caller gives are stored without what would cut them, split the lines that
// show them or turn them around; the room's folder is named after the title.
QCoro::Task<Answer> routeNew(RouteContext& c, room_api::NewThread r) {
    // Another account's names are kept as long as names are (every room listing sends
    // them); the account's own devices' as they come.
    const auto name = c.service.aiCallerIsMirror(c.vid) ? &cleanName : &cappedName;
    std::optional<QString> title = r.title;
    if (title) {
        *title = name(*title);
        if (title->isEmpty()) title.reset();
    }
    const QString deviceName = name(r.deviceName.value_or(QString()));
    const QString dirLang = r.dirLang.value_or(QString()).trimmed();
    // Another account's thread is kept in its member store: the record counts against its
    // allowance (the title twice: it names the room's folder too).
    TextAdmission admitted = TextAdmission::ofRecord(
        c, kNewRecordBytes + 2 * storedTextBytes(title.value_or(QString())) +
               storedTextBytes(deviceName) + storedTextBytes(dirLang) +
               storedTextBytes(r.parent.value_or(QString())));
    if (admitted.refusal()) co_return *admitted.refusal();
    auto creating = c.service.createThreadReturningId(deviceName, c.vid.value_or(0), dirLang,
                                                      r.parent, r.room, title);
    const QString id = co_await std::move(creating);
    admitted.kept(recordFileBytes(c.service, id));
    co_return Answer::json(room_api::NewThreadReply{id}.toJson());
}

// A thread record another account sent, without what would name a place on this device:
// its folder (and the marks that go with one), its share's name and the local paths among
// its attachments (references to shares stay: they name no path here).
Json withoutLocalPaths(Json record) {
    for (const char* key :
         {"folder", "folderPinned", "folderPending", "folderRenamePending", "shareName"})
        record.erase(key);
    if (auto messages = record.find("messages"); messages != record.end() && messages->is_array())
        for (Json& m : *messages) {
            if (!m.is_object()) continue;
            auto list = m.find("attachments");
            if (list == m.end() || !list->is_array()) continue;
            Json kept = Json::array();
            for (const Json& a : *list)
                if (a.is_string() && ShareRef::isRef(QString::fromStdString(a.get<std::string>())))
                    kept.push_back(a);
            *list = std::move(kept);
        }
    return record;
}

Answer badRequest(const QString& error) {
    return Answer::json(Json{{"error", error.toStdString()}}, 400);
}

// The id a thread record carries ("" when none).
QString recordId(const Json& record) {
    const auto it = record.find("id");
    return it != record.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                 : QString();
}

// Whether a thread id that a member's store was sent names a room kept elsewhere on this
// device: in this device's own store (its own rooms, and its copies of rooms bound to
// itself), or in another member's store. Such a record is not taken: the member's copy
// would stand in for that room.
QCoro::Task<bool> keptElsewhere(RouteContext& c, QString id) {
    if (!c.main || c.main == &c.service) co_return false;
    if (id.isEmpty()) co_return false;
    co_await c.main->ensureLoaded();
    if (c.main->findThread(id)) co_return true;
    co_return co_await c.main->guestStores().heldBesides(id, &c.service);
}

QCoro::Task<Answer> routeRestore(RouteContext& c, room_api::RestoreThread r) {
    QString error;
    std::optional<Json> body = std::move(r.record);
    if (co_await keptElsewhere(c, recordId(*body))) {
        logRefusal(c, QStringLiteral("a restore of a room that lives in the host store"),
                   QStringLiteral("room ") + recordId(*body));
        co_return Answer::json(Json{{"error", "room lives in the host store"}}, 409);
    }
    QString from;
    if (auto it = body->find("restoredFrom"); it != body->end() && it->is_string())
        from = QString::fromStdString(it->get<std::string>());
    body->erase("restoredFrom");
    TextAdmission admitted;
    if (!c.service.aiCallerIsMirror(c.vid)) {
        *body = withoutLocalPaths(std::move(*body));
        // Another account's record counts against its allowance, as stored.
        admitted = TextAdmission::ofRecord(c, storedRecordBytes(*body));
        if (admitted.refusal()) co_return *admitted.refusal();
    }
    QString result;
    try {
        result = co_await c.service.restoreThread(*body, from);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    if (!error.isEmpty()) co_return badRequest(error);
    // A copy no newer than the thread here ("kept") stored nothing.
    if (result != u"kept") admitted.kept(recordFileBytes(c.service, recordId(*body)));
    co_return Answer::json(Json{{"result", result.toStdString()}});
}

QCoro::Task<Answer> routeImport(RouteContext& c, room_api::ImportThread r) {
    QString error;
    std::optional<Json> body = std::move(r.record);
    if (co_await keptElsewhere(c, recordId(*body)))
        co_return Answer::json(Json{{"imported", false}});
    TextAdmission admitted;
    if (!c.service.aiCallerIsMirror(c.vid)) {
        *body = withoutLocalPaths(std::move(*body));
        admitted = TextAdmission::ofRecord(c, storedRecordBytes(*body));
        if (admitted.refusal()) co_return *admitted.refusal();
    }
    bool imported = false;
    try {
        imported = co_await c.service.importThread(*body);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    if (!error.isEmpty()) co_return badRequest(error);
    if (imported) admitted.kept(recordFileBytes(c.service, recordId(*body)));
    co_return Answer::json(Json{{"imported", imported}});
}

QCoro::Task<Answer> routeMessage(RouteContext& c, room_api::PostMessage r) {
    std::optional<QString> sender;
    if (c.store == StoreChoice::ownThroughGuest) {
        sender = c.service.appCore() ? c.service.appCore()->email() : QString();
    } else if (c.store == StoreChoice::memberFolder) {
        sender = c.service.guestIdentityForVid(c.vid).email;
        if (!sender || sender->isEmpty())
            co_return Answer::text(403, QStringLiteral("sender not identified for this host"));
    } else if (c.store == StoreChoice::main && c.service.aiCallerIsMirror(c.vid)) {
        sender = r.sender;
    } else {
        sender = c.service.guestSenderEmail(c.vid, c.id);
        if (!sender)
            co_return Answer::text(403, QStringLiteral("sender not identified for this room"));
    }
    // A post makes a thread it names; never, in a member's store, one under the id of a
    // room kept elsewhere: to that member it is a room that is not there.
    bool elsewhere = false;
    if (!c.service.findThread(c.id)) elsewhere = co_await keptElsewhere(c, c.id);
    if (elsewhere) {
        logRefusal(c, QStringLiteral("a post to a thread kept in another store, not made here"),
                   QStringLiteral("thread ") + c.id);
        co_return Answer::notFound();
    }
    // Another account's message counts against its allowance; over it nothing is stored.
    TextAdmission admitted = TextAdmission::of(c, r.keptBytes());
    if (admitted.refusal()) co_return *admitted.refusal();
    const qsizetype before = messagesIn(c.service, c.id);
    // What the turn the post asked for keeps (its answer) counts with the post.
    auto answered = std::make_shared<qint64>(0);
    auto runTurnInThreadTask = c.service.runTurnInThread(
        c.id, r.text, r.attachments, r.clientMsgId, r.originVid, sender,
        !c.service.aiCallerIsMirror(c.vid), [answered](qint64 bytes) { *answered += bytes; });
    co_await std::move(runTurnInThreadTask);
    // A repeat of a post keeps nothing more; whatever else the post left in the thread
    // (its message, or notes on it: attachments not on this host, a room not kept here)
    // it was admitted for.
    if (messagesIn(c.service, c.id) > before) admitted.kept(r.keptBytes() + *answered);
    co_return bytesOr404(c.service.threadWire(c.id));
}

QCoro::Task<Answer> routeRename(RouteContext& c, room_api::RenameThread r) {
    // Another account's title is kept as long as a name (every room listing sends it).
    const QString title =
        c.service.aiCallerIsMirror(c.vid) ? cleanName(r.title) : cappedName(r.title);
    auto renaming = c.service.renameThread(c.id, title);
    co_await std::move(renaming);
    co_return Answer::json(Json{{"ok", true}});
}

QCoro::Task<Answer> routeDelete(RouteContext& c, room_api::DeleteThread) {
    co_await c.service.deleteThread(c.id);
    // A room of a member's store that this device's own user joined: once its owner
    // deleted it, this device's copy bound to it goes too (when no room is left behind
    // the binding).
    if (c.main && c.main != &c.service && c.service.isGuestStore() &&
        c.main->isSelfBoundGuestRoom(c.id) && c.main->findThread(c.id)) {
        auto gone = c.main->selfBoundRoomGone(c.id);
        if (co_await std::move(gone)) {
            auto deleting = c.main->deleteThread(c.id);
            co_await std::move(deleting);
            c.main->log(QStringLiteral("R10 ⑥-b room ") + c.id +
                        QStringLiteral(" deleted by its owner — self-bound binding dropped"));
        }
    }
    co_return Answer::json(Json{{"ok", true}});
}

// The paths a caller of another account may reach for a room that is open to it.
const QSet<QString>& guestRoutes() {
    using namespace room_api;
    static const QSet<QString> set{GetThread::kPath,  WatchThread::kPath, PostMessage::kPath,
                                   ReadReport::kPath, RegenTurn::kPath,   RenameThread::kPath,
                                   StopTurn::kPath,   RoomMeta::kPath,    BotChange::kPath,
                                   AiResponse::kPath, BotReply::kPath,    Upload::kPath,
                                   UploadGate::kPath, FetchFile::kPath};
    return set;
}

QString looseText(const QString& text) {
    return text.trimmed().toLower();
}

// Where a request is answered (steps 5 to 8 of the pipeline), or the refusal.
struct StorePick {
    std::shared_ptr<ChatService> held;  // keeps a guest store while the request runs
    ChatService* store = nullptr;
    StoreChoice choice = StoreChoice::main;
    std::optional<Answer> refusal;
};

QCoro::Task<StorePick> pickStore(ChatService& svc, const RoomRequest& req,
                                 std::optional<qint64> vid, bool mirror, bool engineRoute,
                                 const std::optional<QString>& id) {
    StorePick pick;
    pick.store = &svc;
    const QString& path = req.path;
    std::optional<qint64> account;
    if (!mirror && svc.aiEngineBorrowAllowed(vid)) account = svc.guestAccountForVid(vid);
    const QString identity = svc.guestIdentityForVid(vid).email.value_or(QString());

    bool roomAccess = false;
    bool mainHolds = false;
    // A room bound to this device itself lives in one of its guest stores: its own
    // devices among the room's members are answered there.
    const bool selfBound = id && svc.isSelfBoundGuestRoom(*id);
    if (id && (!selfBound || mirror)) {
        co_await svc.ensureLoaded();
        mainHolds = !selfBound && svc.findThread(*id) != nullptr;
        if (mainHolds) {
            roomAccess = !mirror && svc.guestRoomAccessAllowed(vid, *id);
        } else if (isValidThreadId(*id)) {
            // A room this device keeps in another account's store (a public host); one
            // bound to this device itself is looked for only in the store of the account
            // its binding names, so no other member's copy under its id answers for it.
            std::optional<qint64> of;
            if (selfBound) of = svc.selfBoundRoomAccount(*id);
            auto finding = svc.guestStoreHoldingRoom(*id, of);
            const std::shared_ptr<ChatService> holder = co_await std::move(finding);
            if (holder) {
                const ThreadPtr room = holder->findThread(*id);
                if (mirror) {
                    QString email;
                    if (svc.appCore()) email = svc.appCore()->email();
                    const QString own = looseText(email);
                    QStringList members;
                    if (room) members = room->members;
                    bool member = false;
                    for (const QString& m : std::as_const(members))
                        member = member || (!own.isEmpty() && looseText(m) == own);
                    if (member) {
                        pick.held = holder;
                        pick.choice = StoreChoice::ownThroughGuest;
                    }
                } else if (holder->guestRoomAccessAllowed(vid, *id)) {
                    roomAccess = true;
                    if (!identity.isEmpty() &&
                        looseText(identity) == looseText(holder->guestOwnerEmail())) {
                        pick.held = holder;
                        pick.choice = StoreChoice::guestOwns;
                    }
                }
            }
        }
    }

    // The member folder's store, for an account's requests about no room of this
    // device's own. A room of the main store it was removed from stays with the guard
    // below; one it never belonged to is, to it, a room that is not there: its requests
    // go where those for an unknown id go.
    const bool heldForCaller = mainHolds && (roomAccess || svc.guestRoomRemoved(vid, *id));
    if (account && !roomAccess && pick.choice != StoreChoice::guestOwns && !heldForCaller &&
        path != QLatin1String(room_api::Join::kPath) && !engineRoute) {
        const auto folder = co_await svc.ensureMemberFolder(*account, identity);
        std::shared_ptr<ChatService> store;
        if (folder)
            store = co_await svc.guestStore(*account, svc.publicHostAllowExec(), identity, *folder);
        if (!store) {
            pick.refusal = Answer::text(
                503, QStringLiteral("public host folder unavailable for this account"));
            co_return pick;
        }
        pick.held = store;
        pick.choice = StoreChoice::memberFolder;
    }
    if (pick.held) pick.store = pick.held.get();
    co_return pick;
}

QCoro::Task<Answer> pipeline(ChatService& svc, const RoomRequest& req) {
    const CallerIdentity who = callerIdentity(req.peer, req.local, req.ingress);
    const std::optional<qint64> vid = who.vid;
    if (const std::optional<QString> refused = callerRefusal(svc, who, req.loopbackIsThisDevice))
        co_return Answer::text(403, *refused);
    // A device of another account joins right after it redeemed its invitation, which
    // made its first grant here: the list this device holds may be older than that.
    bool allowed = svc.aiRequestAllowed(vid);
    if (!allowed && vid && req.method == room_api::Join::kMethod &&
        req.path == QLatin1String(room_api::Join::kPath) && (co_await svc.refreshDevicesForJoin()))
        allowed = svc.aiRequestAllowed(vid);
    if (!allowed) co_return Answer::text(403, QString::fromLatin1(kNotAuthorized));

    const QString& path = req.path;
    const bool engineRoute = path == QLatin1String(room_api::Compute::kPath) ||
                             path.startsWith(QStringLiteral("/v1/messages"));
    if (engineRoute && !svc.aiEngineBorrowAllowed(vid))
        co_return Answer::text(
            403, QStringLiteral("room access does not include the AI engine on this host"));
    const bool mirror = svc.aiCallerIsMirror(vid);

    if (req.method == room_api::MemberDir::kMethod &&
        path == QLatin1String(room_api::MemberDir::kPath)) {
        const std::optional<qint64> account =
            !mirror && svc.aiEngineBorrowAllowed(vid) ? svc.guestAccountForVid(vid) : std::nullopt;
        if (!account)
            co_return Answer::text(403, QStringLiteral("member folder is for shared-host members"));
        auto sharing =
            svc.memberDirShare(*account, svc.guestIdentityForVid(vid).email.value_or(QString()));
        const auto share = co_await std::move(sharing);
        if (!share)
            co_return Answer::text(
                503, QStringLiteral("public host folder unavailable for this account"));
        co_return Answer::json(*share);
    }

    const std::optional<QString> id = req.queryItem(QStringLiteral("id"));
    StorePick pick = co_await pickStore(svc, req, vid, mirror, engineRoute, id);
    if (pick.refusal) co_return *pick.refusal;
    ChatService& store = *pick.store;

    const bool guarded = !mirror && pick.choice != StoreChoice::memberFolder &&
                         pick.choice != StoreChoice::ownThroughGuest;
    if (guarded && !engineRoute) {
        co_await store.ensureLoaded();
        const bool open =
            path == QLatin1String(room_api::Join::kPath) ||
            (guestRoutes().contains(path) && id && store.guestRoomAccessAllowed(vid, *id));
        if (!open) {
            if (id && store.guestRoomRemoved(vid, *id))
                co_return Answer::text(403, QStringLiteral("removed-from-room"));
            co_return Answer::text(
                403, QStringLiteral("cross-account borrow is limited to the AI engine (/compute)"));
        }
    }

    // The AI proxy, whatever the method.
    if (path.startsWith(QStringLiteral("/v1/messages"))) co_return co_await proxyAnthropic(req);

    co_await store.ensureLoaded();

    // A room this device only follows as a guest is answered by its real host. The
    // host takes a relayed request as this device's own, so only this account's devices
    // have theirs passed on; another account speaks to the room's host itself.
    if (id) {
        auto relay = relayGuestRoomRequest(store, req, *id, mirror);
        auto relayed = co_await std::move(relay);
        if (relayed) co_return *relayed;
    }

    const Route* route = nullptr;
    for (const auto& r : roomRoutes()) {
        if (r.method == req.method && r.path == path) {
            route = &r;
            break;
        }
    }
    if (!route) co_return Answer::notFound();
    RouteContext ctx{store, req, vid, {}, {}, pick.choice, &svc};
    if (route->needsId) {
        // Ids name files on this host: one that could not is no thread of it.
        if (!id || !isValidThreadId(*id)) co_return Answer::notFound();
        ctx.id = *id;
    }
    if (route->body == RouteBody::whole && req.readBody) {
        const BodyRead body = co_await req.readBody();
        if (body.tooLarge) co_return Answer::text(413, QStringLiteral("request body too large"));
        if (body.gone) co_return Answer::notFound();
        ctx.body = body.bytes;
    }
    co_return co_await route->run(ctx);
}

}  // namespace

// The table of the room host API, in the order the routes are tried: each route is
// named by the struct of its request (room_api), which says its method, its path,
// whether it needs the "id" query and whether the table reads its body. Routes of other
// parts of the system take their place here as they arrive, in this order:
//   GET /threads, POST /read, GET /roommeta, POST /bot, GET /thread, GET /watch,
//   POST /new, POST /restore, POST /import, POST /upload/gate, POST /upload, GET /file,
//   POST /message, POST /roombind, POST /regen, POST /rename, POST /thread/model,
//   POST /delete, POST /room/invite, POST /room/invite/register, GET /room/invites,
//   POST /room/invite/revoke, POST /room/member/remove, POST /join, POST /approve,
//   GET /audit, POST /airesponse, POST /botreply, POST /stop, then the streamed
//   POST /compute and POST /dispatch.
const QList<Route>& roomRoutes() {
    using namespace room_api;
    static const QList<Route> table{
        routeOf<ListThreads, routeThreads>(),
        routeOf<ReadReport, routeRead>(),
        routeOf<RoomMeta, routeRoomMeta>(),
        routeOf<BotChange, routeBot>(),
        routeOf<GetThread, routeThread>(),
        routeOf<WatchThread, routeWatch>(),
        routeOf<NewThread, routeNew>(),
        routeOf<RestoreThread, routeRestore>(),
        routeOf<ImportThread, routeImport>(),
        // The room ("id") is optional here; the routes stream their bodies themselves.
        selfReadingRouteOf<UploadGate>(routeUploadGate),
        selfReadingRouteOf<Upload>(routeUpload),
        selfReadingRouteOf<FetchFile>(routeFile),
        routeOf<PostMessage, routeMessage>(),
        selfReadingRouteOf<RoomBind>(routeRoomBind),
        routeOf<RegenTurn, routeRegen>(),
        routeOf<RenameThread, routeRename>(),
        // Reads its body itself, after the caller check.
        selfReadingRouteOf<SetThreadModel>(routeThreadModel),
        routeOf<DeleteThread, routeDelete>(),
        routeOf<CreateInvite, routeRoomInvite>(),
        routeOf<RegisterInvite, routeRoomInviteRegister>(),
        routeOf<ListInvites, routeRoomInvites>(),
        routeOf<RevokeInvite, routeRoomInviteRevoke>(),
        // Refuses a caller over its limit before it reads the body.
        selfReadingRouteOf<Join>(routeJoin),
        selfReadingRouteOf<Approve>(routeApprove),
        selfReadingRouteOf<RemoveMember>(routeMemberRemove),
        selfReadingRouteOf<Audit>(routeAudit),
        routeOf<AiResponse, routeAiResponse>(),
        routeOf<BotReply, routeBotReply>(),
        routeOf<StopTurn, routeStop>(),
        selfReadingRouteOf<Compute>(routeCompute),
        // Reads its body itself, with room for a whole room's prompt.
        selfReadingRouteOf<Dispatch>(routeDispatch),
    };
    return table;
}

std::optional<QString> callerRefusal(ChatService& service, const CallerIdentity& who,
                                     const std::function<bool()>& isThisDevice) {
    if (who.vid) return std::nullopt;
    if (who.local) {
        if (isThisDevice && isThisDevice()) return std::nullopt;
        return QString::fromLatin1(kNotAuthorized);
    }
    if (service.publicHost()) return QStringLiteral("public host requires an identified caller");
    return QString::fromLatin1(kNotAuthorized);
}

QCoro::Task<Answer> serveRoomRequest(ChatService& service, RoomRequest request) {
    try {
        co_return co_await pipeline(service, request);
    } catch (const room_api::RequestError& e) {
        // A request that does not fit its struct: an id that names no thread is none of
        // this host's, a body it cannot read is the caller's fault.
        if (e.status() == 404) co_return Answer::notFound();
        co_return badRequest(QString::fromUtf8(e.what()));
    } catch (const json::FieldError& e) {
        // A member of the request's record with the wrong type.
        co_return badRequest(QString::fromUtf8(e.what()));
    } catch (const std::exception& e) {
        co_return Answer::text(500, QString::fromUtf8(e.what()));
    }
}

}  // namespace vq::app
