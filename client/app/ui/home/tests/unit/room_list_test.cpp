#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "home_test_util.h"
#include "home_widget_util.h"
#include "i18n/tr.h"
#include "ui/home/home_texts.h"
#include "ui/home/memory_home_backend.h"
#include "ui/home/room_list.h"
#include "ui/kit_texts.h"
#include "ui/shot.h"
#include "ui/sidebar_width_prefs.h"
#include "ui/snack_host.h"
#include "ui/vq_theme.h"
#include "util/app_time.h"

using namespace vq;
using namespace vq::home;
using vq::home::test::chat;
using vq::home::test::room;

namespace {

constexpr qint64 kNow = 1'741'305'600;  // 2025-03-07 00:00 UTC, in seconds

class RoomListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setCurrentLang(AppLang::en);
        applyVqTheme(VqPalette::light());
        backend = std::make_shared<MemoryHomeBackend>();
        window.resize(360, 640);
        auto* col = new QVBoxLayout(&window);
        col->setContentsMargins(0, 0, 0, 0);
        SnackHost::install(&window);
    }
    RoomListView* makeList(ListTab tab = ListTab::xiltalk) {
        list = new RoomListView(backend, time, tab);
        window.layout()->addWidget(list);
        QObject::connect(backend.get(), &HomeBackend::changed, list, &RoomListView::refresh);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        return list;
    }
    void setThreads(QList<HomeThread> threads, QString current = {}) {
        backend->state().threads = std::move(threads);
        backend->state().currentId = std::move(current);
        backend->notify();
    }
    QStringList shownIds() const {
        QStringList ids;
        for (const RoomRow& r : list->roomModel()->rows()) ids << r.thread.id;
        return ids;
    }

    vq::home::test::FixedTimeZone tz{"UTC"};
    app::ManualAppTime time{kNow * 1000};
    std::shared_ptr<MemoryHomeBackend> backend;
    QWidget window;
    RoomListView* list = nullptr;
};

TEST_F(RoomListTest, MarksOfARow) {
    RoomRow row;
    row.thread = room("r");
    const struct Case {
        int unread;
        bool mention, selected, busy;
        RowMarks want;
    } cases[] = {
        {100, false, false, false, {false, false, "99+"}},
        {99, true, false, false, {false, true, "99"}},
        {0, false, false, true, {true, false, ""}},
        {100, true, true, true, {true, false, ""}},  // the open row: no badge, no "@"
    };
    for (const Case& c : cases) {
        row.thread.unreadCount = c.unread;
        row.thread.mentionsMe = c.mention;
        row.selected = c.selected;
        row.busy = c.busy;
        const RowMarks m = rowMarks(row);
        EXPECT_EQ(m.spinner, c.want.spinner);
        EXPECT_EQ(m.at, c.want.at);
        EXPECT_EQ(m.badge, c.want.badge);
    }
}

TEST_F(RoomListTest, RowsOfATab) {
    HomeThread parent = room("p", {}, 50);
    HomeThread kid = room("k", "p", 40);
    kid.busy = true;
    HomeThread quiet = room("q", {}, 10);
    HomeThread doneKid = room("dk", "q", 5);
    doneKid.unseenDone = true;
    HomeSnapshot s;
    s.threads = {parent, kid, quiet, doneKid, chat("c", 99)};
    s.currentId = "p";

    QList<RoomRow> rows = buildRoomRows(s, ListTab::xiltalk, {}, false);
    ASSERT_EQ(rows.size(), 4);
    EXPECT_TRUE(rows[0].selected);
    EXPECT_FALSE(rows[0].busy);  // expanded: the child shows its own busy state
    EXPECT_TRUE(rows[1].busy);
    // Collapsed parents carry their children's busy and done marks.
    rows = buildRoomRows(s, ListTab::xiltalk, {"p", "q"}, false);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_TRUE(rows[0].busy);
    EXPECT_TRUE(rows[1].done);
    // The blank pane hides the selection; the chats tab lists only chats.
    rows = buildRoomRows(s, ListTab::xiltalk, {}, true);
    EXPECT_FALSE(rows[0].selected);
    rows = buildRoomRows(s, ListTab::chats, {}, false);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].thread.id, "c");
}

