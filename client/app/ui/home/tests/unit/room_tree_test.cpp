#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include "home_test_util.h"
#include "i18n/tr.h"
#include "ui/home/room_tree.h"

using namespace vq;
using namespace vq::home;
using vq::home::test::room;

namespace {

// The ids of the rows, each prefixed by its depth in dots: "a", ".b", "..c".
QStringList shape(const QList<HomeThread>& threads, const QSet<QString>& collapsed = {}) {
    QStringList out;
    for (const TreeRow& r : treeRows(threads, collapsed))
        out << QString(r.depth, u'.') + threads[r.index].id;
    return out;
}

TEST(TreeRows, OrderAndNesting) {
    const struct Case {
        const char* name;
        QList<HomeThread> threads;
        QSet<QString> collapsed;
        QStringList rows;
    } cases[] = {
        {"a missing parent makes a root",
         {room("a", {}, 100), room("b", "gone", 200)},
         {},
         {"b", "a"}},
        {"a child's recent activity lifts its root above a newer root",
         {room("old", {}, 100), room("new", {}, 300), room("kid", "old", 50, 400)},
         {},
         {"old", ".kid", "new"}},
        {"human time wins over update time",
         {room("a", {}, 500, 10), room("b", {}, 20)},
         {},
         {"b", "a"}},
        {"equal group times keep the service's order",
         {room("x", {}, 100), room("y", {}, 100), room("z", {}, 100)},
         {},
         {"x", "y", "z"}},
        {"children sorted newest first",
         {room("p", {}, 1), room("k1", "p", 10), room("k2", "p", 30), room("k3", "p", 20)},
         {},
         {"p", ".k2", ".k3", ".k1"}},
        {"no grandchildren below depth 2",
         {room("a"), room("b", "a"), room("c", "b"), room("d", "c")},
         {},
         {"a", ".b", "..c"}},
        {"a collapsed parent hides its children",
         {room("a"), room("b", "a"), room("c", "b"), room("x", {}, 50)},
         {"b"},
         {"a", ".b", "x"}},
        {"a self-parented room is a root",
         {room("s", "s", 100), room("t", {}, 50)},
         {},
         {"s", "t"}},
        {"two rooms naming each other are both roots",
         {room("a", "b", 100), room("b", "a", 200), room("c", "a", 300)},
         {},
         {"c", "b", "a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shape(c.threads, c.collapsed), c.rows);
    }
}

TEST(TreeRows, RowFacts) {
    const QList<HomeThread> threads{room("a"), room("b", "a"), room("c", "b"), room("d", "c")};
    const QList<TreeRow> rows = treeRows(threads, {});
    ASSERT_EQ(rows.size(), 3);
    EXPECT_TRUE(rows[0].hasKids);
    EXPECT_EQ(rows[0].kids, QList<int>{1});
    // The depth-2 row knows it has a child even though the child is not shown.
    EXPECT_EQ(rows[2].depth, 2);
    EXPECT_TRUE(rows[2].hasKids);
    const QList<TreeRow> folded = treeRows(threads, {"a"});
    ASSERT_EQ(folded.size(), 1);
    EXPECT_TRUE(folded[0].collapsed);
}

TEST(TreeRows, DepthAndKidsFollowTheService) {
    QList<HomeThread> chain;
    chain << room("r0");
    for (int i = 1; i <= 12; ++i)
        chain << room(QStringLiteral("r%1").arg(i), QStringLiteral("r%1").arg(i - 1));
    EXPECT_EQ(roomDepthOf(chain, "r12"), 11);
    EXPECT_EQ(roomDepthOf(chain, "r2"), 2);
    EXPECT_EQ(roomDepthOf(chain, "nobody"), 0);
    EXPECT_EQ(roomDepthOf({room("a", "b"), room("b", "a")}, "a"), 2);
    EXPECT_TRUE(roomHasKids(chain, "r0"));
    EXPECT_FALSE(roomHasKids(chain, "r12"));
}

TEST(CanDropRoom, FirstRuleDecides) {
    QList<HomeThread> threads{
        room("top"),    room("mid", "top"),           room("deep", "mid"), room("solo"),
        room("kidful"), room("kid", "kidful"),        room("pinned"),      room("busy"),
        room("guest"),  vq::home::test::chat("chat"), room("leaf", "top")};
    threads[6].folderPinned = true;
    threads[7].working = true;
    threads[8].guest = true;
    using P = RoomMovePlan;
    const struct Case {
        const char* dragged;
        std::optional<QString> target;
        std::optional<P> plan;
    } cases[] = {
        {"missing", QString("top"), std::nullopt},
        {"chat", QString("top"), P::denyNotRoom},
        {"guest", QString("top"), P::denyGuest},
        {"solo", QString("solo"), P::denySelf},
        {"kidful", QString("top"), P::denyHasKids},
        {"leaf", QString("top"), P::denySameParent},
        {"mid", QString("top"), P::denyHasKids},
        {"solo", std::nullopt, P::denySameParent},  // top level onto the empty area
        {"solo", QString("chat"), P::denyNotRoom},
        {"solo", QString("deep"), P::denyDepth},
        {"busy", QString("top"), P::denyBusy},
        {"pinned", QString("mid"), P::treeOnly},
        {"solo", QString("mid"), P::move},
        {"solo", QString("top"), P::move},
        {"deep", std::nullopt, P::move},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dragged) + " -> " +
                     c.target.value_or(QStringLiteral("(top)")).toStdString());
        EXPECT_EQ(canDropRoom(threads, c.dragged, c.target), c.plan);
        EXPECT_EQ(dropAccepted(canDropRoom(threads, c.dragged, c.target)),
                  c.plan == P::move || c.plan == P::treeOnly);
    }
}

TEST(RowTexts, Preview) {
    setCurrentLang(AppLang::en);
    using R = ChatRole;
    const struct Case {
        const char* name;
        QList<HomeMessage> messages;
        QString stored, storedRole, preview;
    } cases[] = {
        {"newest assistant line",
         {{R::user, "hi"}, {R::assistant, "\n  answer one\nline two"}},
         {},
         {},
         "answer one"},
        {"a user's own message",
         {{R::assistant, "a"}, {R::user, "question"}},
         {},
         {},
         "Me: question"},
        {"another member's message in a room",
         {{R::user, "mine"}, {R::user, "@owner the numbers are in", false}},
         {},
         {},
         "@owner the numbers are in"},
        {"system messages skipped",
         {{R::user, "mine"}, {R::system, "⚠️ failed"}},
         {},
         {},
         "Me: mine"},
        {"control characters removed, blanks move on",
         {{R::assistant, "older"}, {R::assistant, "\x01\x02  \n \x1f"}},
         {},
         {},
         "older"},
        {"stored preview when nothing has text",
         {{R::system, "x"}},
         "stored\nmore",
         "user",
         "Me: stored"},
        {"stored preview of the AI", {}, "from host", "assistant", "from host"},
        {"nothing at all", {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(previewText(c.messages, c.stored, c.storedRole), c.preview);
    }
    setCurrentLang(AppLang::ko);
    EXPECT_EQ(previewText(QList<HomeMessage>{{R::user, "안녕"}}), "나: 안녕");
    setCurrentLang(AppLang::en);
}

TEST(RowTexts, WhenInLocalTime) {
    vq::home::test::FixedTimeZone tz("Asia/Seoul");
    // 2025-03-07 09:05 in Seoul.
    const qint64 at =
        QDateTime(QDate(2025, 3, 7), QTime(9, 5), QTimeZone("Asia/Seoul")).toSecsSinceEpoch();
    const struct Case {
        qint64 secs;
        qint64 nowSecs;
        const char* text;
    } cases[] = {
        {at, at + 3600, "09:05"},
        {at, at + 14 * 3600 + 54 * 60, "09:05"},    // 23:59 the same day
        {at, at + 14 * 3600 + 55 * 60 + 1, "3/7"},  // just past midnight
        {at, at + 200LL * 86400, "3/7"},
        {at, at + 400LL * 86400, "2025.3.7"},
        {0, at, ""},
        {-5, at, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(whenText(c.secs, c.nowSecs * 1000), c.text);
    }
    EXPECT_EQ(hostDownSinceText(at, (at + 60) * 1000), "09:05");
    EXPECT_EQ(hostDownSinceText(at, (at + 86400) * 1000), "03/07 09:05");
    EXPECT_EQ(hostDownSinceText(0, at * 1000), "");
}

TEST(RowTexts, BytesAndBadges) {
    const struct {
        qint64 bytes;
        const char* text;
    } sizes[] = {{0, "0B"},
                 {1023, "1023B"},
                 {1024, "1KB"},
                 {1536, "2KB"},
                 {1048576, "1.0MB"},
                 {5 * 1048576 + 524288, "5.5MB"},
                 {1073741824, "1.0GB"},
                 {3LL * 1073741824 / 2, "1.5GB"}};
    for (const auto& s : sizes) EXPECT_EQ(bytesText(s.bytes), s.text) << s.bytes;
    const struct {
        int unread;
        const char* text;
    } badges[] = {{0, ""}, {-1, ""}, {1, "1"}, {99, "99"}, {100, "99+"}, {5000, "99+"}};
    for (const auto& b : badges) EXPECT_EQ(badgeText(b.unread), b.text) << b.unread;
}

TEST(RowTexts, DenyTexts) {
    setCurrentLang(AppLang::en);
    RoomMoveQuote q;
    q.longestPath = 301;
    EXPECT_EQ(moveDenyText(RoomMovePlan::denyPathTooLong, q),
              "The resulting path would exceed 260 characters (301).");
    EXPECT_EQ(moveDenyText(RoomMovePlan::denySameParent, q), "It is already under that room.");
    EXPECT_EQ(moveDenyText(RoomMovePlan::denySelf, q), "It cannot be moved.");
    EXPECT_EQ(moveDenyText(RoomMovePlan::denyNotRoom, q), "It cannot be moved.");
    setCurrentLang(AppLang::ko);
    EXPECT_EQ(moveDenyText(RoomMovePlan::denyDepth, q),
              "여기에는 놓을 수 없습니다 — 방은 3계층까지입니다.");
    setCurrentLang(AppLang::en);
}

}  // namespace
