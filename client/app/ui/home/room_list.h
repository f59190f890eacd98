#pragma once
// The sidebar's list: the account's rooms as a tree of up to three levels, or the plain AI
// chats as a flat list. A QListView over a flat model of rows (RoomListModel), painted by
// RoomRowDelegate; the model is updated in place by thread id, so a rename in progress,
// the open row and the scroll position survive the updates that stream in while an AI
// answers (every 80 ms). Only busy rows are repainted by the animation and the 1 s tick.
//
//   auto* list = new RoomListView(backend, AppTime::system(), ListTab::xiltalk);
//   list->setOpenHandlers([] { select(kMyAi); }, [] { select(kProjects); });
//   connect(backend.get(), &HomeBackend::changed, list, &RoomListView::refresh);
//
// Rooms move by drag and drop (a private MIME type, taken only from this process), with the
// move's quote shown before anything happens; a secondary click opens the room menu.

#include <QAbstractListModel>
#include <QListView>
#include <QPointer>
#include <QSet>
#include <QStyledItemDelegate>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "ui/home/home_backend.h"
#include "ui/home/home_rules.h"
#include "ui/home/room_tree.h"

class QLineEdit;
class QMenu;

namespace vq::app {
class AppTime;
class AppTimer;
}  // namespace vq::app

namespace vq {
class RoomDialogs;
}

namespace vq::home {

inline const QString kRoomMimeType = QStringLiteral("application/x-corvane-room");

struct RoomRow {
    HomeThread thread;
    int depth = 0;
    bool hasKids = false;
    bool collapsed = false;
    bool selected = false;
    bool busy = false;  // shown busy: itself, or a child under a collapsed parent
    bool done = false;
    bool operator==(const RoomRow&) const;
};

class RoomListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    enum Role { RowRole = Qt::UserRole + 1, IdRole };
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Brings the rows to `rows`: vanished ids removed, new ones added, the order changed
    // as one layout change (open editors follow their row), changed rows announced.
    void setRows(const QList<RoomRow>& rows);
    const QList<RoomRow>& rows() const { return rows_; }
    int rowOf(const QString& id) const;
    // Rows announced as changed by the last setRows, for tests and the benchmark.
    int lastChangedRows() const { return lastChanged_; }

  private:
    QList<RoomRow> rows_;
    int lastChanged_ = 0;
};

// What a row's mark area shows: the busy spinner, the at-sign of an unread mention and
// the unread badge; the open row shows neither of the last two.
struct RowMarks {
    bool spinner = false;
    bool at = false;
    QString badge;
};
RowMarks rowMarks(const RoomRow& row);

// The rows of a tab for a snapshot.
QList<RoomRow> buildRoomRows(const HomeSnapshot& snapshot, ListTab tab,
                             const QSet<QString>& collapsed, bool blankPaneShown);

// Where the parts of a row lie, for painting and for clicks.
struct RowGeometry {
    QRect background;
    QRect chevron;  // empty: no children
    QRect bubble;   // empty: not a room
    QRect title;
    QRect tags;  // after the title: guest dot, tags, approval mark
    // The room's state (removed, not served) at the start of the second line, when it
    // does not fit after the title; empty otherwise.
    QRect stateTag;
    QRect preview;
    QRect time;
    QRect mark;  // spinner, at-sign and badge
    QRect remove;
};

class RoomRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    static constexpr int kRowHeight = 50;
    RoomRowDelegate(app::AppTime& time, QObject* parent = nullptr);

    static RowGeometry geometryFor(const QRect& rect, const RoomRow& row, qint64 nowMs);
    // The tag and mark areas of a row, with their tooltips, left to right.
    struct Spot {
        QRect rect;
        QString tip;
    };
    static QList<Spot> spots(const QRect& rect, const RoomRow& row, qint64 nowMs);
    // A guest room's offline line as drawn in `width`: whole when it fits, else the words
    // before the time give way and the time stays readable.
    static QString offlineLineFor(qint64 lastSeenSecs, qint64 nowMs, int width);
    // The mark area of a busy row (bubble and spinner), repainted by the animation.
    static QRect animatedRect(const QRect& rect, const RoomRow& row, qint64 nowMs);

    // A dragged row is drawn faded; the hovered drop target tinted.
    void setDragState(const QString& draggedId, const QString& hoverId, bool hoverAccepted);
    // Rows painted so far (the benchmark counts what a tick repaints).
    int paintCount() const { return paints_; }
    void setPhase(double spin, double wave) {
        spin_ = spin;
        wave_ = wave;
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

  signals:
    // A rename finished with Enter or by leaving the field.
    void renameCommitted(const QString& id, const QString& title) const;

  private:
    app::AppTime& time_;
    QString draggedId_;
    QString hoverId_;
    bool hoverAccepted_ = false;
    double spin_ = 0;
    double wave_ = 0;
    mutable int paints_ = 0;
};

