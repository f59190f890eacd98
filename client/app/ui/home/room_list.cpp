#include "ui/home/room_list.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QHash>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/home/home_async.h"
#include "ui/home/home_clock.h"
#include "ui/home/home_texts.h"
#include "ui/home/new_room_dialog.h"
#include "ui/kit_texts.h"
#include "ui/live_marks.h"
#include "ui/live_marks_math.h"
#include "ui/room_dialogs.h"
#include "ui/snack_host.h"
#include "ui/vq_dialog.h"
#include "ui/vq_icon.h"
#include "ui/vq_label.h"
#include "ui/vq_room_tile.h"
#include "ui/vq_theme.h"
#include "util/app_time.h"

namespace vq::home {

using namespace home_texts;

// ---- rows

bool RoomRow::operator==(const RoomRow& o) const {
    return depth == o.depth && hasKids == o.hasKids && collapsed == o.collapsed &&
           selected == o.selected && busy == o.busy && done == o.done && thread == o.thread;
}

QList<RoomRow> buildRoomRows(const HomeSnapshot& snapshot, ListTab tab,
                             const QSet<QString>& collapsed, bool blankPaneShown) {
    const QList<HomeThread> threads = tab == ListTab::xiltalk ? snapshot.rooms() : snapshot.chats();
    const QList<TreeRow> tree = treeRows(threads, collapsed);
    QList<RoomRow> rows;
    rows.reserve(tree.size());
    for (const TreeRow& t : tree) {
        RoomRow r;
        r.thread = threads[t.index];
        r.depth = t.depth;
        r.hasKids = t.hasKids;
        r.collapsed = t.collapsed;
        r.selected =
            !blankPaneShown && !snapshot.currentId.isEmpty() && r.thread.id == snapshot.currentId;
        bool busy = r.thread.isRoom && r.thread.busy;
        bool done = r.thread.unseenDone;
        if (t.collapsed)
            for (int k : t.kids) {
                busy = busy || (threads[k].isRoom && threads[k].busy);
                done = done || threads[k].unseenDone;
            }
        r.busy = busy;
        r.done = !busy && !r.selected && done;
        rows.append(r);
    }
    return rows;
}

RowMarks rowMarks(const RoomRow& row) {
    RowMarks m;
    m.spinner = row.busy;
    if (!row.selected) {
        m.at = row.thread.mentionsMe;
        m.badge = badgeText(row.thread.unreadCount);
    }
    return m;
}

// ---- model

int RoomListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant RoomListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows_.size()) return {};
    const RoomRow& r = rows_[index.row()];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
            return displayTitle(r.thread);
        case IdRole:
            return r.thread.id;
        case RowRole:
            return QVariant::fromValue(static_cast<const void*>(&r));
        default:
            return {};
    }
}

Qt::ItemFlags RoomListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsEditable;
}

int RoomListModel::rowOf(const QString& id) const {
    for (int i = 0; i < rows_.size(); ++i)
        if (rows_[i].thread.id == id) return i;
    return -1;
}

void RoomListModel::setRows(const QList<RoomRow>& rows) {
    lastChanged_ = 0;
    QHash<QString, int> newPos;
    for (int i = 0; i < rows.size(); ++i) newPos.insert(rows[i].thread.id, i);

    for (int i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) {
        if (newPos.contains(rows_[i].thread.id)) continue;
        beginRemoveRows({}, i, i);
        rows_.removeAt(i);
        endRemoveRows();
    }
    QSet<QString> have;
    for (const RoomRow& r : rows_) have.insert(r.thread.id);
    QList<RoomRow> added;
    for (const RoomRow& r : rows)
        if (!have.contains(r.thread.id)) added.append(r);
    if (!added.isEmpty()) {
        const int n = static_cast<int>(rows_.size());
        beginInsertRows({}, n, n + static_cast<int>(added.size()) - 1);
        rows_ += added;
        endInsertRows();
        lastChanged_ += static_cast<int>(added.size());
    }

    bool sameOrder = rows_.size() == rows.size();
    for (int i = 0; sameOrder && i < rows.size(); ++i)
        sameOrder = rows_[i].thread.id == rows[i].thread.id;
    if (sameOrder) {
        for (int i = 0; i < rows.size(); ++i) {
            if (rows_[i] == rows[i]) continue;
            rows_[i] = rows[i];
            ++lastChanged_;
            emit dataChanged(index(i), index(i));
        }
        return;
    }
    // A new order: open editors and other persistent indexes follow their thread.
    emit layoutAboutToBeChanged();
    const QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    for (const QModelIndex& idx : from) to << index(newPos.value(rows_[idx.row()].thread.id));
    QHash<QString, const RoomRow*> old;
    for (const RoomRow& r : rows_) old.insert(r.thread.id, &r);
    QList<int> changed;
    for (int i = 0; i < rows.size(); ++i) {
        const RoomRow* before = old.value(rows[i].thread.id);
        if (!before || !(*before == rows[i])) changed << i;
    }
    rows_ = rows;
    changePersistentIndexList(from, to);
    emit layoutChanged();
    lastChanged_ += static_cast<int>(changed.size());
    for (int i : changed) emit dataChanged(index(i), index(i));
}

// ---- delegate