// Escape leaves the title as it was; leaving the field commits what was typed. Updates
// that stream in meanwhile neither close the field nor overwrite it.
TEST_F(RoomListTest, RenameKeepsOrCommits) {
    makeList();
    setThreads({room("a", {}, 300), room("b", {}, 200), room("c", {}, 100)});
    list->startRename("b");
    auto* edit = list->renameField();
    ASSERT_NE(edit, nullptr);
    ASSERT_TRUE(waitFor([&] { return edit->hasFocus(); }));
    EXPECT_EQ(list->renaming(), "b");
    EXPECT_EQ(edit->selectedText(), "b");
    QTest::keyClicks(edit, "Plan");
    QTest::keyClick(edit, Qt::Key_Escape);
    EXPECT_TRUE(list->renaming().isEmpty());
    EXPECT_TRUE(backend->renamed.isEmpty());
    EXPECT_EQ(backend->state().find("b")->title, "b");

    list->startRename("b");
    edit = list->renameField();
    ASSERT_NE(edit, nullptr);
    ASSERT_TRUE(waitFor([&] { return edit->hasFocus(); }));
    QTest::keyClicks(edit, "Launch");
    // An answer streams into another room and lifts it to the top.
    for (int i = 0; i < 5; ++i) {
        backend->state().threads[2].updatedAt = 400 + i;
        backend->state().threads[0].preview = QStringLiteral("tick %1").arg(i);
        backend->notify();
    }
    EXPECT_EQ(shownIds(), (QStringList{"c", "a", "b"}));
    EXPECT_EQ(list->renaming(), "b");
    EXPECT_EQ(edit->text(), "Launch");
    // Clicking elsewhere commits.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(5, 600));
    ASSERT_TRUE(waitFor([&] { return !backend->renamed.isEmpty(); }));
    EXPECT_EQ(backend->renamed.last(), qMakePair(QString("b"), QString("Launch")));
    EXPECT_EQ(backend->state().find("b")->title, "Launch");

    // Enter commits too.
    list->startRename("a");
    edit = list->renameField();
    ASSERT_TRUE(waitFor([&] { return edit && edit->hasFocus(); }));
    QTest::keyClicks(edit, "Alpha");
    QTest::keyClick(edit, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return backend->renamed.size() == 2; }));
    EXPECT_EQ(backend->renamed.last(), qMakePair(QString("a"), QString("Alpha")));
}

TEST_F(RoomListTest, UpdatesInPlaceKeepTheScrollPosition) {
    makeList();
    QList<HomeThread> threads;
    for (int i = 0; i < 60; ++i) threads << room(QStringLiteral("r%1").arg(i), {}, 1000 - i);
    setThreads(threads);
    ASSERT_TRUE(waitFor([&] { return list->verticalScrollBar()->maximum() > 400; }));
    list->verticalScrollBar()->setValue(400);
    const int scrolled = list->verticalScrollBar()->value();
    ASSERT_GT(scrolled, 0);
    // A streaming answer changes one room's preview: one row announced, the rest alone.
    backend->state().threads[30].preview = "streaming…";
    backend->notify();
    EXPECT_EQ(list->roomModel()->lastChangedRows(), 1);
    EXPECT_EQ(list->verticalScrollBar()->value(), scrolled);
    // A new room and a deleted one.
    backend->state().threads.removeAt(59);
    backend->state().threads.append(room("fresh", {}, 2000));
    backend->notify();
    EXPECT_EQ(shownIds().first(), "fresh");
    EXPECT_FALSE(shownIds().contains("r59"));
}

TEST_F(RoomListTest, LiveTickOnlyWhileABusyRowIsShown) {
    makeList();
    QList<HomeThread> threads;
    for (int i = 0; i < 40; ++i) threads << room(QStringLiteral("r%1").arg(i), {}, 1000 - i);
    setThreads(threads);
    EXPECT_FALSE(list->liveTickRunning());
    backend->state().threads[1].busy = true;
    backend->state().threads[3].busy = true;
    backend->state().threads[39].busy = true;  // far below, not on screen
    backend->notify();
    EXPECT_TRUE(list->liveTickRunning());
    EXPECT_TRUE(list->animating());
    time.advance(1000);
    EXPECT_EQ(list->lastRepaintedRows(), 2);
    window.hide();
    EXPECT_FALSE(list->liveTickRunning());
    EXPECT_FALSE(list->animating());
    window.show();
    EXPECT_TRUE(list->liveTickRunning());
    for (int i : {1, 3, 39}) backend->state().threads[i].busy = false;
    backend->notify();
    EXPECT_FALSE(list->liveTickRunning());
    EXPECT_EQ(time.pendingTimers(), 0);
}

