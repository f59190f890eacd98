#include "chat/room_tree.h"

#include <QRegularExpression>

namespace vq::app {

QString toString(RoomMovePlan plan) {
    switch (plan) {
        case RoomMovePlan::move:
            return QStringLiteral("move");
        case RoomMovePlan::treeOnly:
            return QStringLiteral("treeOnly");
        case RoomMovePlan::denyNotRoom:
            return QStringLiteral("denyNotRoom");
        case RoomMovePlan::denyGuest:
            return QStringLiteral("denyGuest");
        case RoomMovePlan::denyHasKids:
            return QStringLiteral("denyHasKids");
        case RoomMovePlan::denyBusy:
            return QStringLiteral("denyBusy");
        case RoomMovePlan::denySelf:
            return QStringLiteral("denySelf");
        case RoomMovePlan::denySameParent:
            return QStringLiteral("denySameParent");
        case RoomMovePlan::denyDepth:
            return QStringLiteral("denyDepth");
        case RoomMovePlan::denyPathTooLong:
            return QStringLiteral("denyPathTooLong");
    }
    return QStringLiteral("denyNotRoom");
}

RoomMovePlan planRoomMove(const RoomMoveFacts& f) {
    if (!f.roomIsRoom) return RoomMovePlan::denyNotRoom;
    if (f.roomIsGuest) return RoomMovePlan::denyGuest;
    if (f.targetIsSelf) return RoomMovePlan::denySelf;
    if (f.roomHasKids) return RoomMovePlan::denyHasKids;
    if (f.sameParent) return RoomMovePlan::denySameParent;
    if (f.targetGiven && !f.targetIsRoom) return RoomMovePlan::denyNotRoom;
    if (f.targetGiven && f.targetDepth > 1) return RoomMovePlan::denyDepth;
    if (f.roomWorking) return RoomMovePlan::denyBusy;
    if (f.folderPinned) return RoomMovePlan::treeOnly;
    if (f.longestPath > kRoomPathLimit) return RoomMovePlan::denyPathTooLong;
    return RoomMovePlan::move;
}

QString normalizeRoomName(const QString& name) {
    // Unicode spaces too: the ideographic space of Japanese and Chinese input splits
    // words as a blank does.
    static const QRegularExpression blanks(QStringLiteral("\\s+"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    return name.trimmed().replace(blanks, QStringLiteral(" ")).toLower();
}

std::optional<QString> duplicateRoomName(const QString& name, const QStringList& titles) {
    const QString wanted = normalizeRoomName(name);
    if (wanted.isEmpty()) return std::nullopt;
    for (const QString& t : titles)
        if (normalizeRoomName(t) == wanted) return t;
    return std::nullopt;
}

std::optional<QDateTime> roomCreatedAtFromId(const QString& id) {
    bool ok = false;
    const qint64 ms = id.section(u'_', 0, 0).toLongLong(&ok);
    if (!ok || ms < 946'684'800'000) return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
}

}  // namespace vq::app