namespace {

constexpr int kIndentStep = 14;
constexpr int kChevron = 18;
constexpr int kChevronSpacer = 14;
constexpr int kRemoveSide = 13;
// What an offline room's title keeps of its line at the least (two letters and "…").
constexpr int kOfflineTitleKeeps = 28;
const char* const kFilledProperty = "vqRenameFilled";

QFont titleFont() {
    return vqFont(kVqBodyFamily, 13.5, 600);
}
QFont previewFont() {
    return vqFont(kVqBodyFamily, 12);
}
QFont timeFont() {
    return vqFont(kVqBodyFamily, 11);
}
QFont tagFont() {
    return vqFont(kVqBodyFamily, 10, 700);
}
QFont badgeFont() {
    return vqFont(kVqBodyFamily, 9.5, 700);
}

QColor alpha(QColor c, double a) {
    c.setAlphaF(a);
    return c;
}

const RoomRow* rowOf(const QModelIndex& index) {
    return static_cast<const RoomRow*>(index.data(RoomListModel::RowRole).value<const void*>());
}

struct Tag {
    enum Kind { kDot, kText, kApproval } kind;
    QString text;
    QColor color;
    QString tip;
    bool yields = false;  // left out first when the tags do not all fit
    bool state = false;   // the room's state: never left out (the second line takes it)
};

QList<Tag> tagsOf(const RoomRow& row) {
    QList<Tag> tags;
    const HomeThread& t = row.thread;
    if (t.guest) {
        tags.append({Tag::kDot,
                     {},
                     t.hostReachable ? VqColors::success() : VqColors::danger(),
                     vq::tr(t.hostReachable ? kHostConnected : kHostUnreachable)});
        QString tip = vq::tr(kRemoteTip);
        if (!t.hostLabel.trimmed().isEmpty())
            tip += u'\n' + trArg(kHostLine, t.hostLabel.trimmed());
        // The dot already marks a guest room: where room runs short, the room's state and
        // its waiting approvals matter more than the "remote" word.
        tags.append({Tag::kText, vq::tr(kRemoteTag), VqColors::textMuted(), tip, true});
        if (t.guestRemoved)
            tags.append({Tag::kText, vq::tr(kRemovedTag), VqColors::danger(), vq::tr(kRemovedTip),
                         false, true});
        else if (t.hostStoppedServing)
            tags.append({Tag::kText, vq::tr(kNotServedTag), VqColors::warning(),
                         vq::tr(kNotServedTip), false, true});
    }
    if (t.guide)
        tags.append({Tag::kText, vq::tr(kGuideTag), VqColors::accent(), vq::tr(kGuideTip)});
    if (t.pendingApprovals > 0)
        tags.append({Tag::kApproval,
                     {},
                     VqColors::warning(),
                     trArg(kApprovalTip, QString::number(t.pendingApprovals))});
    return tags;
}

int tagWidth(const Tag& tag) {
    switch (tag.kind) {
        case Tag::kDot:
            return 7;
        case Tag::kApproval:
            return 14;
        case Tag::kText:
            return QFontMetrics(tagFont()).horizontalAdvance(tag.text) + 10;
    }
    return 0;
}

// Where a row's tags go: after the title those that fit in `width`, left to right with 5
// between them; when they do not all fit, the "remote" word gives way first, and the
// room's state, when it still does not fit, goes to the second line.
struct PlacedTags {
    QList<Tag> titleLine;
    std::optional<Tag> secondLine;
};
PlacedTags placeTags(const RoomRow& row, int width) {
    QList<Tag> tags = tagsOf(row);
    int all = -5;
    for (const Tag& tag : tags) all += tagWidth(tag) + 5;
    if (all > width) tags.removeIf([](const Tag& tag) { return tag.yields; });
    PlacedTags out;
    int x = 0;
    for (const Tag& tag : tags) {
        const int w = tagWidth(tag);
        if (x + w <= width) {
            out.titleLine.append(tag);
            x += w + 5;
        } else if (tag.state) {
            out.secondLine = tag;
        } else {
            break;
        }
    }
    return out;
}

}  // namespace

RoomRowDelegate::RoomRowDelegate(app::AppTime& time, QObject* parent)
    : QStyledItemDelegate(parent), time_(time) {}

namespace {

// The right column is as wide as what it shows: the time above, the marks below.
int rightColumnWidth(const RoomRow& row, qint64 nowMs) {
    const int time =
        QFontMetrics(timeFont()).horizontalAdvance(whenText(row.thread.updatedAt, nowMs));
    const RowMarks m = rowMarks(row);
    int marks = 0;
    if (!m.badge.isEmpty())
        marks += std::max(16, QFontMetrics(badgeFont()).horizontalAdvance(m.badge) + 10) + 4;
    if (m.at) marks += 16;
    if (m.spinner) marks += 13;
    return std::max({time, marks, 20}) + 1;
}

}  // namespace

RowGeometry RoomRowDelegate::geometryFor(const QRect& rect, const RoomRow& row, qint64 nowMs) {
    RowGeometry g;
    g.background = rect.adjusted(0, 1, 0, -1);
    const int cy = rect.center().y();
    int x = rect.left() + 6 + row.depth * kIndentStep;
    if (row.hasKids) {
        g.chevron = QRect(x, cy - kChevron / 2, kChevron, kChevron);
        x += kChevron;
    } else {
        x += kChevronSpacer;
    }
    if (row.thread.isRoom) {
        const int side = static_cast<int>(marks::bubbleMetrics(row.depth > 0).side);
        g.bubble = QRect(x + 2, cy - side / 2 - 1, side, side);
        x += side + 12;
    }
    g.remove =
        QRect(rect.right() - 8 - kRemoveSide, cy - kRemoveSide / 2, kRemoveSide, kRemoveSide);
    const int column = rightColumnWidth(row, nowMs);
    g.time = QRect(g.remove.left() - 6 - column, rect.top() + 8, column, 15);
    g.mark = QRect(g.time.left(), g.time.bottom() + 4, column, 15);
    const int textRight = g.time.left() - 6;
    // Tags follow the title's text; a long title gives way to them.
    int tagsWidth = 0;
    int keptWidth = 0;  // the tags that never give way
    for (const Tag& tag : tagsOf(row)) {
        const int w = tagWidth(tag) + 5;
        tagsWidth += w;
        if (!tag.yields) keptWidth += w;
    }
    const int available = std::max(0, textRight - x);
    const int titleText = QFontMetrics(titleFont()).horizontalAdvance(displayTitle(row.thread)) + 2;
    // The title keeps at least half the line; tags that do not fit after it are left out,
    // but for the room's state, which the second line then opens with. A room whose host
    // is offline needs that line for since when, so its title gives way further to keep
    // the state up here.
    const bool offline = row.thread.guest && !row.thread.hostReachable;
    int titleKeeps = available / 2;
    if (offline) {
        // Not std::clamp: on a narrow row half the line is less than the least it keeps.
        const int beside = available - keptWidth - 5;
        titleKeeps =
            beside < kOfflineTitleKeeps ? kOfflineTitleKeeps : std::min(beside, titleKeeps);
    }
    const int titleWidth = std::min(titleText, std::max(available - tagsWidth, titleKeeps));
    const int tagsLeft = x + titleWidth + 5;
    const int tagsRoom = std::clamp(textRight - tagsLeft, 0, tagsWidth);
    const std::optional<Tag> second = placeTags(row, tagsRoom).secondLine;
    const bool twoLines = !row.thread.preview.isEmpty() || offline || second.has_value();
    const int titleTop = twoLines ? rect.top() + 7 : cy - 10;
    g.title = QRect(x, titleTop, titleWidth, 20);
    g.tags = QRect(tagsLeft, titleTop, tagsRoom, 20);
    if (twoLines) {
        int lineLeft = x;
        if (second) {
            g.stateTag = QRect(x, titleTop + 19, tagWidth(*second), 20);
            lineLeft = g.stateTag.right() + 6;
        }
        // The offline line says since when: with no marks below the time it may run under
        // the right column too.
        const RowMarks marks = rowMarks(row);
        const bool noMarks = marks.badge.isEmpty() && !marks.at && !marks.spinner;
        const int right = offline && noMarks ? g.mark.right() + 1 : textRight;
        g.preview = QRect(lineLeft, titleTop + 21, std::max(0, right - lineLeft), 16);
    }
    return g;
}