// On a device that uses another device as its room host: no drags, no lifting, and even
// an empty chat asks before it goes.
TEST_F(RoomListTest, ClientDevice) {
    backend->state().isClient = true;
    makeList();
    setThreads({room("top"), room("kid", "top"), chat("empty")});
    EXPECT_FALSE(list->canDrag("kid"));
    EXPECT_FALSE(list->dropTaken("kid", {}));
    QStringList labels;
    for (const auto& [label, enabled] : list->roomMenuItems("kid")) labels << label;
    EXPECT_EQ(labels, (QStringList{"New sub-room", "Rename"}));

    backend->state().find("empty");
    list->confirmDelete("empty");
    QDialog* dialog = vq::home::test::waitDialog("DeleteDialog");
    ASSERT_NE(dialog, nullptr);
    vq::home::test::buttonWithText(dialog, "Cancel")->click();
    ASSERT_TRUE(waitFor([&] { return !vq::home::test::openDialog("DeleteDialog"); }));
    EXPECT_TRUE(backend->deleted.isEmpty());
}

TEST_F(RoomListTest, DeleteAsksUnlessTheChatIsEmpty) {
    makeList(ListTab::chats);
    HomeThread talked = chat("talked");
    talked.messageCount = 3;
    setThreads({chat("empty"), talked});
    bool done = false;
    QObject::connect(list, &RoomListView::flowFinished, [&] { done = true; });
    list->confirmDelete("empty");
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(backend->deleted, QStringList{"empty"});

    list->confirmDelete("talked");
    QDialog* dialog = vq::home::test::waitDialog("DeleteDialog");
    ASSERT_NE(dialog, nullptr);
    shot(&window, "room-list-delete-dialog", QSize(420, 520));
    vq::home::test::buttonWithText(dialog, "Delete")->click();
    ASSERT_TRUE(waitFor([&] { return backend->deleted.size() == 2; }));
    EXPECT_EQ(backend->deleted.last(), "talked");
}

TEST_F(RoomListTest, RoomMenuAndDrags) {
    makeList();
    HomeThread guest = room("guest", {}, 10);
    guest.guest = true;
    HomeThread withFolder = room("leaf", "mid", 60);
    withFolder.folder = "/tmp/leaf";
    setThreads(
        {room("top", {}, 90), room("mid", "top", 80), withFolder, room("lone", {}, 20), guest});
    auto labels = [&](const QString& id) {
        QStringList out;
        for (const auto& [label, enabled] : list->roomMenuItems(id))
            out << label + (enabled ? "" : " (off)");
        return out;
    };
    EXPECT_EQ(labels("top"), (QStringList{"New sub-room", "Rename"}));
    EXPECT_EQ(labels("mid"),
              (QStringList{"New sub-room", "Rename", "Move to top level (has sub-rooms) (off)"}));
    EXPECT_EQ(labels("leaf"), (QStringList{"Rename", "Open room folder", "Move to top level"}));
    EXPECT_EQ(labels("guest"), (QStringList{"New sub-room", "Rename"}));

    EXPECT_FALSE(list->canDrag("mid"));    // has a child
    EXPECT_FALSE(list->canDrag("guest"));  // lives on another host
    EXPECT_TRUE(list->canDrag("lone"));
    EXPECT_TRUE(list->dropTaken("lone", "mid"));
    EXPECT_FALSE(list->dropTaken("lone", "leaf"));  // depth 2
    EXPECT_FALSE(list->dropTaken("lone", {}));      // already at the top
    EXPECT_TRUE(list->dropTaken("leaf", {}));

    backend->openResult = false;
    list->openRoomFolder("leaf");
    EXPECT_TRUE(vq::home::test::waitSnack(&window, "Could not open the folder: /tmp/leaf"));
    EXPECT_EQ(backend->opened.last(), QUrl::fromLocalFile("/tmp/leaf"));
}

