#pragma once
// The decisions behind guest rooms and callers of other accounts, as pure functions of
// what they read: who a caller is from the grants this device gave, whether it still
// belongs to a room, what the poll of a guest room does after an answer or a failure.
// ChatService applies them to its own state (members/guest_access.cpp,
// members/guest_rooms.cpp); tests and the fuzzer call them directly.
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

#include "chat/chat_records.h"
#include "util/device_records.h"

namespace vq::app::members {

// Capability bits of a share grant: the AI engine, and reach (rooms, the AI host).
inline constexpr qint64 kCapAi = 8;
inline constexpr qint64 kCapReach = 16;

// Who a caller of another account is: the grantee account and e-mail of the grants this
// device gave to it. A grant is the caller's when it names the caller's overlay IPv4
// (the address its vid gives); nothing the caller sends plays a part.
struct GuestIdentity {
    std::optional<qint64> account;
    std::optional<QString> email;
    bool known() const { return account.has_value() || email.has_value(); }
};

// The grants of `own` that name the device `vid` and carry one of the `mask` bits.
QList<coordinator::DeviceShareGrant> grantsForVid(
    const std::optional<coordinator::RemoteDevice>& own, qint64 vid, qint64 mask);
// The account is the first grantee account other than 0, the e-mail the first one not
// blank (trimmed), over the grants with the AI or reach bit.
GuestIdentity planGuestIdentity(const std::optional<coordinator::RemoteDevice>& own, qint64 vid);
// The grantee account of the first AI grant with an account whose e-mail matches (loose).
std::optional<qint64> planAccountForGranteeEmail(
    const std::optional<coordinator::RemoteDevice>& own, const QString& email);

// Trimmed and lower-cased.
QString looseEmail(const QString& email);

// The caller belongs to the room: its account is one of the room's accounts, or its
// e-mail one of the members (loose).
bool planGuestRoomMemberConfirmed(std::optional<qint64> account,
                                  const std::optional<QString>& email,
                                  const QSet<qint64>& roomAccounts, const QStringList& members);
// The caller is told it was removed: it has an identified account that is no confirmed
// member and that once was one (`wasMember`). Everyone else gets the refusal a room that
// does not exist gets, so that the answer tells no stranger which rooms there are.
bool planGuestRoomRemoved(std::optional<qint64> account, const std::optional<QString>& email,
                          const QSet<qint64>& roomAccounts, const QStringList& members,
                          bool wasMember);
// The member e-mail the caller speaks for: the e-mail the room's accounts give for its
// account, else the member equal to its e-mail, else the owner of a bot of its vid.
std::optional<QString> planGuestSenderEmail(const GuestIdentity& who, qint64 vid,
                                            const QList<QPair<qint64, QString>>& roomAccounts,
                                            const QStringList& members, const QList<RoomBot>& bots);

// ---- the poll of a guest room

// What a host's HTTP error means for a guest room.
enum class GuestPollAction { retryKeep, serveClear, markHostGone, removedDrop };
GuestPollAction classifyGuestPollError(int status, const QString& body);

// The pause after the n-th consecutive unreachable poll (n ≥ 1): 10, 20, 40, 80, then
// 120 seconds.
qint64 guestBackoffSecs(int failures);
// The unreachable line is written at the 1st, the 5th and every 20th failure.
bool guestUnreachableLogged(int failures);
// The room shows its host as down from the 2nd failure.
inline bool guestHostDownAfter(int failures) {
    return failures >= 2;
}

// Reads "guest_rooms.json": the bindings with a room id and a host vid, in order; a
// binding that does not read, and everything after it, is left out. Anything but an
// array reads as none.
QList<GuestRoomBinding> readGuestRoomList(const Json& j);

// What a room summary ("/roommeta") carries for a guest room's shell; a value of the
// wrong type throws json::FieldError.
struct GuestSummary {
    qint64 msgs = -1;
    std::optional<qint64> read;
    QList<qint64> botVids;
    qint64 hostVid = 0;
    std::optional<qint64> membersN;
    std::optional<QString> dirLang;
    std::optional<QString> lastRole;
    bool aiDone = false;
    std::optional<QString> title;
    std::optional<qint64> updatedAt;
    std::optional<QString> lastPreview;
    static GuestSummary fromJson(const Json& j);
};

}  // namespace vq::app::members
