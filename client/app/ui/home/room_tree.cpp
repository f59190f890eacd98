#include "ui/home/room_tree.h"

#include <QDateTime>
#include <QHash>

#include <algorithm>
#include <functional>

#include "ui/home/home_texts.h"

namespace vq::home {

using namespace home_texts;

namespace {

QHash<QString, int> indexById(const QList<HomeThread>& threads) {
    QHash<QString, int> index;
    index.reserve(threads.size());
    for (int i = 0; i < threads.size(); ++i)
        if (!index.contains(threads[i].id)) index.insert(threads[i].id, i);
    return index;
}

}  // namespace

QList<TreeRow> treeRows(const QList<HomeThread>& threads, const QSet<QString>& collapsed) {
    const int n = static_cast<int>(threads.size());
    const QHash<QString, int> index = indexById(threads);
    auto parentOf = [&](int i) -> int {
        const QString& p = threads[i].parentId;
        if (p.isEmpty()) return -1;
        return index.value(p, -1);
    };
    // A thread is a child only when its chain of parents ends at a root in time.
    std::vector<int> parent(n, -1);
    for (int i = 0; i < n; ++i) {
        int cur = i;
        bool reaches = false;
        for (int hop = 0; hop <= kMaxParentHops; ++hop) {
            const int p = parentOf(cur);
            if (p < 0) {
                reaches = true;
                break;
            }
            cur = p;
        }
        if (reaches) parent[i] = parentOf(i);
    }
    std::vector<QList<int>> kids(n);
    QList<int> roots;
    for (int i = 0; i < n; ++i) {
        if (parent[i] < 0)
            roots.append(i);
        else
            kids[parent[i]].append(i);
    }

    // Each thread sits at one depth of the forest, so its group time is computed once.
    std::vector<qint64> group(n, -1);
    std::function<qint64(int, int)> groupTs = [&](int i, int depth) -> qint64 {
        if (group[i] >= 0) return group[i];
        const HomeThread& t = threads[i];
        qint64 ts = t.lastHumanAt > 0 ? t.lastHumanAt : t.updatedAt;
        if (depth <= kGroupTsDepth)
            for (int k : kids[i]) ts = std::max(ts, groupTs(k, depth + 1));
        group[i] = std::max<qint64>(ts, 0);
        return group[i];
    };
    auto newestFirst = [&](QList<int>& list, int depth) {
        for (int i : list) groupTs(i, depth);
        std::stable_sort(list.begin(), list.end(),
                         [&](int a, int b) { return group[a] > group[b]; });
    };
    newestFirst(roots, 0);

    QList<TreeRow> rows;
    rows.reserve(n);
    std::function<void(int, int)> emitRow = [&](int i, int depth) {
        TreeRow row;
        row.index = i;
        row.depth = depth;
        row.hasKids = !kids[i].isEmpty();
        row.collapsed = collapsed.contains(threads[i].id);
        newestFirst(kids[i], depth + 1);
        row.kids = kids[i];
        rows.append(row);
        if (row.hasKids && !row.collapsed && depth + 1 <= kMaxShownDepth)
            for (int k : kids[i]) emitRow(k, depth + 1);
    };
    for (int r : roots) emitRow(r, 0);
    return rows;
}

int roomDepthOf(const QList<HomeThread>& threads, const QString& id) {
    const QHash<QString, int> index = indexById(threads);
    QSet<QString> seen;
    int depth = 0;
    int cur = index.value(id, -1);
    while (cur >= 0) {
        const HomeThread& t = threads[cur];
        if (t.parentId.isEmpty() || seen.contains(t.id)) break;
        seen.insert(t.id);
        const int p = index.value(t.parentId, -1);
        if (p < 0) break;
        ++depth;
        if (depth >= 11) break;
        cur = p;
    }
    return depth;
}

bool roomHasKids(const QList<HomeThread>& threads, const QString& id) {
    return std::any_of(threads.begin(), threads.end(),
                       [&](const HomeThread& t) { return t.parentId == id; });
}

std::optional<RoomMovePlan> canDropRoom(const QList<HomeThread>& threads, const QString& dragged,
                                        const std::optional<QString>& target) {
    const HomeThread* room = nullptr;
    const HomeThread* to = nullptr;
    for (const HomeThread& t : threads) {
        if (!room && t.id == dragged) room = &t;
        if (target && !to && t.id == *target) to = &t;
    }
    if (!room) return std::nullopt;
    if (!room->isRoom) return RoomMovePlan::denyNotRoom;
    if (room->guest) return RoomMovePlan::denyGuest;
    if (target && *target == dragged) return RoomMovePlan::denySelf;
    if (roomHasKids(threads, dragged)) return RoomMovePlan::denyHasKids;
    if (room->parentId == target.value_or(QString())) return RoomMovePlan::denySameParent;
    if (target) {
        if (!to || !to->isRoom) return RoomMovePlan::denyNotRoom;
        if (roomDepthOf(threads, *target) > 1) return RoomMovePlan::denyDepth;
    }
    if (room->working || room->busy) return RoomMovePlan::denyBusy;
    return room->folderPinned ? RoomMovePlan::treeOnly : RoomMovePlan::move;
}

bool dropAccepted(const std::optional<RoomMovePlan>& plan) {
    return plan == RoomMovePlan::move || plan == RoomMovePlan::treeOnly;
}

QString cleanText(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        const ushort u = c.unicode();
        const bool control =
            u <= 0x08 || u == 0x0B || u == 0x0C || (u >= 0x0E && u <= 0x1F) || u == 0x7F;
        if (!control) out.append(c);
    }
    return out;
}