// A room with files under a temporary root, dropped under another room: the quote names
// the files, the folder moves on disk, and the toast says so.
TEST_F(RoomListTest, MoveWithFolder) {
    QTemporaryDir root;
    const QString from = root.filePath("Drafts"), parent = root.filePath("Book");
    QDir().mkpath(from + "/notes");
    QDir().mkpath(parent);
    for (const char* name : {"a.txt", "b.txt", "notes/c.md"}) {
        QFile f(from + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(1536, 'x'));
    }
    backend->root = root.path();
    HomeThread drafts = room("drafts", {}, 50);
    drafts.folder = from;
    HomeThread book = room("book", {}, 60);
    book.folder = parent;
    makeList();
    setThreads({book, drafts});

    bool done = false;
    QObject::connect(list, &RoomListView::flowFinished, [&] { done = true; });
    list->askMoveRoom("drafts", QString("book"));
    QDialog* dialog = vq::home::test::waitDialog("MoveDialog");
    ASSERT_NE(dialog, nullptr);
    shot(&window, "room-list-move-dialog", QSize(520, 560));
    const QString text = [&] {
        QStringList all;
        for (auto* l : dialog->findChildren<QLabel*>()) all << l->text();
        return all.join('\n');
    }();
    EXPECT_TRUE(text.contains("Move “drafts” under “book”?"));
    EXPECT_TRUE(text.contains("The room folder moves too: 3 files · 5KB"));
    EXPECT_TRUE(text.contains("New path  " + parent + "/Drafts"));
    vq::home::test::buttonWithText(dialog, "Move")->click();
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_TRUE(QFile::exists(parent + "/Drafts/notes/c.md"));
    EXPECT_FALSE(QFile::exists(from));
    EXPECT_EQ(backend->state().find("drafts")->parentId, "book");
    EXPECT_TRUE(vq::home::test::waitSnack(
        &window, "Moved · 3 files · the share registration now points at the new path"));
    EXPECT_EQ(shownIds(), (QStringList{"book", "drafts"}));
}

// A room deleted elsewhere (another device of the account) while a dialog of the list is
// open for it, or for the room it would move under: the dialog closes, the list says the
// room is gone, and nothing is deleted, moved or made under it.
TEST_F(RoomListTest, ADialogGoesWithItsRoom) {
    const struct {
        const char* name;
        const char* dialog;
        const char* removed;
        std::function<void(RoomListView*)> open;
    } cases[] = {
        {"delete, the room deleted", "DeleteDialog", "drafts",
         [](RoomListView* l) { l->confirmDelete("drafts"); }},
        {"move, the room deleted", "MoveDialog", "drafts",
         [](RoomListView* l) { l->askMoveRoom("drafts", QString("book")); }},
        {"move, the new parent deleted", "MoveDialog", "book",
         [](RoomListView* l) { l->askMoveRoom("drafts", QString("book")); }},
        {"new sub-room, the parent deleted", "NewRoomDialog", "book",
         [](RoomListView* l) { l->newSubRoom("book"); }},
    };
    makeList();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HomeThread drafts = room("drafts", {}, 50);
        drafts.messageCount = 4;
        setThreads({room("book", {}, 60), drafts});
        bool done = false;
        auto finished = QObject::connect(list, &RoomListView::flowFinished, [&] { done = true; });
        c.open(list);
        QPointer<QDialog> dialog = vq::home::test::waitDialog(c.dialog);
        ASSERT_TRUE(dialog);
        QList<HomeThread> left = backend->state().threads;
        left.removeIf([&](const HomeThread& t) { return t.id == c.removed; });
        setThreads(left);
        EXPECT_TRUE(waitFor([&] { return !dialog || !dialog->isVisible(); }));
        EXPECT_TRUE(waitFor([&] { return done; }));
        EXPECT_TRUE(vq::home::test::waitSnack(&window, vq::tr(kit_texts::kRoomGone)));
        EXPECT_TRUE(backend->deleted.isEmpty());
        EXPECT_TRUE(backend->newRooms.isEmpty());
        if (const HomeThread* d = backend->state().find("drafts")) {
            EXPECT_EQ(d->parentId, "");
        }
        QObject::disconnect(finished);
    }
}

