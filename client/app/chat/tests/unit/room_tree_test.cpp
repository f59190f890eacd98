// The room tree on a small store: the plan of a move as a table of facts, quotes and
// moves over real folders (sizes, the path limit before anything is touched, a rename
// within one file system), the names of rooms, the time an id carries, restoring and
// importing whole threads.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "chat/chat_service.h"
#include "chat/room_dirs.h"
#include "chat/room_tree.h"
#include "chat/store_files.h"
#include "chat/tests/chat_test_fakes.h"
#include "qt_testutil.h"
#include "util/app_time.h"

namespace room_tree_test {
namespace {

using namespace vq::app;
using vq::test::arrange;
using vq::test::FakeChatCore;
using vq::test::qtRun;

TEST(RoomTree, PlanIsTheFirstRuleThatApplies) {
    RoomMoveFacts movable;
    movable.roomIsRoom = true;
    movable.targetGiven = true;
    movable.targetIsRoom = true;
    movable.longestPath = 260;
    struct Case {
        const char* name;
        std::function<void(RoomMoveFacts&)> set;
        RoomMovePlan want;
    } cases[] = {
        {"movable", [](RoomMoveFacts&) {}, RoomMovePlan::move},
        {"missing room", [](RoomMoveFacts& f) { f.roomIsRoom = false; }, RoomMovePlan::denyNotRoom},
        {"guest before self",
         [](RoomMoveFacts& f) {
             f.roomIsGuest = true;
             f.targetIsSelf = true;
         },
         RoomMovePlan::denyGuest},
        {"self before kids",
         [](RoomMoveFacts& f) {
             f.targetIsSelf = true;
             f.roomHasKids = true;
         },
         RoomMovePlan::denySelf},
        {"kids before same parent",
         [](RoomMoveFacts& f) {
             f.roomHasKids = true;
             f.sameParent = true;
         },
         RoomMovePlan::denyHasKids},
        {"same parent before a bad target",
         [](RoomMoveFacts& f) {
             f.sameParent = true;
             f.targetIsRoom = false;
         },
         RoomMovePlan::denySameParent},
        {"target no room", [](RoomMoveFacts& f) { f.targetIsRoom = false; },
         RoomMovePlan::denyNotRoom},
        {"target at depth 2", [](RoomMoveFacts& f) { f.targetDepth = 2; }, RoomMovePlan::denyDepth},
        {"target at depth 1", [](RoomMoveFacts& f) { f.targetDepth = 1; }, RoomMovePlan::move},
        {"to the top ignores depth",
         [](RoomMoveFacts& f) {
             f.targetGiven = false;
             f.targetIsRoom = false;
             f.targetDepth = 5;
         },
         RoomMovePlan::move},
        {"busy before pinned",
         [](RoomMoveFacts& f) {
             f.roomWorking = true;
             f.folderPinned = true;
         },
         RoomMovePlan::denyBusy},
        {"pinned before the path limit",
         [](RoomMoveFacts& f) {
             f.folderPinned = true;
             f.longestPath = 999;
         },
         RoomMovePlan::treeOnly},
        {"over 260", [](RoomMoveFacts& f) { f.longestPath = 261; }, RoomMovePlan::denyPathTooLong},
    };
    for (const auto& c : cases) {
        RoomMoveFacts f = movable;
        c.set(f);
        EXPECT_EQ(toString(planRoomMove(f)), toString(c.want)) << c.name;
    }
}

TEST(RoomTree, NamesAndCreationTimes) {
    const QStringList siblings{"Alpha", "  Big   Plan ", "Ümlaut Room"};
    EXPECT_EQ(duplicateRoomName("big plan", siblings), "  Big   Plan ");
    EXPECT_EQ(duplicateRoomName("\tBIG\n plan ", siblings), "  Big   Plan ");
    EXPECT_EQ(duplicateRoomName("ümlaut ROOM", siblings), "Ümlaut Room");
    EXPECT_FALSE(duplicateRoomName("   ", siblings));
    EXPECT_FALSE(duplicateRoomName("Beta", siblings));
    EXPECT_EQ(normalizeRoomName("  A \t B  "), "a b");
    // A Japanese or Chinese name typed with the ideographic space (U+3000) or a
    // no-break space is the same name as with a blank.
    EXPECT_EQ(duplicateRoomName(QString::fromUtf8("企画\u3000\u3000会議"), {"企画 会議"}),
              QString::fromUtf8("企画 会議"));
    EXPECT_EQ(normalizeRoomName(QString::fromUtf8("a\u00a0b")), "a b");

    const auto at = roomCreatedAtFromId("1700000000000_00af");
    ASSERT_TRUE(at);
    EXPECT_EQ(at->toMSecsSinceEpoch(), 1'700'000'000'000);
    EXPECT_EQ(at->timeSpec(), Qt::LocalTime);
    EXPECT_EQ(roomCreatedAtFromId("946684800000_1")->toMSecsSinceEpoch(), 946'684'800'000);
    for (const char* id : {"12_ab", "946684799999_1", "abc_1", "", "_1"})
        EXPECT_FALSE(roomCreatedAtFromId(id)) << id;
}

TEST(RoomTree, FreeFolderNamesAndCopiesThatNeverOverwrite) {
    QTemporaryDir tmp;
    const QString r = tmp.path();
    EXPECT_EQ(uniqueRoomDirPath(r + "/", "Plan"), r + "/Plan");
    QFile(r + "/Plan").open(QIODevice::WriteOnly);  // a file takes the name too
    QDir().mkpath(r + "/Plan-2");
    EXPECT_EQ(uniqueRoomDirPath(r, "Plan"), r + "/Plan-3");

    QDir().mkpath(r + "/src/sub");
    auto write = [](const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    write(r + "/src/a.txt", "new a");
    write(r + "/src/sub/b.txt", "new b");
    ASSERT_EQ(QFile::link(r + "/src/a.txt", r + "/src/link"), true);
    QDir().mkpath(r + "/dst");
    write(r + "/dst/a.txt", "old a");
    EXPECT_EQ(copyDirInto(r + "/src", r + "/dst"), 1);
    QFile a(r + "/dst/a.txt");
    ASSERT_TRUE(a.open(QIODevice::ReadOnly));
    EXPECT_EQ(a.readAll(), "old a");
    EXPECT_TRUE(QFile::exists(r + "/dst/sub/b.txt"));
    EXPECT_FALSE(QFileInfo(r + "/dst/link").exists());

    const FolderSize size = measureFolder(r + "/src");
    EXPECT_EQ(size.files, 2);
    EXPECT_EQ(size.bytes, 10);
    EXPECT_EQ(size.longestPath, QString(r + "/src/sub/b.txt").size());
}

class RoomMoves : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid() && rooms.isValid());
        svc = std::make_unique<ChatService>(time, ChatService::Options{tmp.path()});
        svc->wire(&core, nullptr, nullptr, nullptr);
        ASSERT_TRUE(qtRun(svc->bindAccount(42)));
    }
    QString room(const QString& title, std::optional<QString> parent = {},
                 std::optional<QString> folder = {}, bool pinned = false) {
        const QString id = *qtRun(svc->createThreadReturningId("", 0, "en", parent, true, title));
        auto t = svc->findThread(id);
        arrange(t).parentId = parent;  // placed by hand: the tests build trees the clamp would not
        arrange(t).folder = folder;
        arrange(t).folderPinned = pinned;
        if (folder) QDir().mkpath(*folder);
        return id;
    }
    RoomMoveQuote quote(const QString& id, std::optional<QString> parent) {
        return *qtRun(svc->quoteRoomMove(id, parent));
    }

