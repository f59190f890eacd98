#include "chat/members/guest_plans.h"

#include <algorithm>

#include "util/json_fields.h"
#include "util/overlay_address.h"

namespace vq::app::members {

namespace jf = json;

QList<coordinator::DeviceShareGrant> grantsForVid(
    const std::optional<coordinator::RemoteDevice>& own, qint64 vid, qint64 mask) {
    QList<coordinator::DeviceShareGrant> out;
    if (!own || vid == 0) return out;
    const QString address = overlayAddressFor(vid);
    for (const auto& g : own->shares)
        if ((g.capabilities & mask) != 0 && g.granteeIpv4 == address) out.append(g);
    return out;
}

GuestIdentity planGuestIdentity(const std::optional<coordinator::RemoteDevice>& own, qint64 vid) {
    GuestIdentity who;
    for (const auto& g : grantsForVid(own, vid, kCapAi | kCapReach)) {
        if (!who.account && g.granteeAccountId != 0) who.account = g.granteeAccountId;
        if (!who.email && !g.granteeEmail.trimmed().isEmpty()) who.email = g.granteeEmail.trimmed();
    }
    return who;
}

QString looseEmail(const QString& email) {
    return email.trimmed().toLower();
}

std::optional<qint64> planAccountForGranteeEmail(
    const std::optional<coordinator::RemoteDevice>& own, const QString& email) {
    if (!own) return std::nullopt;
    const QString want = looseEmail(email);
    if (want.isEmpty()) return std::nullopt;
    for (const auto& g : own->shares)
        if (g.ai() && g.granteeAccountId != 0 && looseEmail(g.granteeEmail) == want)
            return g.granteeAccountId;
    return std::nullopt;
}

bool planGuestRoomMemberConfirmed(std::optional<qint64> account,
                                  const std::optional<QString>& email,
                                  const QSet<qint64>& roomAccounts, const QStringList& members) {
    if (account && *account != 0 && roomAccounts.contains(*account)) return true;
    const QString e = email ? looseEmail(*email) : QString();
    if (e.isEmpty()) return false;
    return std::any_of(members.begin(), members.end(),
                       [&](const QString& m) { return looseEmail(m) == e; });
}

bool planGuestRoomRemoved(std::optional<qint64> account, const std::optional<QString>& email,
                          const QSet<qint64>& roomAccounts, const QStringList& members,
                          bool wasMember) {
    if (!account || *account == 0 || !wasMember) return false;
    return !planGuestRoomMemberConfirmed(account, email, roomAccounts, members);
}

std::optional<QString> planGuestSenderEmail(const GuestIdentity& who, qint64 vid,
                                            const QList<QPair<qint64, QString>>& roomAccounts,
                                            const QStringList& members,
                                            const QList<RoomBot>& bots) {
    if (who.account && *who.account != 0) {
        for (const auto& [id, email] : roomAccounts)
            if (id == *who.account && !email.trimmed().isEmpty()) return email.trimmed();
    }
    if (who.email) {
        const QString e = looseEmail(*who.email);
        for (const QString& m : members)
            if (!e.isEmpty() && looseEmail(m) == e) return m.trimmed();
    }
    for (const RoomBot& b : bots)
        if (b.vid == vid && !b.owner.trimmed().isEmpty()) return b.owner.trimmed();
    return std::nullopt;
}

GuestPollAction classifyGuestPollError(int status, const QString& body) {
    if (status == 200) return GuestPollAction::serveClear;
    if (status == 403 || status == 404)
        return body.contains(QStringLiteral("removed-from-room")) ? GuestPollAction::removedDrop
                                                                  : GuestPollAction::markHostGone;
    return GuestPollAction::retryKeep;
}

qint64 guestBackoffSecs(int failures) {
    const int n = std::clamp(failures, 1, 5);
    return std::min<qint64>(qint64(10) << (n - 1), 120);
}

bool guestUnreachableLogged(int failures) {
    return failures == 1 || failures == 5 || (failures > 0 && failures % 20 == 0);
}

QList<GuestRoomBinding> readGuestRoomList(const Json& j) {
    QList<GuestRoomBinding> out;
    if (!j.is_array()) return out;
    for (const auto& e : j) {
        if (!e.is_object()) break;
        GuestRoomBinding b;
        try {
            b = GuestRoomBinding::fromJson(e);
        } catch (const jf::FieldError&) {
            break;
        }
        if (!b.roomId.isEmpty() && b.hostVid != 0) out.append(b);
    }
    return out;
}

GuestSummary GuestSummary::fromJson(const Json& j) {
    if (!j.is_object()) throw jf::FieldError("room summary is not an object");
    GuestSummary s;
    s.msgs = jf::integer(j, "msgs", -1);
    s.read = jf::optInteger(j, "read");
    for (const auto& v : jf::list(j, "botVids")) s.botVids.append(jf::truncNumber(v, "botVids"));
    s.hostVid = jf::number(j, "hostVid", 0);
    s.membersN = jf::optInteger(j, "membersN");
    s.dirLang = jf::optText(j, "dirLang");
    s.lastRole = jf::optText(j, "lastRole");
    s.aiDone = jf::boolean(j, "aiDone", false);
    s.title = jf::optText(j, "title");
    s.updatedAt = jf::optInteger(j, "updatedAt");
    s.lastPreview = jf::optText(j, "lastPreview");
    return s;
}

}  // namespace vq::app::members