TEST_F(RoomListTest, RefusedMovesSayWhy) {
    makeList();
    HomeThread busy = room("busy", {}, 50);
    busy.working = true;
    setThreads({room("top", {}, 90), room("mid", "top", 80), room("deep", "mid", 70), busy});
    const struct {
        const char* id;
        std::optional<QString> target;
        const char* snack;
    } cases[] = {
        {"busy", QString("top"),
         "An AI turn is running in this room — move it once that finishes."},
        {"busy", QString("deep"), "Cannot drop here — rooms go three levels deep at most."},
        {"deep", QString("mid"), "It is already under that room."},
        {"top", std::nullopt,
         "A room with sub-rooms cannot be moved — move or lift the children first."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        list->askMoveRoom(c.id, c.target);
        EXPECT_TRUE(waitFor([&] { return list->lastSnack() == c.snack; }));
        EXPECT_EQ(vq::home::test::openDialog("MoveDialog"), nullptr);
    }
}

// The list's looks: every kind of row, for the eye.
// A guest room's tags where the sidebar is narrow: the "remote" word gives way first (the
// dot still marks a guest room); the room's state (removed, not served) is never left out:
// when it does not fit after the title, the second line opens with it.
TEST_F(RoomListTest, TagsThatDoNotAllFitLeaveRemoteOutFirst) {
    using namespace vq::home_texts;
    const QString dot = vq::tr(kHostConnected);
    const QString remote = vq::tr(kRemoteTip) + u'\n' + trArg(kHostLine, "mac-a");
    const QString notServed = vq::tr(kNotServedTip);
    const QString removed = vq::tr(kRemovedTip);
    const struct Case {
        const char* name;
        int width;
        bool notServed, removed;
        QStringList tips;
        bool stateBelow;  // the state's tag opens the second line
    } cases[] = {
        {"wide, served", 360, false, false, {dot, remote}, false},
        {"narrow, served", 240, false, false, {dot, remote}, false},
        {"wide, not served", 360, true, false, {dot, remote, notServed}, false},
        {"narrow, not served", 240, true, false, {dot, notServed}, false},
        {"narrower, not served", 200, true, false, {dot, notServed}, true},
        {"narrow, removed", 240, false, true, {dot, removed}, false},
        {"narrowest, removed", 170, false, true, {dot, removed}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoomRow row;
        row.thread = room("g", {}, kNow - 60);
        row.thread.title = "Plans";
        row.thread.preview = "The budget for the spring launch is approved.";
        row.thread.guest = true;
        row.thread.hostLabel = "mac-a";
        row.thread.hostStoppedServing = c.notServed;
        row.thread.guestRemoved = c.removed;
        const QRect rect(0, 0, c.width, RoomRowDelegate::kRowHeight);
        const auto spots = RoomRowDelegate::spots(rect, row, kNow * 1000);
        QStringList tips;
        for (const auto& spot : spots) tips << spot.tip;
        EXPECT_EQ(tips, c.tips);
        const RowGeometry g = RoomRowDelegate::geometryFor(rect, row, kNow * 1000);
        EXPECT_EQ(!g.stateTag.isEmpty(), c.stateBelow);
        for (const auto& spot : spots) {
            // Nothing reaches into the time column; the second line makes room for the tag.
            EXPECT_LE(spot.rect.right(), g.time.left());
            if (c.stateBelow && &spot == &spots.last()) {
                EXPECT_GT(spot.rect.top(), g.title.top());
                EXPECT_GT(g.preview.left(), spot.rect.right());
            }
        }
    }
}

// A guest room whose host is gone says since when, at the sidebar's default width and in
// every language: the time is never what the row cuts off. With no marks under the time
// the line may run under the right column; with a badge there it stops before it.
TEST_F(RoomListTest, OfflineLineKeepsTheTimeReadable) {
    // The rows' width in the sidebar at its default width: the list card's border and the
    // list's margins take 10.
    const int width = static_cast<int>(SidebarWidthPrefs::kDefault) - 10;
    const struct {
        const char* name;
        qint64 lastSeen;  // seconds
        int unread;
        bool notServed;
    } cases[] = {
        {"earlier today", kNow - 3 * 3600 + 1800, 0, false},
        {"a day before", kNow - 30 * 3600, 0, false},
        {"a day before, unread", kNow - 30 * 3600, 3, false},
        {"a day before, not served", kNow - 30 * 3600, 0, true},
        {"two days before, unread, not served", kNow - 50 * 3600, 12, true},
    };
    const AppLang before = currentLang();
    for (AppLang lang : {AppLang::ko, AppLang::en, AppLang::zhHans, AppLang::zhHant, AppLang::ja}) {
        setCurrentLang(lang);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " in " << int(lang));
            RoomRow row;
            row.thread = room("g", {}, kNow - 40 * 3600);
            row.thread.title = "Design review with the studio team";
            row.thread.guest = true;
            row.thread.hostReachable = false;
            row.thread.hostLastSeen = c.lastSeen;
            row.thread.hostLabel = "Studio-Mac";
            row.thread.unreadCount = c.unread;
            row.thread.hostStoppedServing = c.notServed;
            const QRect rect(0, 0, width, RoomRowDelegate::kRowHeight);
            const RowGeometry g = RoomRowDelegate::geometryFor(rect, row, kNow * 1000);
            ASSERT_FALSE(g.preview.isEmpty());
            EXPECT_LT(g.preview.right(), g.remove.left());
            if (c.unread > 0) {
                EXPECT_LT(g.preview.right(), g.mark.left());
            }
            const QString since = hostDownSinceText(c.lastSeen, kNow * 1000);
            const QString drawn =
                RoomRowDelegate::offlineLineFor(c.lastSeen, kNow * 1000, g.preview.width());
            EXPECT_TRUE(drawn.contains(since)) << drawn.toStdString();
            EXPECT_LE(QFontMetrics(vqFont(kVqBodyFamily, 12)).horizontalAdvance(drawn),
                      g.preview.width())
                << drawn.toStdString();
        }
    }
    setCurrentLang(before);
    // Where it fits, the line is the whole text; where nothing but the time fits, the time.
    setCurrentLang(AppLang::en);
    const qint64 seen = kNow - 30 * 3600;
    EXPECT_EQ(RoomRowDelegate::offlineLineFor(seen, kNow * 1000, 1000),
              hostDownLine(seen, kNow * 1000));
    EXPECT_EQ(RoomRowDelegate::offlineLineFor(0, kNow * 1000, 1000), "Offline");
    const QString since = hostDownSinceText(seen, kNow * 1000);
    const int timeOnly = QFontMetrics(vqFont(kVqBodyFamily, 12)).horizontalAdvance(since);
    EXPECT_EQ(RoomRowDelegate::offlineLineFor(seen, kNow * 1000, timeOnly), since);
    setCurrentLang(before);
}

