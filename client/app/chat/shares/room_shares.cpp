#include "chat/shares/room_shares.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include "chat/chat_service.h"
#include "chat/files/attachments.h"
#include "chat/files/share_pins.h"
#include "chat/files/share_ref.h"
#include "chat/folders/room_paths.h"
#include "chat/shares/share_core.h"
#include "util/overlay_address.h"

namespace vq::app {

using rooms::baseName;
using rooms::roomShareDirName;
using rooms::roomShareDirPath;

namespace {

// A named origin: a temporary in an awaited call's arguments is destroyed twice by GCC 12.
const QString kAppOrigin = QStringLiteral("app");

QString shareNormPath(QString p) {
    while (p.size() > 1 && (p.endsWith(u'/') || p.endsWith(u'\\'))) p.chop(1);
    return p;
}

bool sameSharePath(const QString& a, const QString& b) {
    return shareNormPath(a) == shareNormPath(b);
}

QString deviceName(const ChatService& s) {
    return s.appCore() ? s.appCore()->hostname().trimmed() : QString();
}

std::optional<LocalFolderShare> shareAt(ChatShareCore& shares, const QString& path) {
    for (const auto& s : shares.shares())
        if (!s.received && sameSharePath(s.path, path)) return s;
    return std::nullopt;
}

bool isTempRoomDirName(const QString& name) {
    return name.startsWith(QString::fromUtf8("새_방-")) ||
           name.startsWith(QStringLiteral("new_room-")) ||
           name.startsWith(QString::fromUtf8("새 방-"));
}

RoomShareEntry entryFor(ChatService& s, const ChatThread& room) {
    RoomShareEntry e;
    e.room = room.title.trimmed();
    e.host = roomShareHostLabel(s, room);
    e.device = deviceName(s);
    for (const qint64 id : roomAccounts(s, room).ids()) e.accounts.insert(id);
    e.parent = parentRoomShareName(s, room);
    return e;
}

}  // namespace

QList<qint64> RoomAccounts::ids() const {
    QList<qint64> out;
    for (const auto& [id, email] : accounts) out << id;
    return out;
}

QCoro::Task<std::optional<QString>> ensureRoomShareFolder(ChatService& service, ThreadPtr room) {
    if (service.isClient() || !room || !room->isRoom || !room->folder ||
        room->folder->trimmed().isEmpty())
        co_return std::nullopt;
    const QString folder = room->folder->trimmed();
    const QString share = roomShareDirPath(folder);
    ChatShareCore* shares = service.hooks().shareCore(service);
    std::optional<QString> error;
    try {
        if (!QFileInfo(share).isDir()) co_await adoptStaleRoomShareFolder(service, folder, share);
        const bool made = !QFileInfo(share).isDir();
        if (made && !QDir().mkpath(share)) throw std::runtime_error("cannot create the folder");
        // What other accounts reach of the room goes through this folder as it is now.
        if (pinRoomShare(service, share, made) == PinState::replaced)
            throw std::runtime_error("the share folder was replaced (a link or another folder)");
        if (shares && !shareAt(*shares, share)) {
            co_await shares->registerShare(share, kAppOrigin);
            co_await shares->refreshShares();
            service.log(QStringLiteral("§0d 7d room share registered: ") + share);
        }
        ignoreRoomShareInGit(service, folder);
        if (shares) {
            const QString name = roomShareNameOf(service, room).value_or(baseName(share));
            shares->setRoomShare(name, entryFor(service, *room));
            co_await openRoomShareToMembers(service, room, share);
            co_await shares->pushFolderAcl();
        }
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    if (error) {
        service.log(QStringLiteral("§0d 7d room share ensure failed (") + share +
                    QStringLiteral("): ") + *error);
        co_return std::nullopt;
    }
    co_return share;
}

QCoro::Task<> adoptStaleRoomShareFolder(ChatService& service, QString roomFolder, QString share) {
    if (!QFileInfo(roomFolder).isDir()) co_return;
    std::optional<QString> error;
    try {
        QDirIterator it(roomFolder,
                        QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden);
        std::optional<QString> candidate;
        while (it.hasNext()) {
            it.next();
            const QString name = it.fileName();
            if (isTempRoomDirName(name) && name.endsWith(QStringLiteral("-share"))) {
                candidate = it.filePath();
                break;
            }
        }
        if (!candidate || sameSharePath(*candidate, share)) co_return;
        if (!QDir().rename(*candidate, share)) throw std::runtime_error("rename refused");
        service.log(QStringLiteral("§0d 7d stale room share adopted: ") + *candidate +
                    QStringLiteral(" -> ") + share);
        ChatShareCore* shares = service.hooks().shareCore(service);
        if (shares) {
            try {
                co_await shares->removeShare(*candidate);
            } catch (const std::exception& e) {
                // The folder moved already; only the stale registration may linger.
                service.logFailure(
                    QStringLiteral("room share: the stale share stays: ") + *candidate, e);
            }
        }
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    if (error)
        service.log(QStringLiteral("§0d 7d stale room share adopt failed (") + roomFolder +
                    QStringLiteral("): ") + *error);
}

void ignoreRoomShareInGit(const ChatService& service, const QString& roomFolder) {
    if (!QFileInfo(roomFolder + QStringLiteral("/.git")).isDir()) return;
    const QString entry = roomShareDirName(roomFolder) + u'/';
    const QString bare = roomShareDirName(roomFolder);
    QFile file(shareNormPath(roomFolder) + QStringLiteral("/.gitignore"));
    QString text;
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            service.log(QStringLiteral("§0d 7d .gitignore update failed: ") + file.errorString());
            return;
        }
        text = QString::fromUtf8(file.readAll());
        file.close();
    }
    for (const QString& line : text.split(u'\n')) {
        const QString t = line.trimmed();
        if (t == entry || t == bare) return;
    }
    QString next = text;
    if (!next.isEmpty() && !next.endsWith(u'\n')) next += u'\n';
    next += entry + u'\n';
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(next.toUtf8()) < 0 ||
        !file.flush()) {
        service.log(QStringLiteral("§0d 7d .gitignore update failed: ") + file.errorString());
        return;
    }
    service.log(QStringLiteral("§0d 7d .gitignore += ") + entry);
}