    QTemporaryDir tmp, rooms;
    vq::test::TestHome testHome{tmp.path() + "/home"};
    ManualAppTime time;
    FakeChatCore core;
    std::unique_ptr<ChatService> svc;
};

TEST_F(RoomMoves, QuotesByTheTree) {
    const QString top = room("Top");
    const QString one = room("One", top);
    const QString two = room("Two", one);
    const QString other = room("Other");
    const QString pinned = room("Pinned", std::nullopt, rooms.path() + "/Pinned", true);
    const QString plain = *qtRun(svc->createThreadReturningId("", 0, "", {}, false, {}));
    struct Case {
        QString room;
        std::optional<QString> parent;
        RoomMovePlan want;
    } cases[] = {
        {other, top, RoomMovePlan::move},
        {other, one, RoomMovePlan::move},
        {other, two, RoomMovePlan::denyDepth},
        {other, std::nullopt, RoomMovePlan::denySameParent},
        {one, top, RoomMovePlan::denyHasKids},
        {two, one, RoomMovePlan::denySameParent},
        {two, std::nullopt, RoomMovePlan::move},
        {other, other, RoomMovePlan::denySelf},
        {other, plain, RoomMovePlan::denyNotRoom},
        {other, QStringLiteral("gone"), RoomMovePlan::denyNotRoom},
        {plain, top, RoomMovePlan::denyNotRoom},
        {pinned, top, RoomMovePlan::treeOnly},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toString(quote(c.room, c.parent).plan), toString(c.want))
            << svc->findThread(c.room)->title.toStdString() << " under "
            << c.parent.value_or("top").toStdString();
    const RoomMoveQuote q = quote(two, std::nullopt);
    EXPECT_EQ(q.fromParentTitle, "One");
    EXPECT_FALSE(q.toParentTitle);
    EXPECT_EQ(quote(other, top).toParentTitle, "Top");

    // An AI at work holds the room where it is.
    const qint64 ticket = svc->turnLedger().enter(other);
    EXPECT_EQ(toString(quote(other, top).plan), toString(RoomMovePlan::denyBusy));
    svc->turnLedger().leave(other, ticket);
}

TEST_F(RoomMoves, AFolderMovesWithItsRoomUnlessThePathWouldGrowTooLong) {
    const QString parentDir = rooms.path() + "/Parent";
    const QString top = room("Top", std::nullopt, parentDir);
    const QString from = rooms.path() + "/Work";
    const QString work = room("Work", std::nullopt, from);
    QDir().mkpath(from + "/docs");
    QFile f(from + "/docs/plan.md");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("12345");
    f.close();

    RoomMoveQuote q = quote(work, top);
    EXPECT_EQ(toString(q.plan), toString(RoomMovePlan::move));
    EXPECT_EQ(q.fromPath, from);
    EXPECT_EQ(q.toPath, parentDir + "/Work");
    EXPECT_EQ(q.fileCount, 1);
    EXPECT_EQ(q.byteCount, 5);
    EXPECT_EQ(q.longestPath, QString(parentDir + "/Work/docs/plan.md").size());
    EXPECT_EQ(q.pathLimit, 260);

    // A deep file that would pass 260 characters under the new parent: refused before
    // anything moves.
    const QString deep = from + "/" + QString(229 - from.size(), u'd');
    ASSERT_TRUE(QDir().mkpath(deep));
    const QString top2 = room("Deep parent", std::nullopt, rooms.path() + "/" + QString(60, u'p'));
    EXPECT_EQ(toString(*qtRun(svc->moveRoomUnder(work, top2))),
              toString(RoomMovePlan::denyPathTooLong));
    EXPECT_TRUE(QFileInfo(from + "/docs/plan.md").isFile());
    EXPECT_FALSE(svc->findThread(work)->parentId);
    EXPECT_EQ(toString(quote(work, top).plan), toString(RoomMovePlan::move));  // 237 fits
    QDir(deep).removeRecursively();

    EXPECT_EQ(toString(*qtRun(svc->moveRoomUnder(work, top))), toString(RoomMovePlan::move));
    EXPECT_EQ(svc->findThread(work)->folder, parentDir + "/Work");
    EXPECT_EQ(svc->findThread(work)->parentId, top);
    EXPECT_TRUE(QFileInfo(parentDir + "/Work/docs/plan.md").isFile());
    EXPECT_FALSE(QFileInfo::exists(from));
    EXPECT_TRUE(core.logged("room moved: " + from + " -> " + parentDir + "/Work parent=" + top));
    EXPECT_TRUE(core.logged("room reparented: " + work + " - -> " + top));

    // A pinned folder stays; only the tree changes.
    const QString pinnedDir = rooms.path() + "/Mine";
    const QString pinned = room("Mine", std::nullopt, pinnedDir, true);
    EXPECT_EQ(toString(*qtRun(svc->moveRoomUnder(pinned, top))), toString(RoomMovePlan::treeOnly));
    EXPECT_EQ(svc->findThread(pinned)->folder, pinnedDir);
    EXPECT_EQ(svc->findThread(pinned)->parentId, top);
}

TEST_F(RoomMoves, RestoreAndImportOfWholeThreads) {
    ChatThread copy(
        "r1", "Copy", 10,
        {ChatMessage(ChatRole::user, "a", 1), ChatMessage(ChatRole::assistant, "b", 2)});
    copy.seq = 7;
    EXPECT_EQ(*qtRun(svc->restoreThread(copy.toJson(), "backup")), "restored");
    const auto restored = svc->findThread("r1");
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->messages.last().text,
              QString::fromUtf8("📦 사본에서 복구 (backup) — 메시지 2개, seq 7"));
    EXPECT_EQ(restored->unreadCount(), 0);
    EXPECT_TRUE(core.logged(QString::fromUtf8("§0e 복구: 방 r1 restored (from backup)")));
    const qint64 seqNow = restored->seq;

