#include "chat/files/attachments.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStandardPaths>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qcoro/qcorofuture.h>

#include "chat/chat_service.h"
#include "chat/files/attachment_texts.h"
#include "chat/files/attachment_transfers.h"
#include "chat/files/share_grants.h"
#include "chat/files/share_pins.h"
#include "chat/files/transfer_http.h"
#include "chat/folders/room_paths.h"
#include "chat/room_api/room_api.h"
#include "chat/shares/room_shares.h"
#include "chat/shares/share_core.h"
#include "chat/wake_up.h"
#include "util/app_time.h"
#include "util/overlay_address.h"
#include "vq/common/strict_json.h"

namespace vq::app {

using rooms::attachmentBaseName;
using rooms::baseName;
using rooms::freeAttachmentPath;
using rooms::roomAttachDirPath;
using rooms::roomAttachmentPath;
using rooms::roomRecordingDirPath;
using rooms::roomShareDirPath;

namespace {

constexpr qint64 kGateWaitingMs = 700;
constexpr qint64 kDownloadHeadMs = 300'000;
constexpr qint64 kDownloadChunkMs = 30'000;

QString fileNameOf(const QString& path) {
    const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return path.mid(cut + 1);
}

QString quoted(const QString& name) {
    return u'"' + name + u'"';
}

bool isMirrorRoom(const ChatService& service, const ChatThread& t) {
    const qint64 own = ownVidOf(service);
    return t.isRoom && t.hostVid != 0 && own != 0 && t.hostVid != own;
}

// A regular file that is no link itself.
bool plainFile(const QString& path) {
    const QFileInfo fi(path);
    return fi.exists() && !fi.isSymLink() && fi.isFile();
}

// Replaces `target` with the finished part file. A received file never runs as a
// program from the cache: every execute bit goes (a part file left over from an
// earlier run keeps the modes it had).
void replaceFile(const QString& part, const QString& target) {
    QFile::setPermissions(
        part, QFile::permissions(part) & ~(QFileDevice::ExeOwner | QFileDevice::ExeUser |
                                           QFileDevice::ExeGroup | QFileDevice::ExeOther));
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) QFile::remove(target);
    if (!QFile::rename(part, target))
        throw std::runtime_error("cannot move the download into the cache");
}

QString homeDir() {
    QString home = qEnvironmentVariable("USERPROFILE");
    if (home.isEmpty()) home = qEnvironmentVariable("HOME");
    if (home.isEmpty()) home = QStringLiteral(".");
    return home;
}

}  // namespace

qint64 ownVidOf(const ChatService& service) {
    return service.appCore() ? service.appCore()->vid().value_or(0) : 0;
}

// ---- the host side

QCoro::Task<QString> incomingAttachmentTarget(ChatService& service, QString fileName,
                                              std::optional<QString> roomId) {
    const QString base = attachmentBaseName(fileName);
    if (roomId) {
        const ThreadPtr room = service.findThread(*roomId);
        if (room && room->isRoom) {
            if (isMirrorRoom(service, *room)) {
                // Once a minute a room: another account's uploads to it may come on.
                service.logFailure(
                    QStringLiteral("§6bz-73 upload refused: room ") + *roomId +
                    QStringLiteral(" is hosted by vid ") + QString::number(room->hostVid) +
                    QStringLiteral(", this device (") + QString::number(ownVidOf(service)) +
                    QStringLiteral(") is a mirror"));
                throw std::runtime_error(
                    "이 기기는 이 방의 호스트가 아닙니다 — 방 호스트로 올려야 합니다");
            }
            std::optional<QString> folder;
            if (isMeetingRecording(base)) folder = co_await roomRecordingDir(service, room);
            if (!folder) folder = co_await roomAttachmentDir(service, room);
            if (folder) co_return roomAttachmentPath(*folder, base);
        }
    }
    std::optional<QString> folder;
    const std::optional<QString> ai = co_await service.hooks().myAiFolder(service);
    if (ai) {
        folder = *ai + QString::fromUtf8("/첨부");
        if (!QDir().mkpath(*folder)) folder.reset();
    } else if (service.isGuestStore()) {
        throw std::runtime_error("public host folder unavailable");
    }
    ChatShareCore* shares = service.hooks().shareCore(service);
    if (!folder && shares) {
        const auto list = shares->shares();
        for (auto it = list.crbegin(); it != list.crend(); ++it) {
            if (!it->received && !it->path.isEmpty()) {
                folder = it->path;
                break;
            }
        }
    }
    if (!folder) {
        folder = homeDir() + QStringLiteral("/Documents/xilShare");
        QDir().mkpath(*folder);
        if (shares) {
            try {
                const QString origin = QStringLiteral("app");
                co_await shares->registerShare(*folder, origin);
                co_await shares->refreshShares();
            } catch (const std::exception& e) {
                service.log(QStringLiteral("attachment default-share register failed: ") +
                            QString::fromUtf8(e.what()));
            }
        }
    }
    co_return freeAttachmentPath(*folder, base,
                                 [](const QString& p) { return QFileInfo(p).exists(); });
}