QString roomShareHostLabel(const ChatService& service, const ChatThread& room) {
    QString who = room.owner.trimmed();
    if (who.isEmpty()) who = service.selfEmail();
    return who.section(u'@', 0, 0).trimmed();
}

std::optional<QString> roomShareNameOf(ChatService& service, const ThreadPtr& room) {
    if (!room || !room->folder) return std::nullopt;
    const QString folder = room->folder->trimmed();
    if (folder.isEmpty()) return std::nullopt;
    const QString fallback = roomShareDirName(folder);
    const QString stored = room->shareName.isEmpty() ? fallback : room->shareName;
    const qint64 hostVid = service.roomHostVidOf(*room);
    if (service.isClient() || (hostVid != 0 && hostVid != ownVidOf(service))) return stored;
    ChatShareCore* shares = service.hooks().shareCore(service);
    const auto share = shares ? shareAt(*shares, roomShareDirPath(folder)) : std::nullopt;
    if (!share) return stored;
    const QString name = share->name.isEmpty() ? fallback : share->name;
    if (name != room->shareName) {
        service.detach(service.store().write(room, [name](ChatThread& r) { r.shareName = name; }));
        service.log(QStringLiteral("§6bd.21 room ") + room->id +
                    QStringLiteral(" dav share name = ") + name);
    }
    return name;
}

QString parentRoomShareName(ChatService& service, const ChatThread& room) {
    if (!room.parentId) return {};
    const ThreadPtr parent = service.findThread(*room.parentId);
    if (!parent || !parent->folder || parent->folder->trimmed().isEmpty()) return {};
    return roomShareNameOf(service, parent)
        .value_or(baseName(roomShareDirPath(parent->folder->trimmed())));
}

RoomAccounts roomAccounts(const ChatService& service, const ChatThread& room) {
    RoomAccounts out;
    ChatAppCore* core = service.appCore();
    const QString me = core ? core->email().trimmed().toLower() : QString();
    const auto self = core ? core->ownDevice() : std::nullopt;
    const QList<coordinator::DeviceShareGrant> grants =
        self ? self->shares : QList<coordinator::DeviceShareGrant>();
    auto has = [&](qint64 id) {
        for (const auto& [a, e] : out.accounts)
            if (a == id) return true;
        return false;
    };
    for (const QString& member : room.members) {
        const QString e = member.trimmed().toLower();
        if (e.isEmpty() || e == me) continue;
        bool done = false;
        for (const auto& g : grants) {
            if (g.granteeAccountId != 0 && g.granteeEmail.trimmed().toLower() == e) {
                if (!has(g.granteeAccountId)) out.accounts.append({g.granteeAccountId, e});
                done = true;
                break;
            }
        }
        if (done) continue;
        qint64 id = 0;
        for (const auto& [mail, acct] : room.memberAccounts)
            if (mail.trimmed().toLower() == e) id = acct;
        bool granted = false;
        for (const auto& g : grants) granted = granted || (id != 0 && g.granteeAccountId == id);
        if (granted) {
            if (!has(id)) out.accounts.append({id, e});
            continue;
        }
        out.unresolved << e;
    }
    if (const GuestRoomBinding* b = service.guests().binding(room.id)) {
        const qint64 account = core ? core->accountId().value_or(0) : 0;
        if (b->hostAccount != 0 && b->hostAccount != account) {
            QString label = b->hostName;
            QString owner;
            for (const auto& bot : room.bots)
                if (bot.vid == b->hostVid) owner = bot.owner.trimmed().toLower();
            if (!owner.isEmpty()) label = owner;
            if (!has(b->hostAccount)) out.accounts.append({b->hostAccount, label});
            if (!owner.isEmpty()) out.unresolved.removeAll(owner);
        }
    }
    return out;
}

