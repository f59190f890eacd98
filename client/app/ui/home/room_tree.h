#pragma once
// The room list's decisions as plain functions of the snapshot: the tree order, what a
// drop would do, and the texts of a row (preview, time, size, badge, deny reasons).
//
//   QList<TreeRow> rows = treeRows(snapshot.rooms(), collapsedIds);
//   for (const TreeRow& r : rows) paint(threads[r.index], r.depth, r.hasKids, r.collapsed);
//
// Rooms form a tree through their parent ids, three levels at most on screen. Parent ids
// come from hosts and mirrors too, so they may name a missing room or loop back: a thread
// whose chain does not end at a root within kMaxParentHops hops is shown as a root.

#include <QList>
#include <QSet>
#include <QString>

#include <optional>
#include <span>

#include "ui/home/home_backend.h"

namespace vq::home {

inline constexpr int kMaxParentHops = 8;
// Group times are lifted by descendants down to this recursion depth.
inline constexpr int kGroupTsDepth = 7;
// Rows deeper than this are never shown.
inline constexpr int kMaxShownDepth = 2;

struct TreeRow {
    int index = 0;  // into the list given to treeRows
    int depth = 0;  // 0 for a root
    bool hasKids = false;
    bool collapsed = false;
    QList<int> kids;  // indexes of the children, newest group first
};

// The rows to show, depth first: roots newest first by group time (ties keep the list's
// order), then each expanded row's children the same way, down to depth 2.
QList<TreeRow> treeRows(const QList<HomeThread>& threads, const QSet<QString>& collapsed);

// The service's tree facts over a snapshot: ancestors followed (a loop stops at the first
// repeated id, at most 11), and whether any thread names the room as its parent.
int roomDepthOf(const QList<HomeThread>& threads, const QString& id);
bool roomHasKids(const QList<HomeThread>& threads, const QString& id);

// What dropping `dragged` on `target` (none: the empty list area, the top level) would
// do; none when the dragged thread is not in the list. Only move and treeOnly are
// accepted (dropAccepted).
std::optional<RoomMovePlan> canDropRoom(const QList<HomeThread>& threads, const QString& dragged,
                                        const std::optional<QString>& target);
bool dropAccepted(const std::optional<RoomMovePlan>& plan);

// Control characters (U+0000–U+0008, U+000B, U+000C, U+000E–U+001F, U+007F) removed.
QString cleanText(const QString& text);
// The title shown for a thread: cleaned, "New chat" when empty.
QString displayTitle(const HomeThread& thread);

// One line from the newest message that has text (system messages skipped), "Me: " before
// a user's; else the stored last preview the same way; else empty. Messages oldest first.
QString previewText(std::span<const HomeMessage> messages, const QString& storedPreview = {},
                    const QString& storedRole = {});

// The local time of an update: "09:05" today, "3/7" this year, "2025.3.7" before; "" for
// 0 or less.
QString whenText(qint64 secs, qint64 nowMs);
// "1.5GB", "12.0MB", "3KB", "512B".
QString bytesText(qint64 bytes);
// The unread badge: "" for none, "99+" above 99.
QString badgeText(int unread);
// The offline line of a guest room whose host is unreachable.
QString hostDownLine(qint64 lastSeenSecs, qint64 nowMs);
// "" for 0 or less; "HH:mm" on the same local day as now, else "MM/dd HH:mm". Seconds.
QString hostDownSinceText(qint64 sinceSecs, qint64 nowMs);

// The snack for a plan the move ended with (or was refused with).
QString moveDenyText(RoomMovePlan plan, const RoomMoveQuote& quote);

}  // namespace vq::home
