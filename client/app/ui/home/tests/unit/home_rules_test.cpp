#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include "home_test_util.h"
#include "i18n/tr.h"
#include "ui/home/devices_texts.h"
#include "ui/home/home_rules.h"
#include "ui/home/home_texts.h"
#include "ui/home/shell_texts.h"

#include <QRegularExpression>

#include <span>

using namespace vq;
using namespace vq::home;
using vq::home::test::chat;
using vq::home::test::room;

namespace {

TEST(HomeRules, NarrowBelow600) {
    EXPECT_TRUE(isNarrowWidth(599));
    EXPECT_FALSE(isNarrowWidth(600));
    EXPECT_TRUE(isNarrowWidth(320));
    EXPECT_FALSE(isNarrowWidth(1280));
}

TEST(HomeRules, RestoreOpensWhereTheUserLeft) {
    HomeThread guide = chat("guide_1");
    guide.guide = true;
    HomeThread guideRoom = room("guide_room");
    guideRoom.guide = true;
    const struct Case {
        const char* name;
        bool firstGuideLaunch;
        QList<HomeThread> threads;
        QString current;
        RestoreDecision want;
    } cases[] = {
        {"first guide launch: My AI, no blank pane",
         true,
         {guide},
         "guide_1",
         {true, kMyAi, ListTab::chats, false}},
        {"first launch decides even before a thread is current",
         true,
         {},
         "",
         {true, kMyAi, ListTab::chats, false}},
        {"no current thread yet: ask again later", false, {room("r")}, "", {false}},
        {"a room: My Projects with the blank pane",
         false,
         {room("r")},
         "r",
         {true, kProjects, ListTab::xiltalk, true}},
        {"a chat: My AI with the blank pane",
         false,
         {chat("c")},
         "c",
         {true, kMyAi, ListTab::chats, true}},
        {"a guide chat: My AI without the blank pane",
         false,
         {guide},
         "guide_1",
         {true, kMyAi, ListTab::chats, false}},
        {"a guide room is a room",
         false,
         {guideRoom},
         "guide_room",
         {true, kProjects, ListTab::xiltalk, true}},
        {"a current id naming nothing: My AI",
         false,
         {room("r")},
         "gone",
         {true, kMyAi, ListTab::chats, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HomeSnapshot s;
        s.threads = c.threads;
        s.currentId = c.current;
        const RestoreDecision d = restoreDecision(c.firstGuideLaunch, s);
        EXPECT_EQ(d.decided, c.want.decided);
        if (!d.decided) continue;
        EXPECT_EQ(d.section, c.want.section);
        EXPECT_EQ(d.tab, c.want.tab);
        EXPECT_EQ(d.raiseBlank, c.want.raiseBlank);
    }
}

TEST(HomeRules, GuideActions) {
    const struct {
        const char* action;
        std::optional<GuideStep> step;
    } cases[] = {
        {"chat-new", GuideStep{GuideStep::newChat, kMyAi}},
        {"ai-setup", GuideStep{GuideStep::aiSetup, kMyAi}},
        {"xiltalk", GuideStep{GuideStep::select, kProjects}},
        {"xilshare", GuideStep{GuideStep::select, kCloud}},
        {"backup", GuideStep{GuideStep::select, kBackup}},
        {"network", GuideStep{GuideStep::select, kDevices}},
        {"settings", GuideStep{GuideStep::select, kSettings}},
        {"unknown", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        const auto step = guideStepFor(c.action);
        ASSERT_EQ(step.has_value(), c.step.has_value());
        if (!step) continue;
        EXPECT_EQ(step->kind, c.step->kind);
        EXPECT_EQ(step->section, c.step->section);
    }
}

TEST(HomeRules, BlankPaneCountLine) {
    setCurrentLang(AppLang::en);
    HomeSnapshot s;
    s.threads = {room("a"), room("b"), chat("c")};
    s.threads[0].title = "Plan\x01";
    s.currentId = "a";
    EXPECT_EQ(blankCountLine(true, s), "2 projects · Last project 「Plan」");
    EXPECT_EQ(blankCountLine(false, s), "1 chats");
    setCurrentLang(AppLang::ko);
    s.currentId = "c";
    EXPECT_EQ(blankCountLine(false, s), "대화 1개 · 마지막 대화 「c」");
    EXPECT_EQ(blankCountLine(true, s), "방 2개");
    setCurrentLang(AppLang::en);
}

TEST(RemovalRules, HostLabel) {
    const struct {
        const char* host;
        const char* owner;
        const char* text;
    } cases[] = {
        {" Studio ", " kim@corp.com ", "kim · device Studio"},
        {"KIM", "kim@corp.com", "kim"},  // the same ignoring case: the owner alone
        {"", "kim@corp.com", "kim"},
        {"Studio", "", "Studio"},
        {"", "", ""},
        {"Studio", "@a@b", "@a@b · device Studio"},  // "@" first: not cut
        {"Studio", "plain", "plain · device Studio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.owner);
        EXPECT_EQ(removalHostLabel(c.host, "device ", c.owner), c.text);
    }
    EXPECT_EQ(removalHostLabel("맥북", "기기 ", "lee@x.kr"), "lee · 기기 맥북");
}

TEST(RemovalRules, OtherRoomTitle) {
    const QSet<QString> removed{"gone1", "gone2"};
    const struct Case {
        const char* name;
        bool blank;
        std::optional<QString> current;
        bool isRoom;
        QString title;
        std::optional<QString> want;
    } cases[] = {
        {"viewing another room", false, QString("r"), true, "  Team  ", QString("Team")},
        {"no current thread", false, std::nullopt, false, "", std::nullopt},
        {"blank pane up", true, QString("r"), true, "Team", std::nullopt},
        {"a plain chat", false, QString("c"), false, "Chat", std::nullopt},
        {"the viewed room was removed", false, QString("gone2"), true, "Gone", std::nullopt},
        {"a blank title", false, QString("r"), true, "   ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(removalOtherRoomTitle(c.blank, removed, c.current, c.isRoom, c.title), c.want);
    }
}

TEST(RemovalRules, NoticeTexts) {
    vq::home::test::FixedTimeZone tz("UTC");
    setCurrentLang(AppLang::en);
    HomeThread one = room("r1");
    one.title = "Design";
    one.guest = one.guestRemoved = true;
    one.hostLabel = "Studio";
    one.owner = "kim@corp.com";
    const qint64 noticed =
        QDateTime(QDate(2025, 5, 2), QTime(14, 7), QTimeZone::utc()).toSecsSinceEpoch();
    one.guestRemovedAt = noticed;

    RemovalNoticeText t = removalNoticeText({one}, std::nullopt);
    EXPECT_EQ(t.title, "You were removed from \"Design\"");
    EXPECT_EQ(t.explanation,
              "The host removed you from the members. You will no longer receive messages "
              "created in this room.");
    EXPECT_EQ(t.footer, "Press OK and this room disappears from the list.");
    t = removalNoticeText({one}, QString("Team"));
    EXPECT_EQ(t.footer,
              "Press OK and this room disappears from the list. This does not affect \"Team\", "
              "the room you are viewing.");
    EXPECT_EQ(removalSnack({one}), "Removed \"Design\" from the list");
    EXPECT_EQ(removalLogLine(one),
              "§6bz-84 removed room r1 「Design」 — notice acknowledged, room dropped");

    HomeThread two = one, three = one;
    two.id = "r2";
    two.title = "Ops";
    two.guestRemovedAt = 0;
    three.id = "r3";
    three.hostLabel.clear();
    three.owner.clear();
    three.guestRemovedAt = 0;
    t = removalNoticeText({one, two, three}, std::nullopt);
    EXPECT_EQ(t.title, "You were removed from 3 rooms");
    EXPECT_EQ(t.footer, "Press OK and all 3 rooms disappear from the list.");
    EXPECT_EQ(removalSnack({one, two, three}), "Removed 3 rooms from the list");
    const qint64 sameDay = (noticed + 3600) * 1000;
    EXPECT_EQ(removalCardLine(one, sameDay), "Host kim · device Studio · 14:07");
    EXPECT_EQ(removalCardLine(one, sameDay + 86400000LL), "Host kim · device Studio · 05/02 14:07");
    EXPECT_EQ(removalCardLine(two, sameDay), "Host kim · device Studio");
    EXPECT_EQ(removalCardLine(three, sameDay), "");

    setCurrentLang(AppLang::ko);
    t = removalNoticeText({one, two, three}, QString("팀"));
    EXPECT_EQ(t.title, "방 3곳에서 퇴출되었습니다");
    EXPECT_EQ(
        t.footer,
        "확인을 누르면 3곳 모두 목록에서 사라집니다. 지금 보고 있는 「팀」과는 관계없습니다.");
    EXPECT_EQ(removalSnack({one}), "「Design」을 목록에서 지웠습니다");
    setCurrentLang(AppLang::en);
}

}  // namespace

namespace {

// Every text of the shell and its screens exists in five languages, with the same value
// markers in each.
TEST(HomeTexts, FiveLanguagesSameMarkers) {
    const std::span<const vq::TextEntry> tables[] = {
        vq::home_texts::kTable, vq::shell_texts::kTable, vq::devices_texts::kTable};
    static const QRegularExpression marker(QStringLiteral("%[1-9]"));
    auto markers = [](const char* text) {
        QStringList found;
        auto it = marker.globalMatch(QString::fromUtf8(text));
        while (it.hasNext()) found << it.next().captured();
        found.sort();
        return found;
    };
    for (const auto& table : tables)
        for (const vq::TextEntry& e : table) {
            SCOPED_TRACE(e.key);
            for (const char* text :
                 {e.texts.ko, e.texts.en, e.texts.ja, e.texts.zh, e.texts.zhHant}) {
                ASSERT_TRUE(text && *text);
                EXPECT_EQ(markers(text), markers(e.texts.en)) << text;
            }
        }
}

}  // namespace
