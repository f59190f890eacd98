#include "room_host/upload_routes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "chat/chat_service.h"
#include "chat/files/attachment_texts.h"
#include "chat/files/attachments.h"
#include "chat/files/share_pins.h"
#include "chat/folders/room_paths.h"
#include "room_host/attach_gate.h"
#include "room_host/guest_allowance.h"
#include "room_host/room_routes.h"

namespace vq::app {

using rooms::attachmentBaseName;
using rooms::freeAttachmentPath;

namespace {

const char* const kRefused = "방장이 업로드를 거절하였습니다.";

Answer refusal(int status) {
    return Answer::json(Json{{"error", kRefused}}, status);
}

QString nameOr(const QString& name) {
    return name.isEmpty() ? QStringLiteral("attachment") : name;
}

QString deviceNameForVid(const ChatService& service, std::optional<qint64> vid) {
    if (!vid) return QStringLiteral("this device");
    if (ChatAppCore* core = service.appCore())
        for (const auto& d : core->devices())
            if (d.virtualId == *vid && !d.deviceName.trimmed().isEmpty())
                return d.deviceName.trimmed();
    return QStringLiteral("device-") + QString::number(*vid);
}

// Where the gate's lines for this request go: the store that answers it (the gate is the
// server's, shared by every store it serves). Another account may ask again and again:
// its lines go to this device's own log once a minute per kind, which a gate line names
// before the first value it quotes.
AttachGate::Log gateLogOf(RouteContext& c) {
    if (c.service.aiCallerIsMirror(c.vid))
        return [s = QPointer<ChatService>(&c.service)](const QString& line) {
            if (s) s->log(line);
        };
    return [s = QPointer<ChatService>(c.main ? c.main : &c.service),
            vid = c.vid](const QString& line) {
        static const QRegularExpression value(QStringLiteral("[\"(]"));
        const qsizetype at = line.indexOf(value);
        if (s) logForCaller(*s, vid, at < 0 ? line : line.left(at).trimmed(), line);
    };
}

// Opens a new file at `target`, or at the next free name when another file took it
// meanwhile; never follows a link and never opens what is there. Inside the room's share
// folder (`share`, for another account's upload) it is created beneath the folder this
// run holds, no link on the way.
int openNewFile(const ChatService& service, const QString& share, QString* target) {
    const QFileInfo fi(*target);
    const QString dir = fi.path();
    const QString base = fi.fileName();
    QString path = *target;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int fd = -1;
        if (share.isEmpty()) {
            fd = ::open(QFile::encodeName(path).constData(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        } else {
            BeneathOpen opened =
                openInRoomShare(service, share, path, O_WRONLY | O_CREAT | O_EXCL, 0644);
            fd = opened.fd.release();
            if (fd < 0) errno = opened.error;
        }
        if (fd >= 0) {
            *target = path;
            return fd;
        }
        if (errno != EEXIST) return -1;
        path = freeAttachmentPath(dir, base, [](const QString& p) {
            return QFileInfo::exists(p) || QFileInfo(p).isSymLink();
        });
    }
    errno = EEXIST;
    return -1;
}

// The room's share folder when `target` lies in it (another account's files go there).
QString shareHolding(const ChatService& service, const std::optional<QString>& roomId,
                     const QString& target) {
    const ThreadPtr room = roomId ? service.findThread(*roomId) : nullptr;
    const QString folder =
        room && room->isRoom ? room->folder.value_or(QString()).trimmed() : QString();
    if (folder.isEmpty()) return {};
    const QString share = rooms::roomShareDirPath(folder);
    return QDir::cleanPath(target).startsWith(QDir::cleanPath(share) + u'/') ? share : QString();
}

// Whether the room's share folder is one this run no longer holds at its path.
bool shareSwapped(const ChatService& service, const std::optional<QString>& roomId) {
    const ThreadPtr room = roomId ? service.findThread(*roomId) : nullptr;
    const QString folder =
        room && room->isRoom ? room->folder.value_or(QString()).trimmed() : QString();
    return !folder.isEmpty() &&
           roomSharePin(service, rooms::roomShareDirPath(folder)) == PinState::replaced;
}

const char* const kSwapped = "room share folder replaced";

}  // namespace

QCoro::Task<Answer> routeUploadGate(RouteContext& c) {
    // A room id that names no file is none of this host's (404, body left unread).
    const auto r = room_api::UploadGate::fromRequest(c.received());
    const std::optional<QString>& id = r.id;
    if (c.request.drainBody) c.request.drainBody();
    const qint64 size = r.size;
    const QString name = nameOr(r.name);
    const QString target = co_await incomingAttachmentTarget(c.service, name, id);
    if (c.service.aiCallerIsMirror(c.vid))
        co_return Answer::json(room_api::UploadGateReply{}.toJson());
    AttachGate* checker = c.request.gate;
    if (!checker) co_return refusal(403);
    AttachGate& gate = *checker;
    const AttachGate::Log log = gateLogOf(c);
    const qint64 key = allowanceKeyOf(c.service, c.vid);
    const QList<AttachGateReason> reasons = co_await gate.evaluate(key, size, target, log);
    if (reasons.isEmpty()) co_return Answer::json(room_api::UploadGateReply{}.toJson());
    AttachApprovalRequest request;
    request.senderVid = c.vid.value_or(0);
    request.quotaKey = key;
    request.id = gate.newRequestId(request.senderVid);
    request.senderLabel = deviceNameForVid(c.service, c.vid);
    const ThreadPtr room = id ? c.service.findThread(*id) : nullptr;
    if (room) request.roomTitle = room->title;
    request.fileName = attachmentBaseName(name);
    request.size = size;
    request.reasons = reasons;
    // A sender that leaves takes its question off the host user's screen.
    QMetaObject::Connection left;
    if (c.request.stream)
        left = QObject::connect(c.request.stream.get(), &ResponseStream::closed, &gate,
                                [&gate, asked = request.id] { gate.withdraw(asked); });
    const std::optional<QString> token = co_await gate.ask(request, log);
    QObject::disconnect(left);
    if (!token) co_return refusal(403);
    co_return Answer::json(room_api::UploadGateReply{token}.toJson());
}

QCoro::Task<Answer> routeUpload(RouteContext& c) {
    const auto r = room_api::Upload::fromRequest(c.received());
    const std::optional<QString>& id = r.id;
    const QString name = nameOr(r.name);
    const bool own = c.service.aiCallerIsMirror(c.vid);
    if (!own && shareSwapped(c.service, id)) {
        if (c.request.drainBody) c.request.drainBody();
        co_return Answer::json(Json{{"error", kSwapped}}, 403);
    }
    QString target = co_await incomingAttachmentTarget(c.service, name, id);
    const qint64 key = allowanceKeyOf(c.service, c.vid);
    AttachGate::Reservation held;
    if (!own) {
        // A body of unknown length would pass every size check.
        if (!c.request.contentLength || c.request.chunked) co_return refusal(411);
        const qint64 length = *c.request.contentLength;
        AttachGate* checker = c.request.gate;
        if (!checker) {
            if (c.request.drainBody) c.request.drainBody();
            co_return refusal(403);
        }
        AttachGate& gate = *checker;
        auto reasons = co_await gate.evaluate(key, length, target, gateLogOf(c));
        // Uploads of the sender that started meanwhile count too; from here this one
        // holds its length until it ends (no wait between the check and the hold).
        if (!reasons.contains(AttachGateReason::quota) && gate.overQuota(key, length))
            reasons << AttachGateReason::quota;
        const QString& token = r.token;
        if (!reasons.isEmpty() && !gate.consumeToken(token, length)) {
            if (c.request.drainBody) c.request.drainBody();
            co_return refusal(413);
        }
        held = gate.reserve(key, length);
    }

    const int fd =
        openNewFile(c.service, own ? QString() : shareHolding(c.service, id, target), &target);
    if (fd < 0 && statusForOpenError(errno) == 403) {
        const int error = errno;
        if (c.request.drainBody) c.request.drainBody();
        logForCaller(c, QStringLiteral("/upload refused, a link on the way"),
                     QStringLiteral("§6bz-73 /upload refused, a link on the way (") + target +
                         QStringLiteral("): ") + QString::fromLocal8Bit(std::strerror(error)));
        co_return Answer::json(Json{{"error", kSwapped}}, 403);
    }
    if (fd < 0)
        co_return Answer::text(500, QStringLiteral("cannot create ") + target +
                                        QStringLiteral(": ") +
                                        QString::fromLocal8Bit(std::strerror(errno)));
    QFile file;
    file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
    std::optional<QString> failure;
    bool gone = false;
    qint64 bytes = 0;  // what the file holds: counted as written, never read back by name
    if (c.request.readChunk) {
        for (;;) {
            const BodyChunk chunk = co_await c.request.readChunk();
            if (chunk.gone) {
                gone = true;
                break;
            }
            if (!chunk.bytes.isEmpty() && file.write(chunk.bytes) != chunk.bytes.size()) {
                failure = file.errorString();
                break;
            }
            bytes += chunk.bytes.size();
            if (chunk.end) break;
        }
    } else if (c.request.readBody) {
        const BodyRead body = co_await c.request.readBody();
        gone = body.gone || body.tooLarge;
        if (!gone && file.write(body.bytes) != body.bytes.size()) failure = file.errorString();
        bytes = body.bytes.size();
    }
    if (!failure && !gone && !file.flush()) failure = file.errorString();
    file.close();
    if (failure || gone) {
        // Nothing half-written stays behind: the sender cancelled, left or the disk is full.
        QFile::remove(target);
        if (gone) {
            logForCaller(
                c, QStringLiteral("/upload ended early"),
                QStringLiteral("§6bz-73 /upload ended early, partial file removed: ") + target);
            co_return Answer::notFound();  // nobody is left to read the answer
        }
        if (c.request.drainBody) c.request.drainBody();
        logForCaller(
            c, QStringLiteral("/upload failed"),
            QStringLiteral("§6bz-73 /upload failed (") + target + QStringLiteral("): ") + *failure);
        co_return Answer::text(500, *failure);
    }
    logForCaller(c, QStringLiteral("/upload landed"),
                 QStringLiteral("§6bz-73 /upload landed ") + QString::number(bytes) +
                     QStringLiteral("B -> ") + target + QStringLiteral(" (room ") +
                     id.value_or(QStringLiteral("-")) + u')');
    if (AttachGate* gate = own ? nullptr : c.request.gate) gate->noteLanded(key, bytes);
    noteUploadedAttachment(c.service, id.value_or(QString()), target);
    co_return Answer::json(room_api::UploadReply{target}.toJson());
}

QCoro::Task<Answer> routeFile(RouteContext& c) {
    const auto r = room_api::FetchFile::fromRequest(c.received());
    const std::optional<QString>& id = r.id;
    const QString& path = r.path;
    auto file = std::make_unique<QFile>(path);
    if (c.service.aiCallerIsMirror(c.vid)) {
        if (!isKnownAttachment(c.service, path) || !QFileInfo(path).isFile() ||
            !file->open(QIODevice::ReadOnly))
            co_return Answer::notFound();
    } else {
        if (!id || !isKnownAttachment(c.service, path, *id) ||
            !servableToOtherAccount(c.service, *id, path))
            co_return Answer::notFound();
        BeneathOpen opened = openForOtherAccount(c.service, *id, path);
        if (!opened.fd) {
            const int status = statusForOpenError(opened.error);
            if (status == 403) co_return Answer::text(403, QString::fromLatin1(kSwapped));
            co_return Answer::notFound();
        }
        if (!file->open(opened.fd.release(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
            co_return Answer::notFound();
    }
    const QByteArray type = QByteArrayLiteral("application/octet-stream");
    if (c.request.respondDevice) {
        const qint64 size = file->size();
        c.request.respondDevice(200, type, std::move(file), size);
        co_return Answer::alreadySent();
    }
    co_return Answer{200, file->readAll(), type};
}

}  // namespace vq::app