QString RoomRowDelegate::offlineLineFor(qint64 lastSeenSecs, qint64 nowMs, int width) {
    const QFontMetrics fm(previewFont());
    const QString line = hostDownLine(lastSeenSecs, nowMs);
    if (fm.horizontalAdvance(line) <= width) return line;
    // Cut short, the line keeps the time whole and lets the words before it give way:
    // "Offline · since 1…" says nothing, "Offline · s… 03/06 22:00" still does.
    const QString since = hostDownSinceText(lastSeenSecs, nowMs);
    const qsizetype at = since.isEmpty() ? -1 : line.lastIndexOf(since);
    if (at < 0) return fm.elidedText(line, Qt::ElideRight, width);
    const QString head = line.left(at);
    const QString tail = line.mid(at);
    const QString gap = head.endsWith(u' ') ? QStringLiteral(" ") : QString();
    const int room = width - fm.horizontalAdvance(gap + tail);
    const QString cut = fm.elidedText(head, Qt::ElideRight, room);
    // Nothing of the words left but the ellipsis: the time alone, in the offline colour.
    if (cut.isEmpty() || cut == QStringLiteral("…"))
        return fm.elidedText(tail, Qt::ElideRight, width);
    return cut + gap + tail;
}

QList<RoomRowDelegate::Spot> RoomRowDelegate::spots(const QRect& rect, const RoomRow& row,
                                                    qint64 nowMs) {
    QList<Spot> out;
    const RowGeometry g = geometryFor(rect, row, nowMs);
    const PlacedTags placed = placeTags(row, g.tags.width());
    int x = g.tags.left();
    for (const Tag& tag : placed.titleLine) {
        const int w = tagWidth(tag);
        out.append({QRect(x, g.tags.top(), w, g.tags.height()), tag.tip});
        x += w + 5;
    }
    if (placed.secondLine) out.append({g.stateTag, placed.secondLine->tip});
    return out;
}

QRect RoomRowDelegate::animatedRect(const QRect& rect, const RoomRow& row, qint64 nowMs) {
    const RowGeometry g = geometryFor(rect, row, nowMs);
    QRect r = g.mark;
    if (!g.bubble.isEmpty()) r = r.united(g.bubble.adjusted(-6, -6, 6, 7));
    return r;
}

void RoomRowDelegate::setDragState(const QString& draggedId, const QString& hoverId,
                                   bool hoverAccepted) {
    draggedId_ = draggedId;
    hoverId_ = hoverId;
    hoverAccepted_ = hoverAccepted;
}

QSize RoomRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return QSize(option.rect.width(), kRowHeight);
}

void RoomRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    const RoomRow* row = rowOf(index);
    if (!row) return;
    ++paints_;
    const HomeThread& t = row->thread;
    const RowGeometry g = geometryFor(option.rect, *row, time_.nowMs());
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    if (t.id == draggedId_) p->setOpacity(0.4);

    if (row->selected) {
        QPainterPath bg;
        bg.addRoundedRect(QRectF(g.background), 8, 8);
        p->fillPath(bg, alpha(VqColors::accent(), 0.12));
        p->fillRect(
            QRectF(g.background.left(), g.background.top() + 6, 3, g.background.height() - 12),
            VqColors::accent());
    } else if (option.state & QStyle::State_MouseOver) {
        QPainterPath bg;
        bg.addRoundedRect(QRectF(g.background), 8, 8);
        p->fillPath(bg, alpha(VqColors::textPrimary(), 0.04));
    }
    if (!hoverId_.isEmpty() && t.id == hoverId_) {
        const QColor c = hoverAccepted_ ? VqColors::accent() : VqColors::danger();
        QPainterPath bg;
        const double w = hoverAccepted_ ? 2 : 1;
        bg.addRoundedRect(QRectF(g.background).adjusted(w / 2, w / 2, -w / 2, -w / 2), 8, 8);
        p->fillPath(bg, alpha(c, 0.08));
        p->setPen(QPen(c, w));
        p->drawPath(bg);
    }

    if (!g.chevron.isEmpty()) {
        const QPixmap chevron = VqIcon::pixmap(
            row->collapsed ? QStringLiteral("chevron_right") : QStringLiteral("chevron_down"), 14,
            VqColors::textMuted(), p->device()->devicePixelRatioF());
        p->drawPixmap(g.chevron.center() - QPoint(7, 7) + QPoint(1, 1), chevron);
    }
    if (!g.bubble.isEmpty()) {
        const QColor fresh =
            VqRoomTile::freshnessColor(t.updatedAt * 1000, VqColors::panel(), AppTimeClock(time_));
        BubbleState s;
        s.color = row->depth > 0 ? VqRoomTile::subTone(fresh, VqColors::panel()) : fresh;
        s.sub = row->depth > 0;
        s.project = t.projectRoom;
        s.busy = row->busy;
        s.done = row->done;
        s.spin = row->busy ? spin_ : 0;
        s.wave = row->busy ? wave_ : 0;
        paintRoomBubble(*p, g.bubble.topLeft(), s);
    }

    // Title, or nothing while the rename field covers it.
    const bool editing = option.state & QStyle::State_Editing;
    if (!editing) {
        p->setFont(titleFont());
        p->setPen(VqColors::textPrimary());
        const QString title =
            QFontMetrics(titleFont()).elidedText(displayTitle(t), Qt::ElideRight, g.title.width());
        p->drawText(g.title, Qt::AlignLeft | Qt::AlignVCenter, title);
    }
    const auto drawTag = [p](const Tag& tag, const QRect& box) {
        switch (tag.kind) {
            case Tag::kDot:
                p->setPen(Qt::NoPen);
                p->setBrush(tag.color);
                p->drawEllipse(QPointF(box.center().x() + 0.5, box.center().y() + 0.5), 3.5, 3.5);
                break;
            case Tag::kApproval:
                p->drawPixmap(box.left(), box.center().y() - 6,
                              VqIcon::pixmap(QStringLiteral("approval"), 14, tag.color,
                                             p->device()->devicePixelRatioF()));
                break;
            case Tag::kText: {
                const QRectF pill = QRectF(box).adjusted(0.5, 3.5, -0.5, -2.5);
                p->setBrush(alpha(tag.color, 0.08));
                p->setPen(QPen(alpha(tag.color, 0.6), 1));
                p->drawRoundedRect(pill, 5, 5);
                p->setPen(tag.color);
                p->setFont(tagFont());
                p->drawText(pill, Qt::AlignCenter, tag.text);
                break;
            }
        }
    };
    const PlacedTags placed = placeTags(*row, g.tags.width());
    int x = g.tags.left();
    for (const Tag& tag : placed.titleLine) {
        const int w = tagWidth(tag);
        drawTag(tag, QRect(x, g.tags.top(), w, g.tags.height()));
        x += w + 5;
    }
    if (placed.secondLine) drawTag(*placed.secondLine, g.stateTag);

    if (!g.preview.isEmpty()) {
        const bool offline = t.guest && !t.hostReachable;
        const QString line = offline
                                 ? offlineLineFor(t.hostLastSeen, time_.nowMs(), g.preview.width())
                                 : QFontMetrics(previewFont())
                                       .elidedText(t.preview, Qt::ElideRight, g.preview.width());
        p->setFont(previewFont());
        p->setPen(offline ? VqColors::warning() : VqColors::textMuted());
        p->drawText(g.preview, Qt::AlignLeft | Qt::AlignVCenter, line);
    }

    p->setFont(timeFont());
    p->setPen(VqColors::textMuted());
    p->drawText(g.time, Qt::AlignRight | Qt::AlignVCenter, whenText(t.updatedAt, time_.nowMs()));

    // The mark row, right aligned: spinner, at-sign, badge.
    const RowMarks shown = rowMarks(*row);
    int right = g.mark.right() + 1;
    if (!shown.badge.isEmpty()) {
        const QString& badge = shown.badge;
        const int w = std::max(16, QFontMetrics(badgeFont()).horizontalAdvance(badge) + 10);
        const QRectF pill(right - w, g.mark.top() + 0.5, w, 14);
        p->setPen(Qt::NoPen);
        p->setBrush(VqColors::accent());
        p->drawRoundedRect(pill, 7, 7);
        p->setPen(Qt::white);
        p->setFont(badgeFont());
        p->drawText(pill, Qt::AlignCenter, badge);
        right -= w + 4;
    }
    if (shown.at) {
        p->setPen(QColor(0xFFFFA000));
        p->setFont(vqFont(kVqBodyFamily, 12.5, 800));
        const QRect at(right - 12, g.mark.top(), 12, g.mark.height());
        p->drawText(at, Qt::AlignCenter, QStringLiteral("@"));
        right -= 16;
    }
    if (shown.spinner) paintBusySpinner(*p, QPointF(right - 13, g.mark.top() + 1), spin_);

    p->setOpacity(p->opacity() * 0.8);
    p->drawPixmap(g.remove.topLeft(),
                  VqIcon::pixmap(QStringLiteral("close"), kRemoveSide, VqColors::textMuted(),
                                 p->device()->devicePixelRatioF()));
    p->restore();
}

QWidget* RoomRowDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                       const QModelIndex&) const {
    auto* edit = new QLineEdit(parent);
    edit->setFont(vqFont(kVqBodyFamily, 12.5));
    edit->setFrame(true);
    return edit;
}

void RoomRowDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    // Updates that stream in while the user types must not overwrite the field.
    if (editor->property(kFilledProperty).toBool()) return;
    editor->setProperty(kFilledProperty, true);
    auto* edit = static_cast<QLineEdit*>(editor);
    edit->setText(index.data(Qt::EditRole).toString());
    edit->selectAll();
}

void RoomRowDelegate::setModelData(QWidget* editor, QAbstractItemModel*,
                                   const QModelIndex& index) const {
    emit renameCommitted(index.data(RoomListModel::IdRole).toString(),
                         static_cast<QLineEdit*>(editor)->text());
}

void RoomRowDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                           const QModelIndex& index) const {
    const RoomRow* row = rowOf(index);
    if (!row) return;
    const RowGeometry g = geometryFor(option.rect, *row, time_.nowMs());
    editor->setGeometry(QRect(g.title.left() - 3, g.title.top() - 1,
                              std::max(60, g.time.left() - 6 - g.title.left() + 3), 22));
}

}  // namespace vq::home

// ---- view