bool isKnownAttachment(const ChatService& service, const QString& path,
                       const std::optional<QString>& threadId) {
    if (path.isEmpty()) return false;
    auto lists = [&](const ChatThread& t) {
        for (const auto& m : t.messages)
            if (m.attachments.contains(path)) return true;
        return false;
    };
    if (threadId) {
        const ThreadPtr t = service.findThread(*threadId);
        return t && lists(*t);
    }
    for (const auto& t : service.threads())
        if (lists(*t)) return true;
    return false;
}

void noteUploadedAttachment(ChatService& service, const QString& roomId, const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    service.attachmentTransfers().uploaded.insert(roomId + u'\n' + path, {st.st_dev, st.st_ino});
}

BeneathOpen openForOtherAccount(const ChatService& service, const QString& roomId,
                                const QString& path) {
    BeneathOpen out;
    const ThreadPtr room = service.findThread(roomId);
    const QString folder =
        room && room->isRoom ? room->folder.value_or(QString()).trimmed() : QString();
    const QString share = folder.isEmpty() ? QString() : roomShareDirPath(folder);
    if (!share.isEmpty() && QDir::cleanPath(path).startsWith(QDir::cleanPath(share) + u'/')) {
        out = openInRoomShare(service, share, path, O_RDONLY | O_NONBLOCK);
    } else if (const auto it =
                   service.attachmentTransfers().uploaded.constFind(roomId + u'\n' + path);
               it != service.attachmentTransfers().uploaded.constEnd()) {
        // Stored here by /upload outside any share folder: the very file it stored.
        out.fd = vq::Fd(::open(QFile::encodeName(path).constData(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!out.fd)
            out.error = errno;
        else if (::fstat(out.fd.get(), &st) != 0 || st.st_dev != it->first ||
                 st.st_ino != it->second)
            out = BeneathOpen{vq::Fd(), EXDEV};
    } else {
        out.error = ENOENT;
    }
    struct stat st {};
    if (out.fd && (::fstat(out.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)))
        out = BeneathOpen{vq::Fd(), ENOENT};
    return out;
}

bool servableToOtherAccount(const ChatService& service, const QString& roomId,
                            const QString& path) {
    if (path.isEmpty() || roomId.isEmpty()) return false;
    if (service.attachmentTransfers().uploaded.contains(roomId + u'\n' + path))
        return plainFile(path);
    const ThreadPtr room = service.findThread(roomId);
    if (!room || !room->isRoom || !room->folder || room->folder->trimmed().isEmpty()) return false;
    const QFileInfo fi(path);
    if (!fi.exists() || !QFileInfo(fi.canonicalFilePath()).isFile()) return false;
    return resolvesInside(path, roomShareDirPath(room->folder->trimmed()));
}

bool attachmentKeptOnHost(const ChatService& service, const ChatThread& thread, const QString& path,
                          bool fromOtherAccount) {
    if (ShareRef::isRef(path)) return true;
    if (fromOtherAccount) return servableToOtherAccount(service, thread.id, path);
    return !path.isEmpty() && QFileInfo::exists(path);
}

// ---- room folders and landing

bool isMeetingRecording(const QString& path) {
    return fileNameOf(path).startsWith(QString::fromUtf8("회의녹음_"));
}

namespace {

QCoro::Task<std::optional<QString>> roomSubDir(ChatService& service, ThreadPtr thread,
                                               bool recordings) {
    if (!thread || !thread->isRoom || !thread->folder || thread->folder->trimmed().isEmpty())
        co_return std::nullopt;
    co_await ensureRoomShareFolder(service, thread);
    const QString folder = thread->folder->trimmed();
    // Never a folder made through a share folder that was swapped for a link.
    if (roomSharePin(service, roomShareDirPath(folder)) == PinState::replaced)
        co_return std::nullopt;
    const QString dir = recordings ? roomRecordingDirPath(folder, thread->dirLang)
                                   : roomAttachDirPath(folder, thread->dirLang);
    if (!QDir().mkpath(dir)) {
        service.log((recordings ? QStringLiteral("§6bs recording dir create failed (")
                                : QStringLiteral("§0d 7e attachment dir create failed (")) +
                    dir + QStringLiteral("): cannot create the folder"));
        co_return std::nullopt;
    }
    co_return dir;
}

}  // namespace

QCoro::Task<std::optional<QString>> roomAttachmentDir(ChatService& service, ThreadPtr thread) {
    return roomSubDir(service, std::move(thread), false);
}

QCoro::Task<std::optional<QString>> roomRecordingDir(ChatService& service, ThreadPtr thread) {
    return roomSubDir(service, std::move(thread), true);
}

QCoro::Task<QStringList> landRoomAttachments(ChatService& service, QString folder,
                                             QStringList paths,
                                             std::optional<QString> recordingDir) {
    QStringList out;
    for (const QString& a : paths) {
        if (ShareRef::isRef(a) || !QFileInfo(a).isFile()) {
            out << a;
            continue;
        }
        const QString dir = recordingDir && isMeetingRecording(a) ? *recordingDir : folder;
        const QString target = roomAttachmentPath(dir, fileNameOf(a));
        // Copies go off the event loop: a room file may be large.
        QFuture<bool> copying = QtConcurrent::run([a, target] { return QFile::copy(a, target); });
        const bool copied = co_await copying;
        if (!copied) {
            service.log(QStringLiteral("§0d 7e attachment copy failed (") + a +
                        QStringLiteral("): cannot copy to ") + target);
            out << a;
            continue;
        }
        out << target;
        co_await discardRecordingTemp(service, a);
    }
    co_return out;
}

QCoro::Task<> discardRecordingTemp(ChatService& service, QString path) {
    if (ShareRef::isRef(path) || !isMeetingRecording(path)) co_return;
    QString norm = path;
    norm.replace(u'\\', u'/');
    if (norm.split(u'/').contains(QStringLiteral("vq_recordings"))) co_return;
    if (!QFileInfo::exists(path)) co_return;
    QFile f(path);
    if (!f.remove())
        service.log(QStringLiteral("§6bs recording temp delete failed (") + path +
                    QStringLiteral("): ") + f.errorString());
}

// ---- the member side

QCoro::Task<QString> remoteUpload(ChatService& service, QString path, std::optional<QString> dial,
                                  std::shared_ptr<AttachmentTransfer> transfer,
                                  std::optional<QString> roomId) {
    const std::optional<QString> host = dial ? dial : service.resolveHostAddress();
    if (!host || host->isEmpty()) throw std::runtime_error(kNoHostAddress.ko);
    const QString authority = hostAuthority9820(*host);
    const QString name = fileNameOf(path);
    AppTime& time = service.time();
    try {
        // The gate: a host that asks its user first shows as waiting after 700 ms.
        QString token;
        {
            const qint64 size = std::max<qint64>(0, QFileInfo(path).size());
            std::unique_ptr<AppTimer> waiting;
            if (transfer)
                waiting = time.after(kGateWaitingMs, &service, [&service, transfer] {
                    if (transfer->state != AttachmentTransfer::State::running) return;
                    transfer->state = AttachmentTransfer::State::waitingApproval;
                    service.notifyTransfers();
                });
            auto back = [&] {
                waiting.reset();
                if (transfer && transfer->state == AttachmentTransfer::State::waitingApproval) {
                    transfer->state = AttachmentTransfer::State::running;
                    service.notifyTransfers();
                }
            };
            StreamCall gate;
            const room_api::HostRequest ask = room_api::UploadGate{name, size, roomId}.toRequest();
            gate.method = ask.method;
            gate.url = QStringLiteral("http://") + authority + ask.target();
            gate.transfer = transfer;
            StreamAnswer answer;
            try {
                answer = co_await streamExchange(time, gate);
            } catch (...) {
                back();
                throw;
            }
            back();
            if (answer.status == 200) {
                auto parsed = vq::json::parse_strict(
                    std::string_view(answer.body.constData(), size_t(answer.body.size())));
                if (parsed)
                    token = room_api::UploadGateReply::fromJson(*parsed).token.value_or(QString());
            } else if (answer.status == 403) {
                throw std::runtime_error("방장이 업로드를 거절하였습니다.");
            }
        }

        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error(file.errorString().toStdString());
        StreamCall up;
        const room_api::HostRequest upload = room_api::Upload{name, roomId, token}.toRequest();
        up.method = upload.method;
        up.url = QStringLiteral("http://") + authority + upload.target();
        up.upload = &file;
        up.uploadLength = file.size();
        up.contentType = "application/octet-stream";
        up.transfer = transfer;
        if (transfer)
            up.onBytes = [&service, transfer](qint64 n) {
                advanceTransfer(*transfer, n, service.time().monotonicMs());
                service.attachmentTransfers().tick();
            };
        const StreamAnswer answer = co_await streamExchange(time, up);
        if (!dial) service.setHostReachable(true);
        if (answer.status == 200) {
            auto parsed = vq::json::parse_strict(
                std::string_view(answer.body.constData(), size_t(answer.body.size())));
            if (!parsed) throw std::runtime_error("the host's answer names no stored path");
            const QString stored = room_api::UploadReply::fromJson(*parsed).path;
            service.log(QStringLiteral("§6bz-73 uploaded ") + quoted(name) +
                        QStringLiteral(" -> ") + stored + QStringLiteral(" (room ") +
                        roomId.value_or(QStringLiteral("-")) + u')');
            co_return stored;
        }
        throw std::runtime_error(
            (QString::fromUtf8("첨부 ") + quoted(name) + QString::fromUtf8(" 업로드 실패 ") +
             QString::number(answer.status) + QStringLiteral(": ") + hostSaid(answer.body))
                .toStdString());
    } catch (const TransferCancelled&) {
        throw;
    } catch (const std::exception& e) {
        // Only a host that did not answer is unreachable: one that refused was there.
        const auto* call = dynamic_cast<const HostCallError*>(&e);
        if (!dial && call && call->kind() == HostCallError::Kind::transport)
            service.setHostReachable(false);
        const QString error = QString::fromUtf8(e.what());
        service.log(QStringLiteral("§6bz-73 upload failed ") + quoted(name) + QStringLiteral(": ") +
                    error);
        throw std::runtime_error((QString::fromUtf8("첨부 ") + quoted(name) +
                                  QString::fromUtf8("을 호스트에 올리지 못했습니다: ") + error)
                                     .toStdString());
    }
}

QString attachmentCacheDir() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (base.isEmpty()) base = QDir::tempPath();
    const QString dir = base + QStringLiteral("/vq_att_cache");
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return dir;
}

QString attachmentCachePath(const QString& attachment) {
    const auto ref = ShareRef::parse(attachment);
    const QString key = ref ? ref->uri() : attachment;
    const QString name = ref ? ref->name() : fileNameOf(attachment);
    return attachmentCacheDir() + u'/' + attachmentCacheName(key, name);
}

std::optional<QString> cachedAttachment(const ChatService& service, const QString& attachment) {
    const auto& cache = service.attachmentTransfers().cache;
    auto it = cache.find(attachment);
    if (it != cache.end() && QFileInfo(*it).isFile()) return *it;
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> findCachedAttachment(ChatService& service, QString attachment) {
    const std::optional<QString> hit = cachedAttachment(service, attachment);
    if (hit) co_return hit;
    const QString path = attachmentCachePath(attachment);
    if (!QFileInfo(path).isFile()) co_return std::nullopt;
    service.attachmentTransfers().cache.insert(attachment, path);
    co_return path;
}

namespace {

QCoro::Task<QString> streamIntoCache(ChatService& service, StreamCall call, QString target,
                                     std::function<QString(int)> failure) {
    // The body lands beside the target and replaces it only once whole.
    const QString part = target + QStringLiteral(".part");
    QFile file(part);
    const auto userHead = call.onHead;
    call.onHead = [&file, userHead](int status, qint64 length) {
        if (status == 200) file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        if (userHead) userHead(status, length);
    };
    call.sink = &file;
    std::optional<QString> error;
    bool cancelled = false;
    try {
        const StreamAnswer answer = co_await streamExchange(service.time(), call);
        if (answer.status != 200) throw std::runtime_error(failure(answer.status).toStdString());
        if (!file.flush()) throw std::runtime_error(file.errorString().toStdString());
        file.close();
        replaceFile(part, target);
        co_return target;
    } catch (const TransferCancelled&) {
        cancelled = true;
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    file.close();
    QFile::remove(part);
    if (cancelled) throw TransferCancelled();
    throw std::runtime_error(error->toStdString());
}

QCoro::Task<QString> downloadAttachment(ChatService& service, QString attachment,
                                        std::optional<QString> threadId,
                                        std::shared_ptr<AttachmentTransfer> transfer) {
    if (ShareRef::isRef(attachment)) {
        const auto ref = ShareRef::parse(attachment);
        if (!ref) throw std::runtime_error("not a usable share reference");
        const std::optional<QString> local = localPathForShareRef(service, *ref);
        if (local && QFileInfo(*local).isFile()) co_return *local;
        co_return co_await downloadShareRef(service, *ref);
    }
    const GuestRoomBinding* binding = threadId ? service.guests().binding(*threadId) : nullptr;
    const std::optional<QString> host = binding
                                            ? std::optional<QString>(ulaForVid(binding->hostVid))
                                            : service.resolveHostAddress();
    if (!host || host->isEmpty()) throw std::runtime_error(kNoHostAddress.ko);
    StreamCall call;
    const room_api::HostRequest fetch =
        room_api::FetchFile{attachment, binding ? threadId : std::optional<QString>()}.toRequest();
    call.url = QStringLiteral("http://") + hostAuthority9820(*host) + fetch.target();
    call.transfer = transfer;
    call.headLimitMs = kDownloadHeadMs;
    call.chunkLimitMs = kDownloadChunkMs;
    call.onHead = [&service, transfer](int, qint64 length) {
        service.setHostReachable(true);
        if (transfer && length > 0) transfer->totalBytes = length;
    };
    if (transfer)
        call.onBytes = [&service, transfer](qint64 n) {
            advanceTransfer(*transfer, n, service.time().monotonicMs());
            service.attachmentTransfers().tick();
        };
    // Named, not temporaries of the awaited call: GCC 12 destroys such temporaries twice.
    const QString target = attachmentCachePath(attachment);
    const std::function<QString(int)> failure = [](int status) {
        return QString::fromUtf8("첨부 내려받기 실패 ") + QString::number(status);
    };
    try {
        co_return co_await streamIntoCache(service, call, target, failure);
    } catch (const HostCallError& e) {
        if (e.kind() == HostCallError::Kind::transport) service.setHostReachable(false);
        throw;
    }
}

}  // namespace

QCoro::Task<std::optional<QString>> fetchAttachment(ChatService& service, QString attachment,
                                                    std::optional<QString> threadId) {
    const std::optional<QString> hit = co_await findCachedAttachment(service, attachment);
    if (hit) co_return hit;
    AttachmentTransfers& book = service.attachmentTransfers();
    // (Declared outside the condition: it must live across the wait.)
    const std::shared_ptr<AttachmentTransfers::Inflight> running = book.inflight.value(attachment);
    if (running) {
        auto wake = std::make_shared<WakeUp>();
        running->waiters.append(wake);
        co_await *wake;
        const std::optional<QString> shared = running->result;
        co_return shared;
    }
    auto flight = std::make_shared<AttachmentTransfers::Inflight>();
    book.inflight.insert(attachment, flight);
    std::shared_ptr<AttachmentTransfer> transfer;
    if (threadId) {
        transfer = std::make_shared<AttachmentTransfer>();
        transfer->id = service.newId();
        transfer->threadId = *threadId;
        transfer->fileName = fileNameOf(attachment);
        transfer->upload = false;
        service.attachmentTransfers().start(transfer);
    }
    try {
        const QString path = co_await downloadAttachment(service, attachment, threadId, transfer);
        service.attachmentTransfers().cache.insert(attachment, path);
        flight->result = path;
    } catch (const TransferCancelled&) {
        service.log(QStringLiteral("§6bd.16 download cancelled: ") + attachment);
    } catch (const std::exception& e) {
        service.log(QStringLiteral("attachment fetch failed (") + attachment +
                    QStringLiteral("): ") + QString::fromUtf8(e.what()));
    }
    if (transfer) service.attachmentTransfers().end(transfer);
    service.attachmentTransfers().inflight.remove(attachment);
    for (const auto& w : flight->waiters) w->fire();
    // A copy: returning the member would hand it over, and the waiters read it later.
    const std::optional<QString> result = flight->result;
    co_return result;
}

// ---- share references of this device

namespace {

QString shareNameOf(const LocalFolderShare& s) {
    return s.name.isEmpty() ? baseName(s.path) : s.name;
}

QString trimmedRoot(QString p) {
    p.replace(u'\\', u'/');
    while (p.endsWith(u'/')) p.chop(1);
    return p;
}

}  // namespace

std::optional<ShareRef> shareRefForLocalPath(ChatService& service, const QString& path) {
    const qint64 own = ownVidOf(service);
    ChatShareCore* shares = service.hooks().shareCore(service);
    if (own == 0 || !shares || ShareRef::isRef(path)) return std::nullopt;
    QString p = path;
    p.replace(u'\\', u'/');
    for (const auto& s : shares->shares()) {
        if (s.received || s.path.isEmpty()) continue;
        const QString root = trimmedRoot(s.path);
        if (!p.startsWith(root + u'/')) continue;
        const QString rel = p.mid(root.size() + 1);
        const QStringList segments = rel.split(u'/');
        if (rel.isEmpty() || segments.contains(QString()) ||
            segments.contains(QStringLiteral("..")) || segments.contains(QStringLiteral(".")))
            continue;
        return ShareRef{own, shareNameOf(s), rel};
    }
    return std::nullopt;
}

std::optional<QString> localPathForShareRef(ChatService& service, const ShareRef& ref) {
    ChatShareCore* shares = service.hooks().shareCore(service);
    if (!shares || ref.vid != ownVidOf(service)) return std::nullopt;
    for (const auto& s : shares->shares()) {
        if (s.received || s.path.isEmpty() || shareNameOf(s) != ref.share) continue;
        const QString local = trimmedRoot(s.path) + u'/' + ref.path;
        // A link inside the share does not take a reference out of it.
        if (QFileInfo::exists(local) && !resolvesInside(local, s.path)) return std::nullopt;
        return local;
    }
    return std::nullopt;
}

QCoro::Task<QString> downloadShareRef(ChatService& service, ShareRef ref) {
    StreamCall call;
    call.url = ref.httpUrl();
    call.headLimitMs = kDownloadHeadMs;
    // Named, not temporaries of the awaited call (see downloadAttachment).
    const QString name = ref.name();
    const QString target = attachmentCachePath(ref.uri());
    const std::function<QString(int)> failure = [name](int status) {
        return QString::fromUtf8("공유폴더 첨부 내려받기 실패 ") + QString::number(status) +
               QStringLiteral(" (") + name + u')';
    };
    co_return co_await streamIntoCache(service, call, target, failure);
}

// ---- hooks

QCoro::Task<std::optional<QString>> FileHooks::myAiFolder(ChatService& s) {
    if (!next_) co_return std::nullopt;
    co_return co_await next_->myAiFolder(s);
}

std::optional<QString> FileHooks::roomsRoot(ChatService& s) {
    return next_ ? next_->roomsRoot(s) : std::nullopt;
}

QCoro::Task<> FileHooks::reshareMovedRoom(ChatService& s, ThreadPtr room, QString oldFolder) {
    if (next_) {
        auto reshareMovedRoomTask =
            next_->reshareMovedRoom(s, std::move(room), std::move(oldFolder));
        co_await std::move(reshareMovedRoomTask);
    }
}

std::optional<QString> FileHooks::shareRefForLocalPath(ChatService& s, const QString& path) {
    const auto ref = vq::app::shareRefForLocalPath(s, path);
    if (!ref) return std::nullopt;
    return ref->uri();
}

QCoro::Task<QStringList> FileHooks::grantShareRefs(ChatService& s, ThreadPtr room,
                                                   QStringList refs) {
    QList<ShareRef> parsed;
    for (const QString& r : refs)
        if (const auto ref = ShareRef::parse(r)) parsed << *ref;
    auto grantShareRefsTask = vq::app::grantShareRefs(s, std::move(room), parsed);
    co_return co_await std::move(grantShareRefsTask);
}

}  // namespace vq::app
