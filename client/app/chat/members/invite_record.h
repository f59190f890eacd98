#pragma once
// A room invitation and a store's list of them. The list only grows: a revoked,
// superseded or expired invitation stays in it (and in "room_invites.json"), and a room
// has at most one active invitation per list, the newest.
//
// Life of an invitation:
//   active ──revoke / a newer one for the room / the clock reaches expiresAt──▶ inactive
// Nothing brings an inactive one back; redeeming it does not end it.
#include <QByteArray>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>
#include <optional>

#include "i18n/tr.h"

namespace vq::app {

using Json = nlohmann::ordered_json;

struct RoomInvite {
    QString roomId;
    QString code;   // 6 digits (made here) or 8 digits (the coordination server's)
    QString token;  // 48 lower-case hex digits (made here); empty for the server's codes
    qint64 createdAt = 0;
    qint64 expiresAt = 0;
    bool central = false;
    bool used = false;
    bool revoked = false;

    // Every key, in this order. A missing or null key reads as its default; a value of
    // another type throws json::FieldError. Times take any number, truncated.
    Json toJson() const;
    static RoomInvite fromJson(const Json& j);

    bool activeAt(qint64 nowSecs) const { return !revoked && !used && nowSecs < expiresAt; }
    // The link shown for copying: `joinBase` ("https://…/join/") and the key, or "".
    QString link(const QString& joinBase) const;
    friend bool operator==(const RoomInvite&, const RoomInvite&) = default;
};

class InviteList {
  public:
    const QList<RoomInvite>& items() const { return items_; }
    // Revokes the room's active invitations and appends this one.
    const RoomInvite& add(RoomInvite invite, qint64 nowSecs);
    // Revokes every invitation of the room with that code; whether one was active.
    bool revoke(const QString& roomId, const QString& code, qint64 nowSecs);
    // Every active invitation of the room; true when there was one.
    bool revokeRoom(const QString& roomId, qint64 nowSecs);
    QList<RoomInvite> active(const QString& roomId, qint64 nowSecs) const;
    // The first active invitation, in list order, whose code or (non-empty) token is `key`.
    std::optional<RoomInvite> findActive(const QString& key, qint64 nowSecs) const;
    void clear() { items_.clear(); }

    // The file's content: one array, no indentation.
    QByteArray toBytes() const;
    // Reads the file's content: nothing changes unless it is a JSON array; then the list
    // is filled in order up to the first element that does not read.
    void load(const QByteArray& bytes);

  private:
    QList<RoomInvite> items_;
};

// The key in what a user pasted: a link's last path segment, or the text itself.
QString extractInviteKey(const QString& text);
bool isCoordinatorToken(const QString& key);  // 64 hex digits, either case
bool isCoordinatorCode(const QString& key);   // exactly 8 decimal digits

// A fresh local code (100000..999999) and token (48 lower-case hex), from a secure source.
QString sixDigitCode();
QString inviteToken();

// The stages a join reports, in order.
enum class JoinStage { code, host, connect, thread, bot };
QString joinStageName(JoinStage stage);

// What a join says to the user, in the current language.
enum class InviteText {
    emptyKey,
    invalidInvite,
    loginRequired,
    noRights,
    hostNotFound,
    codeOk,
    memberWarning,
};
QString inviteText(InviteText which, AppLang lang);

}  // namespace vq::app