namespace vq::home {

RoomListView::RoomListView(std::shared_ptr<HomeBackend> backend, app::AppTime& time, ListTab tab,
                           QWidget* parent)
    : QListView(parent),
      backend_(std::move(backend)),
      time_(time),
      tab_(tab),
      model_(new RoomListModel(this)),
      delegate_(new RoomRowDelegate(time, this)),
      dialogs_(new RoomDialogs(this)) {
    setObjectName(QStringLiteral("RoomListView"));
    setModel(model_);
    setItemDelegate(delegate_);
    setUniformItemSizes(true);
    setEditTriggers(NoEditTriggers);
    setSelectionMode(NoSelection);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(ScrollPerPixel);
    setMouseTracking(true);
    setAcceptDrops(true);
    setDragDropMode(DropOnly);
    viewport()->setAcceptDrops(true);
    viewport()->setAutoFillBackground(false);
    setSpacing(0);
    setViewportMargins(4, 4, 4, 4);
    setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    connect(delegate_, &RoomRowDelegate::renameCommitted, this,
            [this](const QString& id, const QString& title) { backend_->renameThread(id, title); });
    refresh();
}

RoomListView::~RoomListView() = default;

void RoomListView::setTab(ListTab tab) {
    if (tab == tab_) return;
    tab_ = tab;
    refresh();
}

void RoomListView::setBlankPaneShown(bool shown) {
    if (shown == blankPane_) return;
    blankPane_ = shown;
    refresh();
}

void RoomListView::setOpenHandlers(std::function<void()> chatOpened,
                                   std::function<void()> roomOpened) {
    chatOpened_ = std::move(chatOpened);
    roomOpened_ = std::move(roomOpened);
}

void RoomListView::refresh() {
    snapshot_ = backend_->snapshot();
    dialogs_->closeGone([this](const QString& id) { return snapshot_.find(id) != nullptr; });
    const bool wasEmpty = model_->rowCount() == 0;
    model_->setRows(buildRoomRows(snapshot_, tab_, collapsed_, blankPane_));
    if (wasEmpty != (model_->rowCount() == 0)) viewport()->update();
    syncLiveTick();
}

void RoomListView::toggleCollapsed(const QString& id) {
    if (collapsed_.contains(id))
        collapsed_.remove(id);
    else
        collapsed_.insert(id);
    refresh();
}

QString RoomListView::renaming() const {
    if (state() != EditingState) return {};
    return currentIndex().data(RoomListModel::IdRole).toString();
}

QLineEdit* RoomListView::renameField() const {
    if (state() != EditingState) return nullptr;
    return qobject_cast<QLineEdit*>(indexWidget(currentIndex()));
}

const RoomRow* RoomListView::rowAt(const QPoint& pos) const {
    const QModelIndex index = indexAt(pos);
    if (!index.isValid()) return nullptr;
    return &model_->rows()[index.row()];
}

// ---- live state

bool RoomListView::liveTickRunning() const {
    return liveTick_ && liveTick_->isActive();
}

bool RoomListView::animating() const {
    return frames_ && frames_->isActive();
}

void RoomListView::syncLiveTick() {
    const bool anyBusy = std::any_of(model_->rows().begin(), model_->rows().end(),
                                     [](const RoomRow& r) { return r.busy; });
    if (anyBusy && isVisible()) {
        if (!liveTick_) liveTick_ = time_.every(1000, this, [this] { liveTick(); });
        // About 30 frames a second for the busy rows' comets and spinners.
        if (!frames_) frames_ = time_.every(33, this, [this] { frame(); });
    } else {
        liveTick_.reset();
        frames_.reset();
    }
}

void RoomListView::liveTick() {
    refresh();
    repaintBusyRows();
}

void RoomListView::frame() {
    const qint64 ms = time_.monotonicMs();
    delegate_->setPhase(static_cast<double>(ms % marks::kBubbleSpinMs) / marks::kBubbleSpinMs,
                        static_cast<double>(ms % marks::kBubbleWaveMs) / marks::kBubbleWaveMs);
    repaintBusyRows();
}

void RoomListView::repaintBusyRows() {
    lastRepainted_ = 0;
    const QRect visible = viewport()->rect();
    const QList<RoomRow>& rows = model_->rows();
    for (int i = 0; i < rows.size(); ++i) {
        if (!rows[i].busy) continue;
        const QRect rect = visualRect(model_->index(i));
        if (!rect.intersects(visible)) continue;
        viewport()->update(RoomRowDelegate::animatedRect(rect, rows[i], time_.nowMs()));
        ++lastRepainted_;
    }
}

void RoomListView::showEvent(QShowEvent* e) {
    QListView::showEvent(e);
    syncLiveTick();
}

void RoomListView::hideEvent(QHideEvent* e) {
    QListView::hideEvent(e);
    liveTick_.reset();
    frames_.reset();
}

// ---- painting

void RoomListView::paintEvent(QPaintEvent* e) {
    QListView::paintEvent(e);
    if (model_->rowCount() > 0 && !dropOnEmpty_) return;
    QPainter p(viewport());
    p.setRenderHint(QPainter::Antialiasing);
    if (model_->rowCount() == 0) {
        p.setFont(vqFont(kVqBodyFamily, 12.5));
        p.setPen(VqColors::textMuted());
        p.drawText(viewport()->rect().adjusted(12, 12, -12, -12),
                   Qt::AlignCenter | Qt::TextWordWrap,
                   vq::tr(tab_ == ListTab::xiltalk ? kNoProjects : kNoChats));
    }
    if (dropOnEmpty_) {
        const QColor c = dropOnEmptyAccepted_ ? VqColors::accent() : VqColors::danger();
        QColor fill = c;
        fill.setAlphaF(0.06);
        p.setPen(QPen(c, dropOnEmptyAccepted_ ? 2 : 1));
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(viewport()->rect()).adjusted(1, 1, -1, -1), 8, 8);
    }
}