TEST_F(RoomListTest, RowsRendered) {
    for (const VqPalette* palette : {&VqPalette::light(), &VqPalette::dark()}) {
        applyVqTheme(*palette);
        auto threads = [] {
            HomeThread a = room("a", {}, kNow - 600);
            a.title = "Quarterly planning";
            a.preview = "Me: let's split the budget by team";
            a.projectRoom = true;
            a.unreadCount = 100;
            a.mentionsMe = true;
            HomeThread b = room("b", "a", kNow - 3600);
            b.title = "Budget";
            b.preview = "The table is ready: 4 rows";
            b.busy = true;
            b.pendingApprovals = 2;
            HomeThread c = room("c", "b", kNow - 20 * 86400);
            c.title = "Receipts";
            c.unseenDone = true;
            HomeThread d = room("d", {}, kNow - 5 * 86400);
            d.title = "Design review with the studio team";
            d.guest = true;
            d.hostReachable = false;
            d.hostLastSeen = kNow - 7200;
            d.hostLabel = "Studio-Mac";
            d.unreadCount = 3;
            HomeThread e = room("e", {}, kNow - 90 * 86400);
            e.title = "Removed room";
            e.guest = true;
            e.guestRemoved = true;
            e.preview = "Old message";
            HomeThread f = room("f", {}, kNow - 400 * 86400);
            f.title = "Getting started";
            f.guide = true;
            f.preview = "Tap a project to open it";
            HomeThread g = room("g", {}, kNow - 2 * 86400);
            g.title = "Plans of the studio";
            g.guest = true;
            g.hostStoppedServing = true;
            g.preview = "The budget for the spring launch is approved.";
            return QList<HomeThread>{a, b, c, d, e, f, g};
        };
        makeList();
        setThreads(threads(), "c");
        list->rowDelegate()->setPhase(0.3, 0.3);
        shot(&window, QStringLiteral("room-list-") + (palette->isDark() ? "dark" : "light"),
             QSize(360, 360));
        delete list;
        list = nullptr;
    }
    applyVqTheme(VqPalette::light());
}

TEST_F(RoomListTest, EmptyTabsSaySo) {
    makeList(ListTab::chats);
    shot(&window, "room-list-empty-chats", QSize(300, 200));
    list->setTab(ListTab::xiltalk);
    const QImage image = shot(&window, "room-list-empty-projects", QSize(300, 200));
    ASSERT_FALSE(image.isNull());
}

}  // namespace
