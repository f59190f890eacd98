// Display names, widths and the mention scanner as tables; the painted ranges in UTF-16
// positions; unread mentions of the signed-in user.
#include <gtest/gtest.h>

#include "chat/mentions.h"

namespace mentions_test {
namespace {

using namespace vq::app;
using namespace vq::app::rooms;

TEST(Mentions, ShortNamesAndWidths) {
    struct Case {
        QString in, want;
    } cases[] = {
        {"abcdef@x.io", "abcdef"},
        {"abcdefg@x.io", "abcdef…"},
        {"@lead", "@lead"},
        {"  ann@x.io ", "ann"},
        {QStringLiteral("김철수영@x.io"), QStringLiteral("김철수…")},
        {QStringLiteral("김a철b@x.io"), QStringLiteral("김a철b")},
        {QStringLiteral("김ab철c@x.io"), QStringLiteral("김ab철…")},
        {QString::fromUcs4(U"ab\U0001F600cdef@x"), QString::fromUcs4(U"ab\U0001F600cde…")},
    };
    for (const auto& c : cases) EXPECT_EQ(shortDisplayName(c.in), c.want) << c.in.toStdString();
    struct Width {
        char32_t cp;
        int w;
    } widths[] = {{U'a', 1},   {0x1100, 2}, {0x115F, 2}, {0x1160, 1}, {0x303E, 2},
                  {0x303F, 1}, {0x3040, 1}, {0x3041, 2}, {0xAC00, 2}, {0xD7A3, 2},
                  {0xD7A4, 1}, {0xFF60, 2}, {0xFF61, 1}, {0xFFE6, 2}, {0x1F600, 1}};
    for (const auto& w : widths)
        EXPECT_EQ(displayWidth(w.cp), w.w) << std::hex << static_cast<unsigned>(w.cp);
}

TEST(Mentions, RepeatedNamesGetNumbers) {
    QStringList emails;
    for (int i = 0; i < 10; ++i) emails << QString("samename@h%1.io").arg(i);
    emails << "other@x.io";
    const QStringList names = roomDisplayNames(emails);
    EXPECT_EQ(names.at(0), QStringLiteral("samena…"));
    EXPECT_EQ(names.at(1), "samen2");
    EXPECT_EQ(names.at(2), "samen3");
    EXPECT_EQ(names.at(9), "same10");
    EXPECT_EQ(names.at(10), "other");
}

TEST(Mentions, BadgesAndBotNames) {
    EXPECT_EQ(botDisplayName("ann@x.io", "mac-a"), "ann(mac-a)");
    EXPECT_EQ(aiSourceBadge("mine", " "), "AI");
    EXPECT_EQ(aiSourceBadge("mine", "mac"), "mac AI");
    EXPECT_EQ(aiSourceBadge("ext", ""), QStringLiteral("외부"));
    EXPECT_EQ(aiSourceBadge("borrowed", ""), QStringLiteral("빌림"));
    EXPECT_EQ(*displayBotBadge(QStringLiteral("내 AI · claude"), QString("ann(mac-a)")),
              "mac-a AI · claude");
    EXPECT_EQ(*displayBotBadge(QStringLiteral("내 AI · x"), std::nullopt), "AI · x");
    EXPECT_EQ(*displayBotBadge(QString("other"), QString("a(b)")), "other");
    EXPECT_FALSE(displayBotBadge(std::nullopt, QString("a(b)")));
}

ChatThread room() {
    ChatThread t(QStringLiteral("r1"), QStringLiteral("R"), 0, {});
    t.isRoom = true;
    t.members = {"Ann@x.io", "bob@x.io"};
    t.bots = {RoomBot{5, "ann@x.io", "mac", "mine"}, RoomBot{7, "bob@x.io", "macbook", "borrow"},
              RoomBot{9, "", "  ", "borrow"}};
    return t;
}

TEST(Mentions, TargetsOfARoom) {
    const auto targets = roomMentionTargets(room(), QString("ann@X.io"), 99);
    ASSERT_EQ(targets.size(), 5);
    EXPECT_EQ(targets[0], (MentionTarget{false, "Ann", "p:Ann@x.io", "me"}));
    EXPECT_EQ(targets[1], (MentionTarget{false, "bob", "p:bob@x.io", ""}));
    EXPECT_EQ(targets[2], (MentionTarget{true, "mac", "b:5", "mine"}));
    EXPECT_EQ(targets[3], (MentionTarget{true, "macbook", "b:7", "relay"}));
    EXPECT_EQ(targets[4], (MentionTarget{true, "device-9", "b:9", "relay"}));
    ChatThread plain = room();
    plain.isRoom = false;
    EXPECT_TRUE(roomMentionTargets(plain, QString("ann@x.io"), 5).isEmpty());
    EXPECT_FALSE(mentionsAnyBot("@mac hi", roomMentionTargets(plain, {}, {})));
}

TEST(Mentions, ScanTakesTheLongestLabelOnly) {
    const auto targets = roomMentionTargets(room(), std::nullopt, std::nullopt);
    struct Case {
        QString text;
        QStringList keys;
    } cases[] = {
        {"@mac hi", {"b:5"}},
        {"@macbook hi", {"b:7"}},
        {"@macbookpro hi", {}},
        {"@macx", {}},
        {"mail me at x@mac", {}},
        {"x,@mac), @bob!", {"b:5", "p:bob@x.io"}},
        {"(@mac)", {}},
        {"@bob @bob @Ann", {"p:bob@x.io", "p:Ann@x.io"}},
        {"@ann", {}},
        {"@bob1", {}},
        {"@", {}},
        {"", {}},
        {"\u3000@mac", {"b:5"}},
    };
    for (const auto& c : cases) {
        QStringList got;
        for (const auto& t : scanMentions(c.text, targets)) got << t.key;
        EXPECT_EQ(got, c.keys) << c.text.toStdString();
    }
    EXPECT_TRUE(mentionsAnyBot("hey @macbook", targets));
    EXPECT_FALSE(mentionsAnyBot("hey @bob", targets));
}

TEST(Mentions, RangesAreUtf16Positions) {
    ChatThread t = room();
    MentionPaint paint;
    paint.setRoom(&t, QString("bob@x.io"), 7);
    const QString text = QString::fromUcs4(U"\U0001F600 @bob, @mac @bob");
    const auto ranges = paint.ranges(text);
    ASSERT_EQ(ranges.size(), 3);
    EXPECT_EQ(ranges[0], (MentionRange{3, 7, true}));
    EXPECT_EQ(ranges[1], (MentionRange{9, 13, false}));
    EXPECT_EQ(ranges[2], (MentionRange{14, 18, true}));
    paint.setRoom(nullptr, std::nullopt, std::nullopt);
    EXPECT_TRUE(paint.ranges(text).isEmpty());
}

TEST(Mentions, UnreadMentionsOfMe) {
    ChatThread t = room();
    auto msg = [](ChatRole role, const char* text) {
        ChatMessage m;
        m.role = role;
        m.text = QString::fromUtf8(text);
        return m;
    };
    t.messages = {msg(ChatRole::user, "@bob old"), msg(ChatRole::user, "new one"),
                  msg(ChatRole::system, "@bob system")};
    t.readMark = 1;
    EXPECT_FALSE(unreadMentionsMe(t, QString("bob@x.io")));
    t.readMark = 0;
    EXPECT_TRUE(unreadMentionsMe(t, QString("bob@x.io")));
    EXPECT_FALSE(unreadMentionsMe(t, QString("")));
    // A member device holds the two messages it read; the host has a third it has not
    // fetched: the one unread message is not the read mention it holds.
    t.messages = {msg(ChatRole::user, "first"), msg(ChatRole::user, "@bob read already")};
    t.readMark = 2;
    t.hostMsgCount = 3;
    EXPECT_FALSE(unreadMentionsMe(t, QString("bob@x.io")));
    // Read up to the first: the mention it holds is unread.
    t.readMark = 1;
    EXPECT_TRUE(unreadMentionsMe(t, QString("bob@x.io")));
    t.isRoom = false;
    EXPECT_FALSE(unreadMentionsMe(t, QString("bob@x.io")));
}

}  // namespace
}  // namespace mentions_test