bool RoomListView::viewportEvent(QEvent* e) {
    if (e->type() != QEvent::ToolTip) return QListView::viewportEvent(e);
    auto* help = static_cast<QHelpEvent*>(e);
    const RoomRow* row = rowAt(help->pos());
    QString tip;
    if (row) {
        const QRect rect = visualRect(model_->index(model_->rowOf(row->thread.id)));
        const RowGeometry g = RoomRowDelegate::geometryFor(rect, *row, time_.nowMs());
        for (const auto& spot : RoomRowDelegate::spots(rect, *row, time_.nowMs()))
            if (spot.rect.contains(help->pos())) tip = spot.tip;
        if (!tip.isEmpty()) {
        } else if (g.remove.adjusted(-4, -4, 4, 4).contains(help->pos())) {
            tip = vq::tr(kDeleteConversation);
        } else if (g.title.contains(help->pos())) {
            tip = vq::tr(kRenameTip);
        } else if (g.bubble.contains(help->pos())) {
            tip = vq::tr(row->thread.projectRoom ? kProjectRoomTip : kRoomTip);
        } else if (row->thread.isRoom && !snapshot_.isClient) {
            if (roomHasKids(snapshot_.threads, row->thread.id))
                tip = vq::tr(kDragHasKidsTip);
            else if (row->thread.guest)
                tip = vq::tr(kGuestNoMove);
        }
    }
    if (tip.isEmpty())
        QToolTip::hideText();
    else  // host labels come from other devices: shown as written, never as markup
        QToolTip::showText(help->globalPos(),
                           QStringLiteral("<p style='white-space:pre'>") + tip.toHtmlEscaped() +
                               QStringLiteral("</p>"),
                           viewport());
    return true;
}

// ---- clicks

void RoomListView::mousePressEvent(QMouseEvent* e) {
    // Leaving the rename field by clicking elsewhere commits it.
    setFocus(Qt::MouseFocusReason);
    pressId_.clear();
    dragStarted_ = false;
    const RoomRow* row = rowAt(e->position().toPoint());
    if (!row || e->button() != Qt::LeftButton) return;
    const QRect rect = visualRect(model_->index(model_->rowOf(row->thread.id)));
    const RowGeometry g = RoomRowDelegate::geometryFor(rect, *row, time_.nowMs());
    const QPoint pos = e->position().toPoint();
    if (!g.chevron.isEmpty() && g.chevron.contains(pos)) {
        toggleCollapsed(row->thread.id);
        return;
    }
    if (g.remove.adjusted(-4, -4, 4, 4).contains(pos)) {
        confirmDelete(row->thread.id);
        return;
    }
    pressPos_ = pos;
    pressId_ = row->thread.id;
}

void RoomListView::mouseMoveEvent(QMouseEvent* e) {
    QListView::mouseMoveEvent(e);
    if (pressId_.isEmpty() || dragStarted_ || !(e->buttons() & Qt::LeftButton)) return;
    if ((e->position().toPoint() - pressPos_).manhattanLength() < QApplication::startDragDistance())
        return;
    if (!canDrag(pressId_)) return;
    const int r = model_->rowOf(pressId_);
    if (r < 0) return;
    dragStarted_ = true;
    beginDrag(model_->rows()[r]);
}

void RoomListView::mouseReleaseEvent(QMouseEvent* e) {
    const QString id = pressId_;
    pressId_.clear();
    if (e->button() != Qt::LeftButton || id.isEmpty() || dragStarted_) return;
    const RoomRow* row = rowAt(e->position().toPoint());
    if (row && row->thread.id == id) openRow(id);
}

void RoomListView::mouseDoubleClickEvent(QMouseEvent* e) {
    const RoomRow* row = rowAt(e->position().toPoint());
    if (!row || e->button() != Qt::LeftButton) return;
    const QRect rect = visualRect(model_->index(model_->rowOf(row->thread.id)));
    if (RoomRowDelegate::geometryFor(rect, *row, time_.nowMs())
            .title.contains(e->position().toPoint()))
        startRename(row->thread.id);
}

void RoomListView::contextMenuEvent(QContextMenuEvent* e) {
    const RoomRow* row = rowAt(e->pos());
    if (!row || !row->thread.isRoom) return;
    QMenu* menu = buildRoomMenu(row->thread.id);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(e->globalPos());
}

void RoomListView::openRow(const QString& id) {
    const HomeThread* t = snapshot_.find(id);
    if (!t) return;
    const bool room = t->isRoom;
    backend_->selectThread(id);
    if (room && roomOpened_) roomOpened_();
    if (!room && chatOpened_) chatOpened_();
}

void RoomListView::startRename(const QString& id) {
    const int r = model_->rowOf(id);
    if (r < 0) return;
    const QModelIndex index = model_->index(r);
    setCurrentIndex(index);
    edit(index);
    if (QWidget* editor = indexWidget(index)) editor->setFocus();
}

// ---- the room menu

QList<QPair<QString, bool>> RoomListView::roomMenuItems(const QString& id) const {
    QList<QPair<QString, bool>> items;
    const HomeThread* t = snapshot_.find(id);
    if (!t || !t->isRoom) return items;
    const int depth = roomDepthOf(snapshot_.threads, id);
    const bool kids = roomHasKids(snapshot_.threads, id);
    const bool liftable = depth > 0 && !snapshot_.isClient && !t->guest;
    if (depth < 2) items.append({vq::tr(kNewSubRoomItem), true});
    items.append({vq::tr(kRenameItem), true});
    if (!t->folder.isEmpty()) items.append({vq::tr(kOpenFolderItem), true});
    if (liftable) {
        if (kids)
            items.append({vq::tr(kLiftBlockedItem), false});
        else
            items.append({vq::tr(kLiftItem), true});
    }
    return items;
}

QMenu* RoomListView::buildRoomMenu(const QString& id) {
    auto* menu = new QMenu(this);
    menu->setStyleSheet(QStringLiteral("QMenu::item { min-height: 32px; padding: 8px 20px; }"));
    const QList<QPair<QString, bool>> items = roomMenuItems(id);
    QPointer<RoomListView> self(this);
    for (const auto& [label, enabled] : items) {
        QAction* action = menu->addAction(label);
        action->setEnabled(enabled);
        std::function<void()> run;
        if (label == vq::tr(kNewSubRoomItem))
            run = [self, id] {
                if (self) self->newSubRoom(id);
            };
        else if (label == vq::tr(kRenameItem))
            run = [self, id] {
                if (self) self->startRename(id);
            };
        else if (label == vq::tr(kOpenFolderItem))
            run = [self, id] {
                if (self) self->openRoomFolder(id);
            };
        else if (label == vq::tr(kLiftItem))
            run = [self, id] {
                if (self) self->askMoveRoom(id, std::nullopt);
            };
        if (run) connect(action, &QAction::triggered, this, run);
    }
    return menu;
}