QCoro::Task<> openRoomShareToMembers(ChatService& service, ThreadPtr room, QString share) {
    ChatShareCore* shares = service.hooks().shareCore(service);
    if (!shares || !room) co_return;
    const RoomAccounts ra = roomAccounts(service, *room);
    const QString name = baseName(share);
    shares->loadAcl();
    ChatAppCore* core = service.appCore();
    if (!ra.accounts.isEmpty() && core) {
        const qint64 own = core->vid().value_or(0);
        const qint64 account = core->accountId().value_or(0);
        const auto self = core->ownDevice();
        for (const auto& [id, email] : ra.accounts) {
            bool granted = false;
            if (self)
                for (const auto& g : self->shares) granted = granted || g.granteeAccountId == id;
            if (granted || own == 0 || account == 0) continue;
            try {
                const std::optional<QString> token =
                    co_await shares->issueRoomInviteToken(1, own, account, room->id);
                if (token) co_await shares->redeemRoomInviteToken(id, *token);
            } catch (const std::exception& e) {
                service.log(QStringLiteral("§0d 7d room share grant failed (acct ") +
                            QString::number(id) + QStringLiteral("): ") +
                            QString::fromUtf8(e.what()));
            }
        }
    }
    if (!shares->allowedAccounts(name).empty()) {
        shares->clearAllowed(name);
        service.log(QString::fromUtf8("§6bd.1-3 folder_acl에서 방 공유 제거: ") + name);
    }
    co_await shares->pushFolderAcl();
    service.log(QStringLiteral("§6bd.1-3 room share open to ") +
                QString::number(ra.accounts.size()) +
                QStringLiteral(" member account(s) by membership: ") + name);
}