class RoomListView : public QListView {
    Q_OBJECT
  public:
    RoomListView(std::shared_ptr<HomeBackend> backend, app::AppTime& time, ListTab tab,
                 QWidget* parent = nullptr);
    ~RoomListView() override;

    ListTab tab() const { return tab_; }
    void setTab(ListTab tab);
    void setBlankPaneShown(bool shown);
    // Run after a chat row (first) or a room row (second) was opened.
    void setOpenHandlers(std::function<void()> chatOpened, std::function<void()> roomOpened);

    RoomListModel* roomModel() const { return model_; }
    RoomRowDelegate* rowDelegate() const { return delegate_; }
    QSet<QString> collapsedIds() const { return collapsed_; }
    void toggleCollapsed(const QString& id);
    // The row under rename, empty when none, and its field.
    QString renaming() const;
    QLineEdit* renameField() const;
    bool liveTickRunning() const;
    bool animating() const;
    // The last toast the list asked for (tests: toasts queue behind each other).
    QString lastSnack() const { return lastSnack_; }
    // Rows the last live tick or animation frame repainted.
    int lastRepaintedRows() const { return lastRepainted_; }

    // What a drag of the row would carry; false for rows that cannot be dragged.
    bool canDrag(const QString& id) const;
    // Whether dropping `id` on the row (empty: the empty area) would be taken.
    bool dropTaken(const QString& id, const QString& target) const;

    // The room menu's items for a room, as text and whether enabled (tests).
    QList<QPair<QString, bool>> roomMenuItems(const QString& id) const;
    QMenu* buildRoomMenu(const QString& id);

    // The flows behind clicks, public so tests drive them as clicks would.
    void openRow(const QString& id);
    void startRename(const QString& id);
    QCoro::Task<> confirmDelete(QString id);
    QCoro::Task<> askMoveRoom(QString id, std::optional<QString> target);
    QCoro::Task<> newSubRoom(QString parentId);
    void openRoomFolder(const QString& id);

  public slots:
    void refresh();

  signals:
    // A flow ended (tests wait for it).
    void flowFinished();

  protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dragLeaveEvent(QDragLeaveEvent* e) override;
    void dropEvent(QDropEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    bool viewportEvent(QEvent* e) override;

  private:
    const RoomRow* rowAt(const QPoint& pos) const;
    std::optional<QString> draggedIdOf(const QMimeData* mime) const;
    void syncLiveTick();
    void liveTick();
    void frame();
    void repaintBusyRows();
    void beginDrag(const RoomRow& row);
    void snack(const QString& text, int ms = 4000);
    // True, once the word is said, when the room was deleted meanwhile.
    bool roomGone(const QString& id);

    std::shared_ptr<HomeBackend> backend_;
    app::AppTime& time_;
    ListTab tab_;
    bool blankPane_ = false;
    RoomListModel* model_;
    RoomRowDelegate* delegate_;
    QSet<QString> collapsed_;
    HomeSnapshot snapshot_;
    std::function<void()> chatOpened_;
    std::function<void()> roomOpened_;
    std::unique_ptr<app::AppTimer> liveTick_;
    std::unique_ptr<app::AppTimer> frames_;
    int lastRepainted_ = 0;
    QString lastSnack_;
    // The dialogs of the flows below, closed when their room is deleted meanwhile.
    RoomDialogs* dialogs_;
    QPoint pressPos_;
    QString pressId_;
    bool dragStarted_ = false;
    bool dropOnEmpty_ = false;
    bool dropOnEmptyAccepted_ = false;
};

}  // namespace vq::home