void RoomListView::openRoomFolder(const QString& id) {
    const HomeThread* t = snapshot_.find(id);
    if (!t || t->folder.isEmpty()) return;
    if (!backend_->openUrl(QUrl::fromLocalFile(t->folder)))
        snack(trArg(kOpenFolderFailed, t->folder));
}

void RoomListView::snack(const QString& text, int ms) {
    lastSnack_ = text;
    SnackHost::show(this, text, {ms, QColor(), true});
}

bool RoomListView::roomGone(const QString& id) {
    if (backend_->snapshot().find(id)) return false;
    snack(vq::tr(kit_texts::kRoomGone));
    return true;
}

// ---- flows

QCoro::Task<> RoomListView::confirmDelete(QString id) {
    QPointer<RoomListView> self(this);
    const HomeThread* found = snapshot_.find(id);
    if (!found) co_return;
    const HomeThread thread = *found;
    if (!snapshot_.isClient && thread.messageCount == 0) {
        co_await backend_->deleteThread(id);
        if (self) emit flowFinished();
        co_return;
    }
    auto* dialog = new VqDialog(this, VqDialogTone::danger, 400);
    dialog->setObjectName(QStringLiteral("DeleteDialog"));
    dialog->setTitle(vq::tr(kDeleteConversation));
    dialog->setText(trArg(kDeleteBody, displayTitle(thread)));
    dialog->addAction(vq::tr(kCancel), QDialog::Rejected);
    dialog->addAction(vq::tr(kDelete), QDialog::Accepted);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialogs_->track(id, dialog);
    dialog->open();
    const int result = co_await dialogResult(dialog);
    if (!self) co_return;
    if (roomGone(id)) {
        emit flowFinished();
        co_return;
    }
    if (result == QDialog::Accepted) co_await backend_->deleteThread(id);
    if (self) emit flowFinished();
}

namespace {

QWidget* moveDialogBody(const RoomMoveQuote& q, bool toTop, const QString& target) {
    auto* body = new QWidget;
    auto* col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    const QFont text = vqFont(kVqBodyFamily, 13);
    if (q.plan == RoomMovePlan::treeOnly) {
        auto* line = new VqLabel(trArg(kFolderStays, q.fromPath), &VqColors::textSecondary, text);
        line->setWordWrap(true);
        col->addWidget(line);
    } else {
        auto* line =
            new VqLabel(trArg(kFolderMoves, QString::number(q.fileCount), bytesText(q.byteCount)),
                        &VqColors::textSecondary, text);
        line->setWordWrap(true);
        col->addWidget(line);
        auto* box = new QFrame;
        box->setObjectName(QStringLiteral("MovePaths"));
        box->setStyleSheet(
            QStringLiteral("#MovePaths { border: 1px solid %1; border-radius: 8px; }")
                .arg(VqColors::cardBorder().name()));
        auto* lines = new QVBoxLayout(box);
        lines->setContentsMargins(10, 8, 10, 8);
        lines->setSpacing(3);
        const QFont mono = vqFont(kVqMonoFamily, 11.5);
        for (const QString& l :
             {vq::tr(kOldPath) + QStringLiteral("  ") + q.fromPath,
              vq::tr(kNewPath) + QStringLiteral("  ") + q.toPath,
              vq::tr(kPathLength) + QStringLiteral("  ") + QString::number(q.longestPath) +
                  QStringLiteral(" / ") + QString::number(q.pathLimit)}) {
            auto* label = new VqLabel(l, &VqColors::textPrimary, mono);
            label->setWordWrap(true);
            lines->addWidget(label);
        }
        col->addWidget(box);
    }
    auto* context = new VqLabel(
        toTop ? trArg(kContextTop, cleanText(q.fromParentTitle.value_or(QStringLiteral("—"))))
              : trArg(kContextUnder, target),
        &VqColors::textMuted, vqFont(kVqBodyFamily, 12));
    context->setWordWrap(true);
    col->addWidget(context);
    return body;
}

}  // namespace

QCoro::Task<> RoomListView::askMoveRoom(QString id, std::optional<QString> target) {
    QPointer<RoomListView> self(this);
    const HomeThread* found = snapshot_.find(id);
    if (!found) co_return;
    const QString title = cleanText(found->title);
    QString targetTitle;
    if (target)
        if (const HomeThread* t = snapshot_.find(*target)) targetTitle = cleanText(t->title);
    const std::optional<RoomMoveQuote> quote = co_await backend_->quoteRoomMove(id, target);
    if (!self || !quote) co_return;
    if (quote->plan != RoomMovePlan::move && quote->plan != RoomMovePlan::treeOnly) {
        snack(moveDenyText(quote->plan, *quote));
        emit flowFinished();
        co_return;
    }
    if (quote->toParentTitle) targetTitle = cleanText(*quote->toParentTitle);
    auto* dialog = new VqDialog(this, VqDialogTone::normal, 460);
    dialog->setObjectName(QStringLiteral("MoveDialog"));
    dialog->setTitle(target ? trArg(kMoveUnderTitle, title, targetTitle)
                            : trArg(kMoveToTopTitle, title));
    dialog->setContent(moveDialogBody(*quote, !target, targetTitle));
    dialog->addAction(vq::tr(kCancel), QDialog::Rejected);
    dialog->addAction(vq::tr(kMoveButton), QDialog::Accepted);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialogs_->track(id, dialog);
    if (target) dialogs_->track(*target, dialog);
    dialog->open();
    const int result = co_await dialogResult(dialog);
    if (!self) co_return;
    if (roomGone(id) || (target && roomGone(*target)) || result != QDialog::Accepted) {
        emit flowFinished();
        co_return;
    }
    const RoomMovePlan plan = co_await backend_->moveRoomUnder(id, target);
    if (!self) co_return;
    if (plan == RoomMovePlan::move)
        snack(trArg(kMovedSnack, QString::number(quote->fileCount)));
    else if (plan == RoomMovePlan::treeOnly)
        snack(vq::tr(kMovedTreeOnly));
    else
        snack(moveDenyText(plan, *quote));
    refresh();
    emit flowFinished();
}

