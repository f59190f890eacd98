#include "chat/files/share_grants.h"

#include <QSet>

#include "chat/chat_service.h"
#include "chat/files/attachments.h"
#include "chat/shares/room_shares.h"
#include "chat/shares/share_core.h"

namespace vq::app {

QList<ShareRef> myShareRefsIn(const ChatService& service, const ChatThread& room) {
    const qint64 own = ownVidOf(service);
    const QString me = service.selfEmail().trimmed().toLower();
    QList<ShareRef> out;
    for (const auto& m : room.messages) {
        if (m.sender && !m.sender->trimmed().isEmpty() && m.sender->trimmed().toLower() != me)
            continue;
        for (const QString& a : m.attachments) {
            const auto ref = ShareRef::parse(a);
            if (ref && ref->vid == own) out << *ref;
        }
    }
    return out;
}

QCoro::Task<QStringList> grantShareRefs(ChatService& service, ThreadPtr room,
                                        QList<ShareRef> refs) {
    QStringList warnings;
    if (!room) co_return warnings;
    const RoomAccounts ra = roomAccounts(service, *room);
    for (const QString& e : ra.unresolved)
        warnings << e + QString::fromUtf8(
                            ": 계정을 알 수 없어 접근권을 주지 못함(그 사람이 방에 들어온 뒤 다시 "
                            "첨부)");
    ChatAppCore* core = service.appCore();
    ChatShareCore* shares = service.hooks().shareCore(service);
    const qint64 own = ownVidOf(service);
    const qint64 account = core ? core->accountId().value_or(0) : 0;
    if (own == 0 || account == 0 || !shares) {
        warnings << QString::fromUtf8("내 기기 정보가 아직 없어 접근권을 주지 못함");
        co_return warnings;
    }
    shares->loadAcl();
    const auto self = core->ownDevice();
    const QList<coordinator::DeviceShareGrant> grants =
        self ? self->shares : QList<coordinator::DeviceShareGrant>();
    bool granted = false;
    for (const auto& [id, email] : ra.accounts) {
        const coordinator::DeviceShareGrant* grant = nullptr;
        for (const auto& g : grants)
            if (g.granteeAccountId == id) grant = &g;
        if (!grant) {
            std::optional<QString> failure;
            try {
                const auto token = co_await shares->issueRoomInviteToken(1, own, account, room->id);
                if (!token || !co_await shares->redeemRoomInviteToken(id, *token))
                    failure = QString::fromUtf8("코디네이터 불달");
            } catch (const std::exception& e) {
                failure = QString::fromUtf8(e.what());
            }
            if (failure) {
                warnings << email + QString::fromUtf8(": 이 기기 도달권 부여 실패(") + *failure +
                                u')';
                continue;
            }
            service.log(QString::fromUtf8("§5 공유폴더 첨부: ") + email +
                        QString::fromUtf8("(계정 ") + QString::number(id) +
                        QString::fromUtf8(")에게 이 기기 CAP_FOLDER grant 부여"));
            granted = true;
        } else if ((grant->capabilities & 1) == 0) {
            warnings << email + QString::fromUtf8(
                                    ": 이 기기에 폴더 권한이 없음 — 콘솔에서 「폴더」를 켜 주세요");
        }
        for (const auto& ref : refs) shares->addFileGrant(ref.share, id, ref.path);
    }
    if (granted)
        service.log(QString::fromUtf8(
            "§5 공유폴더 첨부: 새 grant의 주소는 다음 기기 동기화 틱에 게이트로 간다"));
    co_await shares->pushFolderAcl();
    co_return warnings;
}

QCoro::Task<> regrantShareRefs(ChatService& service, ThreadPtr room) {
    if (!room) co_return;
    const QList<ShareRef> refs = myShareRefsIn(service, *room);
    if (refs.isEmpty()) co_return;
    try {
        co_await grantShareRefs(service, room, refs);
    } catch (const std::exception& e) {
        service.log(QString::fromUtf8("§5 공유폴더 첨부 재부여 실패(") + room->id +
                    QStringLiteral("): ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<> revokeShareRefs(ChatService& service, ThreadPtr room, QList<qint64> accounts) {
    if (!room) co_return;
    ChatShareCore* shares = service.hooks().shareCore(service);
    const QList<ShareRef> mine = myShareRefsIn(service, *room);
    if (mine.isEmpty() || !shares) co_return;
    shares->loadAcl();
    for (const qint64 id : accounts) {
        QSet<QString> keep;
        for (const auto& other : service.roomThreads()) {
            if (other->id == room->id) continue;
            if (!roomAccounts(service, *other).ids().contains(id)) continue;
            for (const auto& ref : myShareRefsIn(service, *other))
                keep.insert(shares->fileKey(ref.share, ref.path));
        }
        QList<QString> drop;
        for (const auto& ref : mine) {
            const QString key = shares->fileKey(ref.share, ref.path);
            if (!keep.contains(key) && !drop.contains(key)) drop << key;
        }
        if (!drop.isEmpty()) shares->removeFileGrants(id, drop);
    }
    co_await shares->pushFolderAcl();
}

QCoro::Task<> revokeRoomShareRefs(ChatService& service, ThreadPtr room) {
    if (!room || !room->isRoom) co_return;
    try {
        auto revokeShareRefsTask =
            revokeShareRefs(service, room, roomAccounts(service, *room).ids());
        co_await std::move(revokeShareRefsTask);
    } catch (const std::exception& e) {
        service.log(QString::fromUtf8("§5 공유폴더 첨부 회수 실패(") + room->id +
                    QStringLiteral("): ") + QString::fromUtf8(e.what()));
    }
}

}  // namespace vq::app
