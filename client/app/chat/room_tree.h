#pragma once
// The room tree's rules that need no store: the plan of a move under another room (a
// decision table over the facts the service gathers), the names of rooms, and when a
// room was created. Rooms sit at most three levels deep: a room moves only under a room
// of depth 0 or 1.
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace vq::app {

// In this order; the screens show a text per plan.
enum class RoomMovePlan {
    move,      // the tree changes and the folder moves with it
    treeOnly,  // the tree changes, the folder stays (the user picked it)
    denyNotRoom,
    denyGuest,
    denyHasKids,
    denyBusy,
    denySelf,
    denySameParent,
    denyDepth,
    denyPathTooLong,  // also: the folder could not be moved
};
QString toString(RoomMovePlan plan);

// Longest path a moved folder may hold (characters), so the tree stays usable where
// paths are limited.
inline constexpr int kRoomPathLimit = 260;

struct RoomMoveQuote {
    RoomMovePlan plan = RoomMovePlan::denyNotRoom;
    QString fromPath;  // the room's folder, "" when none
    QString toPath;    // where it would go, "" when none can be named
    qint64 fileCount = 0;
    qint64 byteCount = 0;
    qint64 longestPath = 0;
    int pathLimit = kRoomPathLimit;
    std::optional<QString> fromParentTitle;
    std::optional<QString> toParentTitle;
};

// What the service knows of a move before any file is touched.
struct RoomMoveFacts {
    bool roomIsRoom = false;  // false also when the room is missing
    bool roomIsGuest = false;
    bool targetIsSelf = false;
    bool roomHasKids = false;
    bool sameParent = false;  // its parent is already the target (none = none)
    bool targetGiven = false;
    bool targetIsRoom = false;  // false also when the target is missing
    int targetDepth = 0;
    bool roomWorking = false;  // an AI or a job works in it
    bool folderPinned = false;
    qint64 longestPath = 0;
};

// The first rule that applies, in the order the screens explain them.
RoomMovePlan planRoomMove(const RoomMoveFacts& f);

// Trimmed, runs of white space made one blank, lower case.
QString normalizeRoomName(const QString& name);
// The first title whose normalised form equals the name's, as written; none for a
// blank name.
std::optional<QString> duplicateRoomName(const QString& name, const QStringList& titles);
// The creation time an id carries (its milliseconds before the first "_"), as a local
// time; none when that is no number or lies before 2000.
std::optional<QDateTime> roomCreatedAtFromId(const QString& id);

}  // namespace vq::app