QString displayTitle(const HomeThread& thread) {
    const QString title = cleanText(thread.title);
    return title.trimmed().isEmpty() ? vq::tr(kNewChatTitle) : title;
}

namespace {

// The first line with text of a message, cleaned; empty when none.
QString firstLine(const QString& text) {
    const QString cleaned = cleanText(text).trimmed();
    for (const QString& line : cleaned.split(u'\n')) {
        const QString t = line.trimmed();
        if (!t.isEmpty()) return t;
    }
    return {};
}

}  // namespace

QString previewText(std::span<const HomeMessage> messages, const QString& storedPreview,
                    const QString& storedRole) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->role == ChatRole::system) continue;
        const QString line = firstLine(it->text);
        if (line.isEmpty()) continue;
        return it->role == ChatRole::user && it->mine ? vq::tr(kMePrefix) + line : line;
    }
    const QString line = firstLine(storedPreview);
    if (line.isEmpty()) return {};
    return storedRole == u"user" ? vq::tr(kMePrefix) + line : line;
}

QString whenText(qint64 secs, qint64 nowMs) {
    if (secs <= 0) return {};
    const QDateTime at = QDateTime::fromSecsSinceEpoch(secs).toLocalTime();
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(nowMs).toLocalTime();
    const QDate d = at.date();
    if (d == now.date())
        return QStringLiteral("%1:%2")
            .arg(at.time().hour(), 2, 10, QLatin1Char('0'))
            .arg(at.time().minute(), 2, 10, QLatin1Char('0'));
    if (d.year() == now.date().year()) return QStringLiteral("%1/%2").arg(d.month()).arg(d.day());
    return QStringLiteral("%1.%2.%3").arg(d.year()).arg(d.month()).arg(d.day());
}

QString bytesText(qint64 bytes) {
    constexpr double kGiB = 1024.0 * 1024 * 1024, kMiB = 1024.0 * 1024;
    const double b = static_cast<double>(bytes);
    if (b >= kGiB) return QString::number(b / kGiB, 'f', 1) + QStringLiteral("GB");
    if (b >= kMiB) return QString::number(b / kMiB, 'f', 1) + QStringLiteral("MB");
    if (bytes >= 1024) return QString::number(b / 1024, 'f', 0) + QStringLiteral("KB");
    return QString::number(bytes) + QStringLiteral("B");
}

QString badgeText(int unread) {
    if (unread <= 0) return {};
    return unread > 99 ? QStringLiteral("99+") : QString::number(unread);
}

QString hostDownSinceText(qint64 sinceSecs, qint64 nowMs) {
    if (sinceSecs <= 0) return {};
    const QDateTime at = QDateTime::fromSecsSinceEpoch(sinceSecs).toLocalTime();
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(nowMs).toLocalTime();
    const QString hm = QStringLiteral("%1:%2")
                           .arg(at.time().hour(), 2, 10, QLatin1Char('0'))
                           .arg(at.time().minute(), 2, 10, QLatin1Char('0'));
    if (at.date() == now.date()) return hm;
    return QStringLiteral("%1/%2 ")
               .arg(at.date().month(), 2, 10, QLatin1Char('0'))
               .arg(at.date().day(), 2, 10, QLatin1Char('0')) +
           hm;
}

QString hostDownLine(qint64 lastSeenSecs, qint64 nowMs) {
    const QString since = hostDownSinceText(lastSeenSecs, nowMs);
    return since.isEmpty() ? vq::tr(kOffline) : trArg(kOfflineSince, since);
}

QString moveDenyText(RoomMovePlan plan, const RoomMoveQuote& quote) {
    switch (plan) {
        case RoomMovePlan::denyHasKids:
            return vq::tr(kDenyHasKids);
        case RoomMovePlan::denyDepth:
            return vq::tr(kDenyDepth);
        case RoomMovePlan::denyBusy:
            return vq::tr(kDenyBusy);
        case RoomMovePlan::denyGuest:
            return vq::tr(kGuestNoMove);
        case RoomMovePlan::denyPathTooLong:
            return trArg(kDenyPathTooLong, QString::number(quote.pathLimit),
                         QString::number(quote.longestPath));
        case RoomMovePlan::denySameParent:
            return vq::tr(kDenySameParent);
        default:
            return vq::tr(kDenyOther);
    }
}

}  // namespace vq::home