QCoro::Task<> ensureRoomShareOnJoin(ChatService& service, ThreadPtr room) {
    if (!room) co_return;
    std::optional<QString> error;
    try {
        co_await ensureRoomShareFolder(service, room);
        const RoomAccounts ra = roomAccounts(service, *room);
        if (!ra.unresolved.isEmpty()) noteRoomShareUnresolved(service, room, ra.unresolved);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    if (error)
        service.log(QString::fromUtf8("§6bd.1-4 초대 직후 방 공유 확보 실패(") + room->id +
                    QStringLiteral("): ") + *error);
}

void noteRoomShareUnresolved(ChatService& service, const ThreadPtr& room,
                             const QStringList& unresolved) {
    if (!room) return;
    const QString notice = QString::fromUtf8("ℹ️ 방 공유: ") +
                           unresolved.join(QStringLiteral(", ")) +
                           QString::fromUtf8(
                               " 의 계정을 아직 알 수 없어 링크가 열리지 않습니다 (그 사람이 초대 "
                               "코드로 한 번 들어오면 자동으로 열립니다)");
    for (const auto& m : room->messages)
        if (m.role == ChatRole::system && m.text == notice) return;
    const ChatMessage note(ChatRole::system, notice, service.secsNow());
    service.detach(service.store().edit(room, [note](ChatThread& r) { r.messages.append(note); }));
}

int refreshRoomShareAccounts(ChatService& service) {
    ChatShareCore* shares = service.hooks().shareCore(service);
    if (service.isClient() || !shares) return 0;
    int changed = 0;
    for (const auto& room : service.roomThreads()) {
        if (!room->folder || room->folder->trimmed().isEmpty()) continue;
        const QString name = baseName(roomShareDirPath(room->folder->trimmed()));
        const auto old = shares->roomShare(name);
        if (!old) continue;
        RoomShareEntry next = *old;
        next.accounts.clear();
        for (const qint64 id : roomAccounts(service, *room).ids()) next.accounts.insert(id);
        next.parent = parentRoomShareName(service, *room);
        if (next == *old) continue;
        if (shares->setRoomShare(name, next)) {
            ++changed;
            service.log(QString::fromUtf8("§6bd.15 방 공유 인가 갱신: ") + name + u' ' +
                        QString::number(old->accounts.size()) + QString::fromUtf8("→") +
                        QString::number(next.accounts.size()) + QString::fromUtf8("계정"));
        }
    }
    return changed;
}

QCoro::Task<int> reseedRoomShareRegistry(ChatService& service) {
    ChatShareCore* shares = service.hooks().shareCore(service);
    if (service.isClient() || !shares) co_return 0;
    const qint64 before = shares->roomShareRevision();
    if (shares->shares().isEmpty()) {
        std::optional<QString> error;
        try {
            co_await shares->refreshShares();
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        if (error) {
            service.log(QString::fromUtf8("§6bd.4 reseed: 공유 목록 조회 실패 (") + *error +
                        QString::fromUtf8(") — 표를 채우지 못했다"));
            co_return 0;
        }
    }
    QSet<QString> paths;
    for (const auto& room : service.roomThreads()) {
        if (!room->folder || room->folder->trimmed().isEmpty()) continue;
        paths.insert(shareNormPath(room->folder->trimmed()));
        paths.insert(shareNormPath(roomShareDirPath(room->folder->trimmed())));
    }
    for (const auto& s : shares->shares()) {
        if (s.received || !paths.contains(shareNormPath(s.path)) || s.origin == u"app") continue;
        try {
            co_await shares->registerShare(s.path, kAppOrigin);
        } catch (const std::exception& e) {
            service.log(QStringLiteral("§6bd.9-3 app-origin migration failed (") + s.path +
                        QStringLiteral("): ") + QString::fromUtf8(e.what()));
        }
    }
    const QList<ThreadPtr> rooms = service.roomThreads();
    int count = 0;
    for (const auto& room : rooms) {
        if (!room->folder || room->folder->trimmed().isEmpty()) continue;
        const QString share = roomShareDirPath(room->folder->trimmed());
        const auto registered = shareAt(*shares, share);
        if (!QFileInfo(share).isDir() || !registered) continue;
        const QString name = baseName(share);
        shares->setRoomShare(name, entryFor(service, *room));
        if (!registered->name.isEmpty() && registered->name != room->shareName) {
            auto writing =
                service.store().write(room, [&](ChatThread& r) { r.shareName = registered->name; });
            co_await std::move(writing);
            service.log(QStringLiteral("§6bd.21 room ") + room->id +
                        QStringLiteral(" share name stamped = ") + registered->name);
        }
        ++count;
    }
    if (shares->roomShareRevision() != before) {
        co_await shares->pushFolderAcl();
        service.log(QStringLiteral("§6bd.3 room share registry reseeded: ") +
                    QString::number(count));
    } else if (count == 0) {
        service.log(QString::fromUtf8("§6bd.4 reseed 0건: 방 ") + QString::number(rooms.size()) +
                    QString::fromUtf8("개, 등록된 공유 ") +
                    QString::number(shares->shares().size()) +
                    QString::fromUtf8("개 — 방 폴더가 공유로 등록돼 있지 않다"));
    }
    co_return count;
}

QString shareWebUrl(const QString& host, const QString& share, const QString& sub) {
    QString url = QStringLiteral("http://[") + host + QStringLiteral("]:9800/") +
                  encodeUriComponent(share) + u'/';
    QStringList parts;
    for (const QString& s : sub.split(u'/', Qt::SkipEmptyParts)) parts << encodeUriComponent(s);
    if (!parts.isEmpty()) url += parts.join(u'/') + u'/';
    return url;
}

QString shareFileWebUrl(const QString& host, const QString& share, const QString& path) {
    QString p = path;
    p.replace(u'\\', u'/');
    QStringList parts;
    for (const QString& s : p.split(u'/', Qt::SkipEmptyParts)) parts << encodeUriComponent(s);
    return QStringLiteral("http://[") + host + QStringLiteral("]:9800/") +
           encodeUriComponent(share) + u'/' + parts.join(u'/');
}

std::optional<QString> roomShareWebUrl(ChatService& service, const ThreadPtr& room) {
    if (!room) return std::nullopt;
    const qint64 vid = service.roomHostVidOf(*room);
    if (vid == 0 || !room->folder || room->folder->trimmed().isEmpty()) return std::nullopt;
    const QString host = ulaForVid(vid);
    if (host.isEmpty()) return std::nullopt;
    const auto name = roomShareNameOf(service, room);
    if (!name || name->isEmpty()) return std::nullopt;
    return shareWebUrl(host, *name);
}

}  // namespace vq::app
