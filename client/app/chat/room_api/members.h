#pragma once
// The room host's member requests: bots, the host binding, members let go, invitations,
// joining and a public host's member folder. Who the caller is comes from the
// connection, never from these bodies: the e-mails and accounts they carry are
// informational.
#include "chat/room_api/threads.h"

namespace vq::app::room_api {

// POST /bot: a device attached to a room as its bot ("add") or detached ("remove").
// Numbers are truncated; members of the wrong type are refused.
struct BotChange {
    VQ_ROOM_ROUTE(BotChange, "POST", "/bot", true, true);
    QString id;
    QString op = QStringLiteral("add");
    qint64 vid = 0;
    std::optional<QString> ownerEmail;
    std::optional<QString> deviceName;
    std::optional<QString> aiSource;
    std::optional<QString> email;  // the one who asked (not read by the host)

    QString ownerEmailOr() const { return ownerEmail.value_or(QString()); }
    QString deviceNameOr() const { return deviceName.value_or(QString()); }
    QString aiSourceOr() const { return aiSource.value_or(QStringLiteral("mine")); }
};

// POST /roombind: a host of this account says it serves a room (or no longer does).
struct RoomBind {
    VQ_ROOM_ROUTE(RoomBind, "POST", "/roombind", true, true);
    QString id;
    QString op = QStringLiteral("add");
    std::optional<qint64> hostVid;
    QString hostName;
    QString title;
    std::optional<qint64> hostAccount;
};

// POST /room/member/remove.
struct RemoveMember {
    VQ_ROOM_ROUTE(RemoveMember, "POST", "/room/member/remove", true, true);
    QString id;
    QString email;
    std::optional<QString> by;  // the remover (not read by the host)
};

// POST /room/invite: a new invitation of the host's own.
struct CreateInvite {
    VQ_ROOM_ROUTE(CreateInvite, "POST", "/room/invite", true, true);
    QString id;
};

// POST /room/invite/register: an invitation the coordination server issued. The room
// is the record's; the "id" query only says which room the caller meant.
struct RegisterInvite {
    VQ_ROOM_ROUTE(RegisterInvite, "POST", "/room/invite/register", false, true);
    std::optional<QString> id;
    Json invite = Json::object();
};

// GET /room/invites.
struct ListInvites {
    VQ_ROOM_ROUTE(ListInvites, "GET", "/room/invites", true, false);
    QString id;
};

// POST /room/invite/revoke (a "code" of the wrong type is an empty one).
struct RevokeInvite {
    VQ_ROOM_ROUTE(RevokeInvite, "POST", "/room/invite/revoke", true, true);
    QString id;
    QString code;
};

// POST /join: a key to redeem, or the room after a redemption at the coordination
// server. Members of the wrong type count as absent; the device name is trimmed.
struct Join {
    VQ_ROOM_ROUTE(Join, "POST", "/join", false, true);
    QString roomId;      // "room_id"; empty: not sent
    QString key;         // empty: not sent
    QString deviceName;  // trimmed
    std::optional<QString> email;
    std::optional<qint64> account;
};
// Its answer: the room joined and its title. The room is needed; a title missing or not
// a text is an empty one.
struct JoinReply {
    VQ_ROOM_REPLY(JoinReply);
    QString roomId;
    QString title;
    // The title in any answer to a join (empty when it holds none), for a caller that
    // counts whatever the host answered as joined.
    static QString titleOf(const Json& answer);
};

// GET /memberdir: the caller's member folder on a public host.
struct MemberDir {
    VQ_ROOM_ROUTE(MemberDir, "GET", "/memberdir", false, false);
};

}  // namespace vq::app::room_api
