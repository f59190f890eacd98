// The room host's routes of the AI turn and the streamed "/compute".
#include "room_host/ai_routes.h"

#include <algorithm>
#include <stdexcept>

#include <QDir>
#include <QFileInfo>

#include "ai/turn/room_host_ai.h"
#include "chat/chat_service.h"
#include "chat/turn_rooms.h"
#include "room_host/coop_routes.h"
#include "room_host/guest_allowance.h"
#include "room_host/room_routes.h"
#include "util/json_fields.h"
#include "util/u8.h"

namespace vq::app {

namespace jf = json;

namespace {

// Run keys of "/compute" and "/dispatch" only need to differ among the requests in flight.
qint64 nextComputeNumber() {
    static qint64 n = 0;
    return ++n;
}

}  // namespace

namespace detail {

// Watches a streamed answer's connection: when it ends before the run's end was
// marked, the run under the key is stopped (and the host's log says so, for another
// account's requests once a minute).
struct StopWhenClosed {
    StopWhenClosed(const RouteContext& c, RoomHostAi& ai, ResponseStream& stream, QString key)
        : key(std::move(key)) {
        conn =
            QObject::connect(&stream, &ResponseStream::closed, &stream, [&c, &ai, k = this->key] {
                logForCaller(c, QStringLiteral("a run stopped as its caller left"),
                             u8("§6bm.3 요청 소켓이 닫혀 실행을 중단한다: ") + k);
                ai.stopThread(k);
            });
    }
    // The run ended: a close from now on is the normal end.
    void finished() { QObject::disconnect(conn); }
    ~StopWhenClosed() { finished(); }
    QString key;
    QMetaObject::Connection conn;
};

}  // namespace detail

namespace {

// The progress callback of a streamed run: one line per report, each with the whole
// answer so far; a write the peer no longer takes stops the run instead of failing it.
AiProgressFn pushLines(std::shared_ptr<ResponseStream> stream, RoomHostAi* ai, QString runKey) {
    return [stream, ai, runKey](const QString& reply, const QList<AiAction>& actions) {
        room_api::StreamLine line;
        line.reply = reply;
        line.actions = actions;
        if (!stream->write(line.toLine())) ai->stopThread(runKey);
    };
}

// The last line of a streamed run: its answer (and, for a dispatch, the folder it ran in).
room_api::StreamLine finalLine(const AiResult& result, std::optional<QString> cwd) {
    room_api::StreamLine last;
    last.reply = result.text;
    last.actions = result.actions;
    last.cwd = std::move(cwd);
    last.done = true;
    return last;
}

// The last line of a run that failed.
room_api::StreamLine failureLine(const std::exception& e) {
    room_api::StreamLine last;
    if (dynamic_cast<const RemoteColdRequired*>(&e))
        last.error = QString::fromLatin1(room_api::kColdRequired);
    else if (const auto* ai = dynamic_cast<const AiError*>(&e))
        last.error = ai->message();
    else
        last.error = QString::fromUtf8(e.what());
    last.done = true;
    return last;
}

}  // namespace

// The routes of a turn act on the thread of the store that answers: the same id in
// another store (a room of the owner's, asked about through a member's store) is, to
// them, a thread that is not there.
QCoro::Task<Answer> routeStop(RouteContext& c, room_api::StopTurn) {
    RoomHostAi* ai = roomHostAiOf(c.service.aiPort());
    if (!ai) co_return Answer::notFound();
    const int stopped = ai->stopThreadIn(c.service.aiRooms(), c.id);
    logForCaller(c, QStringLiteral("/stop"),
                 QStringLiteral("§6bm.3 /stop(") + c.id + u8(") — 끊은 실행 ") +
                     QString::number(stopped) + u8("개"));
    co_return Answer::json(Json{{"ok", true}, {"stopped", stopped}});
}

QCoro::Task<Answer> routeThreadModel(RouteContext& c) {
    // Model control is the owner's: refused before a byte of the body is read.
    if (!c.service.aiCallerIsMirror(c.vid))
        co_return Answer::text(403, QStringLiteral("model control is owner-only"));
    RoomHostAi* ai = roomHostAiOf(c.service.aiPort());
    if (!ai) co_return Answer::notFound();
    BodyRead read;
    if (c.request.readBody) read = co_await c.request.readBody();
    if (read.tooLarge) co_return Answer::text(413, QStringLiteral("request body too large"));
    if (read.gone) co_return Answer::notFound();
    const auto r = room_api::SetThreadModel::fromRequest(c.received(read.bytes));
    const QString& op = r.op;
    const QString model = r.model.value_or(QString());
    const std::optional<QString>& why = r.why;
    // Each change is made as a task before it is awaited, its reason a named local.
    if (op == u"set") {
        auto setting = ai->setThreadModel(c.service.aiRooms(), c.id, model);
        co_await std::move(setting);
    } else if (op == u"up") {
        const QString reason = why.value_or(QStringLiteral("arrow"));
        auto raising = ai->raiseThreadModel(c.service.aiRooms(), c.id, reason);
        co_await std::move(raising);
    } else if (op == u"down") {
        const QString reason = why.value_or(QStringLiteral("arrow"));
        auto lowering = ai->lowerThreadModel(c.service.aiRooms(), c.id, reason);
        co_await std::move(lowering);
    } else if (op == u"switch") {
        const QString reason = why.value_or(QStringLiteral("switch"));
        auto switching = ai->switchModelNow(c.service.aiRooms(), c.id, model, reason);
        co_await std::move(switching);
    } else if (op == u"task") {
        const QString reason = why.value_or(QString());
        auto reclassing = ai->reclassAsTask(c.service.aiRooms(), c.id, reason);
        co_await std::move(reclassing);
    } else {
        co_return Answer::text(400, QStringLiteral("unknown op"));
    }
    co_return Answer::json(Json{{"ok", true}});
}

QCoro::Task<Answer> routeRegen(RouteContext& c, room_api::RegenTurn) {
    RoomHostAi* ai = roomHostAiOf(c.service.aiPort());
    if (!ai) co_return Answer::notFound();
    // Another account's new answer counts against its allowance as its posts' answers
    // do; once that is used it asks for none.
    TextAdmission admitted = TextAdmission::of(c, 0);
    if (admitted.refusal()) co_return *admitted.refusal();
    auto answered = std::make_shared<qint64>(0);
    auto regenerating =
        ai->regenerateHeld(c.service.aiRooms(), c.id, !c.service.aiCallerIsMirror(c.vid),
                           [answered](qint64 bytes) { *answered += bytes; });
    co_await std::move(regenerating);
    if (*answered > 0) admitted.kept(*answered);
    const auto j = c.service.threadJson(c.id);
    co_return j ? Answer::json(*j) : Answer::notFound();
}

// The engine whose call waits runs on this device as the same user and could answer its
// own request over loopback (the ids are in the thread): approvals come from the user's
// own devices over the overlay, or from this device's screens directly. Whatever store
// answers the request, no other account's device decides for this user; an approval
// is found only among the threads of that store (and of the room the query names).
inline constexpr const char* kApprovalNotThere = "the approval does not wait in that room";

QCoro::Task<Answer> routeApprove(RouteContext& c) {
    if (!c.vid || !c.service.aiCallerIsMirror(c.vid))
        co_return Answer::text(403, QStringLiteral("approval requires an own device"));
    RoomHostAi* ai = roomHostAiOf(c.service.aiPort());
    if (!ai) co_return Answer::notFound();
    const auto r = room_api::Approve::fromRequest(c.received());
    // The room is named by the query or by the body; named twice, both must agree.
    std::optional<QString> room = r.room;
    if (r.bodyRoom) {
        if (room && *room != *r.bodyRoom) {
            c.service.log(QStringLiteral("rule gate: approval ") + r.approval +
                          QStringLiteral(" answered for rooms ") + *room + QStringLiteral(" and ") +
                          *r.bodyRoom + QStringLiteral(" at once — refused, still waiting"));
            co_return Answer::json(Json{{"error", kApprovalNotThere}}, 409);
        }
        room = r.bodyRoom;
    }
    if (ai->resolveApprovalIn(c.service.aiRooms(), room, r.approval, r.ok) ==
        ApprovalAnswer::notThere)
        co_return Answer::json(Json{{"error", kApprovalNotThere}}, 409);
    co_return Answer::json(Json{{"ok", true}});
}

QCoro::Task<Answer> routeAudit(RouteContext& c) {
    // What the host's engines were stopped from doing is the account's own record.
    if (!c.service.aiCallerIsMirror(c.vid))
        co_return Answer::text(403, QStringLiteral("rule audit is for the account's own devices"));
    RoomHostAi* ai = roomHostAiOf(c.service.aiPort());
    room_api::AuditReply reply;
    if (ai) reply.events = ai->ruleAuditJson(room_api::Audit::fromRequest(c.received()).count);
    co_return Answer::json(reply.toJson());
}

QCoro::Task<Answer> routeCompute(RouteContext& c) {
    RoomHostAi* ai = roomHostAiOf(c.service.aiPort());
    const std::shared_ptr<ResponseStream> stream = c.request.stream;
    if (!ai || !stream) co_return Answer::notFound();
    const auto r = room_api::Compute::fromRequest(c.received());
    const QString& prompt = r.prompt;
    const QString key = r.key.value_or(QString());
    const bool warm = r.warm;
    // Another account's text runs without tools, in a folder of its own: asked by that
    // account's device, or brought by one of this account's own (its person's AI
    // answering another account's query, a turn it runs for another account).
    const bool ownDevice = c.service.aiCallerIsMirror(c.vid);
    const bool fromOtherAccount = !ownDevice || r.otherAccount;
    if (ownDevice && r.otherAccount)
        c.service.log(QStringLiteral("compute: ") +
                      (c.vid ? QString::number(*c.vid) : QStringLiteral("this device")) +
                      QStringLiteral(" sends another account's text — no tools, own folder"));

    stream->begin(200, {{"Content-Type", "application/x-ndjson"}});
    const QString runKey = QStringLiteral("compute-") + QString::number(nextComputeNumber());
    detail::StopWhenClosed watch(c, *ai, *stream, runKey);
    const AiProgressFn push = pushLines(stream, ai, runKey);
    room_api::StreamLine last;
    try {
        AiResult result;
        if (key.isEmpty()) {
            result = co_await ai->computeChat(prompt, runKey, push, fromOtherAccount);
        } else {
            const QString label = QStringLiteral("guest:") +
                                  (c.vid ? QString::number(*c.vid) : QStringLiteral("?")) + u':' +
                                  key;
            result = co_await ai->runGuestCompute(prompt, c.service.guestAccountForVid(c.vid),
                                                  runKey, label, push, warm, fromOtherAccount);
        }
        last = finalLine(result, std::nullopt);
    } catch (const std::exception& e) {
        last = failureLine(e);
    }
    stream->write(last.toLine());
    watch.finished();
    stream->end();
    co_return Answer::alreadySent();
}

// A room's turn run on this device for the room's host: the room's folder here is the
// working folder, and the final line says which folder that was.
QCoro::Task<Answer> routeDispatch(RouteContext& c) {
    RoomHostAi* ai = roomHostAiOf(c.service.aiPort());
    const std::shared_ptr<ResponseStream> stream = c.request.stream;
    if (!ai || !stream) co_return Answer::notFound();
    BodyRead read;
    if (c.request.readBodyUpTo) read = co_await c.request.readBodyUpTo(kDispatchBodyCap);
    if (read.tooLarge) co_return Answer::text(413, QStringLiteral("request body too large"));
    if (read.gone) co_return Answer::notFound();
    const auto r = room_api::Dispatch::fromRequest(c.received(read.bytes));
    const QString& prompt = r.prompt;
    const QString& thread = r.thread;
    const std::optional<qint64>& roomHost = r.roomHost;
    const std::optional<QList<qint64>>& roomBots = r.roomBots;
    // A dispatch runs this device's bot for a room held elsewhere, on behalf of this
    // device's own rooms: a member's store holds no such room (what it holds lives here),
    // and what its records say of bots is the member's word.
    if (c.service.isGuestStore() ||
        !c.service.dispatchAllowedForRoom(thread, c.vid, roomBots, roomHost))
        co_return Answer::text(403, u8("이 기기는 그 방(") +
                                        (thread.isEmpty() ? QStringLiteral("?") : thread) +
                                        u8(")의 참여기기가 아닙니다"));
    // The room's folder on this device, found from the room's own record (a caller's
    // idea of it never picks a folder here); a guest room held elsewhere works in its
    // bot folder. Without either the run gets an empty folder of its own and the final
    // line names none.
    QString cwd;
    const ThreadPtr room = c.service.findThread(thread);
    if (room)
        cwd =
            c.service.localRoomFolder(room->folder.value_or(QString()), thread).value_or(QString());
    if (cwd.isEmpty() && !thread.isEmpty() && c.service.isGuestRoom(thread)) {
        const QString botFolder = c.service.defaultGuestBotFolder(thread);
        if (QDir().mkpath(botFolder)) cwd = botFolder;
    }

    stream->begin(200, {{"Content-Type", "application/x-ndjson"}});
    const QString runKey = QStringLiteral("dispatch-") +
                           (thread.isEmpty() ? QString::number(nextComputeNumber()) : thread);
    detail::StopWhenClosed watch(c, *ai, *stream, runKey);
    const AiProgressFn push = pushLines(stream, ai, runKey);
    room_api::StreamLine last;
    try {
        const AiResult result = co_await ai->runDispatch(prompt, runKey, cwd, push);
        last = finalLine(result, cwd);
    } catch (const std::exception& e) {
        last = failureLine(e);
    }
    stream->write(last.toLine());
    watch.finished();
    stream->end();
    co_return Answer::alreadySent();
}

}  // namespace vq::app