    // A copy no newer than what is here changes nothing.
    copy.seq = seqNow;
    EXPECT_EQ(*qtRun(svc->restoreThread(copy.toJson(), "")), "kept");
    EXPECT_EQ(svc->findThread("r1")->seq, seqNow);

    copy.seq = seqNow + 5;
    time.advance(1000);
    EXPECT_EQ(*qtRun(svc->restoreThread(copy.toJson(), "")), "replaced");
    EXPECT_EQ(svc->findThread("r1")->messages.last().text,
              QString::fromUtf8("📦 사본에서 복구 — 메시지 2개, seq ") +
                  QString::number(seqNow + 5) + QString::fromUtf8(" · 호스트의 더 짧은 기록(seq ") +
                  QString::number(seqNow) + QString::fromUtf8(")은 .bak으로 보관"));
    const QString threads = tmp.path() + "/chat/42/chat_threads/";
    EXPECT_TRUE(QFile::exists(threads + "r1.json.bak-" + QString::number(time.nowSecs())));
    EXPECT_TRUE(QFile::exists(threads + "r1.json"));
    EXPECT_EQ(svc->threads().size(), 1);

    ChatThread other("r2", "Other", 3, {ChatMessage(ChatRole::user, "x", 1)});
    EXPECT_TRUE(*qtRun(svc->importThread(other.toJson())));
    EXPECT_FALSE(*qtRun(svc->importThread(other.toJson())));
    EXPECT_FALSE(*qtRun(svc->importThread(copy.toJson())));
    EXPECT_EQ(svc->readCountOfId("r2", core.emailValue), 1);
    EXPECT_EQ(svc->threads().size(), 2);
}

}  // namespace
}  // namespace room_tree_test