QCoro::Task<> RoomListView::newSubRoom(QString parentId) {
    QPointer<RoomListView> self(this);
    const HomeThread* parent = snapshot_.find(parentId);
    if (!parent) co_return;
    // The sub-room's folder goes under the parent room's folder, so that is where the path
    // preview starts.
    std::optional<QString> base;
    if (!parent->folder.isEmpty()) base = parent->folder;
    const std::optional<NewRoomChoice> choice =
        co_await askNewRoomDialog(this, backend_, parentId, base);
    if (!self) co_return;
    // The dialog closes by itself when the parent room is deleted meanwhile.
    if (roomGone(parentId)) {
        emit flowFinished();
        co_return;
    }
    if (!choice) co_return;
    std::optional<QString> name;
    if (!choice->name.isEmpty()) name = choice->name;
    const std::optional<QString> created = co_await backend_->newRoom(name, std::nullopt, parentId);
    if (!self) co_return;
    if (created) {
        collapsed_.remove(parentId);
        refresh();
        if (roomOpened_) roomOpened_();
    }
    emit flowFinished();
}

// ---- drag and drop

bool RoomListView::canDrag(const QString& id) const {
    if (snapshot_.isClient) return false;
    const HomeThread* t = snapshot_.find(id);
    if (!t || !t->isRoom || t->guest) return false;
    return !roomHasKids(snapshot_.threads, id);
}

bool RoomListView::dropTaken(const QString& id, const QString& target) const {
    if (snapshot_.isClient) return false;
    std::optional<QString> to;
    if (!target.isEmpty()) to = target;
    return dropAccepted(canDropRoom(snapshot_.threads, id, to));
}

namespace {

QByteArray dragPayload(const QString& id) {
    // The process id travels with the room id: drops from another copy of the app are
    // refused.
    return QByteArray::number(QCoreApplication::applicationPid()) + '\n' + id.toUtf8();
}

}  // namespace

std::optional<QString> RoomListView::draggedIdOf(const QMimeData* mime) const {
    if (!mime || !mime->hasFormat(kRoomMimeType)) return std::nullopt;
    const QByteArray data = mime->data(kRoomMimeType);
    const qsizetype nl = data.indexOf('\n');
    if (nl < 0 || data.left(nl) != QByteArray::number(QCoreApplication::applicationPid()))
        return std::nullopt;
    return QString::fromUtf8(data.mid(nl + 1));
}

void RoomListView::beginDrag(const RoomRow& row) {
    const QString id = row.thread.id;
    auto* mime = new QMimeData;
    mime->setData(kRoomMimeType, dragPayload(id));
    // The feedback: the title on a raised card.
    const QString title = cleanText(row.thread.title);
    const QFont font = vqFont(kVqBodyFamily, 12.5);
    const QFontMetrics fm(font);
    const QSize size(std::min(fm.horizontalAdvance(title), 260) + 20 + 12, fm.height() + 12 + 12);
    const qreal dpr = devicePixelRatioF();
    QPixmap card(size * dpr);
    card.setDevicePixelRatio(dpr);
    card.fill(Qt::transparent);
    {
        QPainter p(&card);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(QPointF(6, 4), QSizeF(size) - QSizeF(12, 12));
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 40));
        p.drawRoundedRect(box.translated(0, 3), 8, 8);
        p.setBrush(VqColors::panel());
        p.drawRoundedRect(box, 8, 8);
        p.setPen(VqColors::textPrimary());
        p.setFont(font);
        p.drawText(box.adjusted(10, 0, -10, 0), Qt::AlignVCenter | Qt::AlignLeft,
                   fm.elidedText(title, Qt::ElideRight, 260));
    }
    auto* drag = new QDrag(this);
    drag->setMimeData(mime);
    drag->setPixmap(card);
    drag->setHotSpot(QPoint(6, 4));
    delegate_->setDragState(id, {}, false);
    viewport()->update();
    QPointer<RoomListView> self(this);
    drag->exec(Qt::MoveAction);
    if (!self) return;
    delegate_->setDragState({}, {}, false);
    dropOnEmpty_ = false;
    viewport()->update();
}

void RoomListView::dragEnterEvent(QDragEnterEvent* e) {
    if (draggedIdOf(e->mimeData()))
        e->acceptProposedAction();
    else
        e->ignore();
}

void RoomListView::dragMoveEvent(QDragMoveEvent* e) {
    const std::optional<QString> id = draggedIdOf(e->mimeData());
    if (!id) {
        e->ignore();
        return;
    }
    const RoomRow* row = rowAt(e->position().toPoint());
    QString target;
    if (row) target = row->thread.id;
    const bool taken = dropTaken(*id, target);
    dropOnEmpty_ = !row;
    dropOnEmptyAccepted_ = !row && taken;
    delegate_->setDragState(*id, target, taken);
    viewport()->update();
    if (taken)
        e->acceptProposedAction();
    else
        e->ignore();
}

void RoomListView::dragLeaveEvent(QDragLeaveEvent* e) {
    QListView::dragLeaveEvent(e);
    delegate_->setDragState({}, {}, false);
    dropOnEmpty_ = false;
    viewport()->update();
}

void RoomListView::dropEvent(QDropEvent* e) {
    const std::optional<QString> id = draggedIdOf(e->mimeData());
    delegate_->setDragState({}, {}, false);
    dropOnEmpty_ = false;
    viewport()->update();
    if (!id) {
        e->ignore();
        return;
    }
    const RoomRow* row = rowAt(e->position().toPoint());
    const QString target = row ? row->thread.id : QString();
    if (!dropTaken(*id, target)) {
        e->ignore();
        return;
    }
    e->acceptProposedAction();
    std::optional<QString> to;
    if (!target.isEmpty()) to = target;
    askMoveRoom(*id, to);
}

}  // namespace vq::home
