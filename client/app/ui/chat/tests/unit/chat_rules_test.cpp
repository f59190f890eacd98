// The pane's decisions as tables: process messages, times and days, the list's items,
// Regenerate and the reply controls, the mode bar, following and the pill, the text
// scale, the marks line, the typing phrases, the action log and the rule log.
#include <gtest/gtest.h>

#include <QDateTime>

#include <span>

#include "chat_test_util.h"
#include "i18n/chat_texts.h"
#include "ui/chat/chat_rules.h"

using namespace vq;
using namespace vq::chat;
using namespace vq::chat::test;
using app::ChatMessage;
using app::ChatRole;
using app::Json;

namespace {

ChatMessage msg(ChatRole role, const char* text, qint64 ts = 0) {
    return ChatMessage(role, u8(text), ts);
}

qint64 localSecs(int y, int mo, int d, int h = 12, int mi = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi)).toSecsSinceEpoch();
}

TEST(PaneRules, ProcessFailed) {
    const QList<std::pair<const char*, bool>> cases = {
        {"job ended: exit 2", true},
        {"job ended: exit 0", false},
        {"job ended: exit 0 but Error: disk full", true},
        {"Error: something went wrong", false},
        {"exit 0 with error - in the log", true},
        {"exit 0 and [오류 출력] kept", true},
        {"  ⚠️ 백그라운드 작업 실패", true},
        {"🛑 stopped", true},
    };
    for (const auto& [text, failed] : cases) EXPECT_EQ(processFailed(u8(text)), failed) << text;
}

TEST(PaneRules, ProcessMessagesAndSummaries) {
    const ChatMessage autoMsg = msg(ChatRole::user, "  [xiltalk 자동] build\nmore");
    EXPECT_TRUE(isAutoSystemMsg(autoMsg));
    EXPECT_TRUE(isProcessMsg(autoMsg));
    EXPECT_EQ(processSummary(autoMsg), u8("[xiltalk 자동] build"));
    const ChatMessage bg = msg(ChatRole::assistant, "✅ 백그라운드 작업 끝 로그: /tmp/x\nline");
    EXPECT_TRUE(isBgNoticeMsg(bg));
    EXPECT_EQ(processSummary(bg), u8("✅ 백그라운드 작업 끝"));
    EXPECT_FALSE(isBgNoticeMsg(msg(ChatRole::user, "✅ 백그라운드 작업 끝")));
    EXPECT_FALSE(isAutoSystemMsg(msg(ChatRole::assistant, "[xiltalk 자동] x")));
    // "로그:" at the very start is not a cut.
    EXPECT_EQ(processSummary(msg(ChatRole::assistant, "로그: a\nb")), u8("로그: a"));
}

TEST(PaneRules, SameDayAndTimes) {
    EXPECT_TRUE(sameDay(0, localSecs(2024, 5, 1)));
    EXPECT_TRUE(sameDay(localSecs(2024, 5, 1), 0));
    EXPECT_TRUE(sameDay(localSecs(2024, 5, 1, 0, 1), localSecs(2024, 5, 1, 23, 59)));
    EXPECT_FALSE(sameDay(localSecs(2024, 5, 1, 23, 59), localSecs(2024, 5, 2, 0, 1)));
    EXPECT_EQ(fmtBubbleTime(localSecs(2024, 5, 1, 9, 5)), u8("09:05"));
    EXPECT_EQ(stamp(0), QString());
    EXPECT_EQ(stamp(-5), QString());
    EXPECT_EQ(stamp(localSecs(2024, 3, 7, 9, 5)), u8("03-07 09:05"));
}

// Why a message was not sent, in the app's language whatever the host speaks: the
// product's words by the status, the host's own line after them where it can add to them.
TEST(PaneRules, ANotSentMarkSaysWhyInTheAppsLanguage) {
    const QString allowance = QStringLiteral("this account's allowance on this host is used");
    const QString large = QStringLiteral("message too large: at most 64 KiB here");
    const struct Case {
        AppLang lang;
        app::PostRefusal why;
        const char* text;
    } cases[] = {
        {AppLang::en,
         {413, large},
         "Not sent — Too long for this room's host\nThe host says: “message too large: at most 64 "
         "KiB here”"},
        {AppLang::ko,
         {413, large},
         "보내지 못함 — 이 방의 호스트가 받기에는 너무 깁니다\n호스트의 말: “message too large: at "
         "most 64 KiB here”"},
        {AppLang::en,
         {429, allowance},
         "Not sent — Your account's allowance on this host is used up for now\nThe host says: "
         "“this account's allowance on this host is used”"},
        {AppLang::ko,
         {429, {}},
         "보내지 못함 — 이 호스트에서 내 계정의 허용량을 지금은 다 썼습니다"},
        // A member's post answered with the host's words about its AI: those words say
        // nothing the member can use.
        {AppLang::en,
         {403, QStringLiteral("not authorized to use AI on this host")},
         "Not sent — You are no longer a member of this room, or its host no longer serves it"},
        {AppLang::ko,
         {404, {}},
         "보내지 못함 — 더 이상 이 방의 멤버가 아니거나, 호스트가 이 방을 더 이상 열어 두지 "
         "않습니다"},
        {AppLang::en,
         {0, QStringLiteral("Connection refused")},
         "Not sent — The room's host did not answer"},
        {AppLang::ko,
         {502, QStringLiteral("Connection refused")},
         "보내지 못함 — 이 방의 호스트가 응답하지 않았습니다"},
        {AppLang::en,
         {500, QStringLiteral("disk full")},
         "Not sent — The room's host did not take it (error 500)\nThe host says: “disk full”"},
        {AppLang::ja, {409, {}}, "未送信 — このルームのホストが受け取りませんでした（エラー 409）"},
        // A line from anywhere else than a host call is still shown as one clean line.
        {AppLang::en,
         {500, QString::fromUtf8("a\nb\u202e c")},
         "Not sent — The room's host did not take it (error 500)\nThe host says: “a b c”"},
    };
    for (const Case& c : cases) {
        Lang lang(c.lang);
        EXPECT_EQ(notSentText(c.why), u8(c.text)) << c.text;
    }
}

// A badge the room's host wrote on an answer, as a member of any language reads it: a
// person's AI cooperating, a sub-room's answer, a bot's mark and the source of an AI that
// is not a device's own, each in the app's language; a name and its "AI" as written.
TEST(PaneRules, ABadgeReadsInTheAppsLanguage) {
    const struct Case {
        const char* badge;  // as the host wrote it
        const char* en;
        const char* ja;
        const char* zhHant;
    } cases[] = {
        {"협조", "cooperation", "協力", "協作"},
        {"서브방", "sub-room", "サブルーム", "子房間"},
        {"mac-b AI(봇)", "mac-b AI (bot)", "mac-b AI（ボット）", "mac-b AI（機器人）"},
        {"kim · mac-b AI(봇)", "kim · mac-b AI (bot)", "kim · mac-b AI（ボット）",
         "kim · mac-b AI（機器人）"},
        {"빌림(봇)", "borrow (bot)", "借用（ボット）", "借用（機器人）"},
        {"kim · 외부", "kim · ext", "kim · 外部", "kim · 外部"},
        {"컨텍스트", "context", "コンテキスト", "上下文"},
        {"mac-b AI", "mac-b AI", "mac-b AI", "mac-b AI"},
        // A device named like a word of the badges is a name.
        {"협조 AI(봇)", "협조 AI (bot)", "협조 AI（ボット）", "협조 AI（機器人）"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.badge);
        {
            Lang lang(AppLang::ko);
            EXPECT_EQ(botBadgeShown(u8(c.badge)), u8(c.badge));
        }
        for (const auto& [l, want] : {std::pair{AppLang::en, c.en}, std::pair{AppLang::ja, c.ja},
                                      std::pair{AppLang::zhHant, c.zhHant}}) {
            Lang lang(l);
            EXPECT_EQ(botBadgeShown(u8(c.badge)), u8(want));
        }
    }
}

TEST(PaneRules, DateLabels) {
    const qint64 newYear = localSecs(2025, 1, 1, 10) * 1000;
    struct Case {
        AppLang lang;
        qint64 secs;
        const char* label;
    };
    const QList<Case> cases = {
        {AppLang::en, localSecs(2024, 12, 31, 23), "Yesterday"},
        {AppLang::ko, localSecs(2024, 12, 31, 23), "어제"},
        {AppLang::en, localSecs(2025, 1, 1, 0), "Today"},
        {AppLang::ko, localSecs(2025, 1, 1, 0), "오늘"},
        {AppLang::en, localSecs(2024, 12, 30), "2024-12-30"},
        {AppLang::ko, localSecs(2024, 12, 30), "2024년 12월 30일"},
        {AppLang::zhHans, localSecs(2024, 12, 30), "2024年12月30日"},
        {AppLang::ja, localSecs(2024, 12, 30), "2024年12月30日"},
    };
    for (const Case& c : cases) {
        Lang lang(c.lang);
        EXPECT_EQ(dateLabel(c.secs, newYear, c.lang), u8(c.label)) << c.label;
    }
    const qint64 march = localSecs(2025, 3, 9) * 1000;
    EXPECT_EQ(dateLabel(localSecs(2025, 2, 3), march, AppLang::en), u8("2/3"));
    EXPECT_EQ(dateLabel(localSecs(2025, 2, 3), march, AppLang::ko), u8("2월 3일"));
    EXPECT_EQ(dateLabel(localSecs(2025, 2, 3), march, AppLang::zhHant), u8("2月3日"));
    EXPECT_EQ(dateLabel(localSecs(2025, 2, 3), march, AppLang::ja), u8("2月3日"));
}

TEST(PaneRules, ItemMapping) {
    // Two transfers, busy, three messages: transfer 1 lowest, transfer 0, typing, then
    // the messages newest first.
    const QList<ListItem> want = {{ListItem::Kind::transfer, 1}, {ListItem::Kind::transfer, 0},
                                  {ListItem::Kind::typing, 0},   {ListItem::Kind::message, 2},
                                  {ListItem::Kind::message, 1},  {ListItem::Kind::message, 0}};
    EXPECT_EQ(itemCount(2, true, 3), 6);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(itemAt(i, 2, true, 3), want[i]) << i;
    EXPECT_EQ(itemCount(0, false, 2), 2);
    EXPECT_EQ(itemAt(0, 0, false, 2), (ListItem{ListItem::Kind::message, 1}));
    EXPECT_EQ(itemAt(0, 0, true, 0), (ListItem{ListItem::Kind::typing, 0}));
}

TEST(PaneRules, DateChips) {
    const QList<ChatMessage> ms = {msg(ChatRole::user, "a", localSecs(2024, 1, 1, 9)),
                                   msg(ChatRole::assistant, "b", localSecs(2024, 1, 1, 10)),
                                   msg(ChatRole::user, "c", 0),
                                   msg(ChatRole::user, "d", localSecs(2024, 1, 2, 9)),
                                   msg(ChatRole::user, "e", localSecs(2024, 1, 3, 9))};
    EXPECT_TRUE(dateChipBefore(ms, 0));
    EXPECT_FALSE(dateChipBefore(ms, 1));
    EXPECT_FALSE(dateChipBefore(ms, 2));  // no time
    EXPECT_FALSE(dateChipBefore(ms, 3));  // the one before has no time: same day
    EXPECT_TRUE(dateChipBefore(ms, 4));
}

TEST(PaneRules, Regenerate) {
    const QList<ChatMessage> answered = {msg(ChatRole::user, "q"), msg(ChatRole::assistant, "a")};
    const QList<ChatMessage> asked = {msg(ChatRole::assistant, "a"), msg(ChatRole::user, "q")};
    const QList<ChatMessage> guideOnly = {msg(ChatRole::assistant, "welcome")};
    struct Case {
        const char* name;
        bool busy;
        QList<ChatMessage> messages;
        bool guide;
        bool hostRefuses;
        bool shown;
    };
    const QList<Case> cases = {
        {"answered", false, answered, false, false, true},
        {"busy", true, answered, false, false, false},
        {"the newest is the user's", false, asked, false, false, false},
        {"guide without a user message", false, guideOnly, true, false, false},
        {"guide the user wrote in", false, answered, true, false, true},
        {"a chat with only an answer", false, guideOnly, false, false, true},
        {"nothing", false, {}, false, false, false},
        // The host would refuse it: the answer stays as it was seen.
        {"a guest room its host refuses", false, answered, false, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(regenerateShown(c.busy, c.messages, c.guide, c.hostRefuses), c.shown) << c.name;
}

TEST(PaneRules, ReplyControls) {
    ChatMessage simple = msg(ChatRole::assistant, "a");
    simple.judge = u8("간단질문");
    simple.model = u8("sonnet");
    ChatMessage superseded = simple;
    superseded.modelFlagS = true;
    const QList<ChatMessage> ms = {msg(ChatRole::user, "q"), simple, msg(ChatRole::system, "x")};
    ReplyContext ctx;
    ctx.engineHasChoices = true;
    EXPECT_EQ(replyControls(ms, 1, ctx), (ReplyControls{true, true}));
    EXPECT_EQ(replyControls(ms, 0, ctx), ReplyControls{});
    ReplyContext busy = ctx;
    busy.threadBusy = true;
    EXPECT_EQ(replyControls(ms, 1, busy), (ReplyControls{false, true}));
    ReplyContext guest = ctx;
    guest.guestRoom = true;
    EXPECT_EQ(replyControls(ms, 1, guest), ReplyControls{});
    ReplyContext noChoices = ctx;
    noChoices.engineHasChoices = false;
    EXPECT_EQ(replyControls(ms, 1, noChoices), (ReplyControls{true, false}));
    EXPECT_EQ(replyControls({msg(ChatRole::user, "q"), superseded}, 1, ctx), ReplyControls{});
    // Only the last answer: an older one gets nothing.
    EXPECT_EQ(replyControls({simple, msg(ChatRole::user, "q"), simple}, 0, ctx), ReplyControls{});
    // A verdict with an arrow is no simple question any more.
    ChatMessage reclassed = simple;
    reclassed.judge = u8("간단질문 → 작업(AI 재분류)");
    EXPECT_FALSE(replyControls({reclassed}, 0, ctx).judge);
}

TEST(PaneRules, ModeBarLabels) {
    Lang en(AppLang::en);
    struct Case {
        ModeBarInputs in;
        const char* en;
        const char* ko;
    };
    auto bar = [](bool remote, bool borrowed, const char* host, const char* detail, bool serving,
                  const char* engine) {
        ModeBarInputs in;
        in.remoteHost = remote;
        in.borrowed = borrowed;
        in.hostLabel = u8(host);
        in.remoteDetail = u8(detail);
        in.servingOthers = serving;
        in.engine = u8(engine);
        return in;
    };
    const ModeBarInputs shared = bar(true, true, "studio-mac", "", false, "Claude Code");
    const ModeBarInputs host = bar(true, false, "studio-mac", "reachable", false, "Claude Code");
    const ModeBarInputs hostNoDetail = bar(true, false, "studio-mac", "", true, "Claude Code");
    const ModeBarInputs serving = bar(false, false, "", "", true, "Codex CLI");
    const ModeBarInputs local = bar(false, false, "", "", false, "Claude Code");
    const QList<Case> cases = {
        {shared, "Shared AI: studio-mac · your chats stay on this device",
         "공유 AI: studio-mac · 내 대화는 이 기기에 저장"},
        {host, "AI host: studio-mac · reachable", "AI 호스트: studio-mac · reachable"},
        {hostNoDetail, "AI host: studio-mac", "AI 호스트: studio-mac"},
        {serving, "This computer is the AI host · Codex CLI (accepting devices)",
         "이 컴퓨터가 AI 호스트 · Codex CLI (다른 기기 접속 허용)"},
        {local, "This computer's AI · Claude Code (local)", "이 컴퓨터의 AI · Claude Code (로컬)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(modeBarLabel(c.in), u8(c.en));
        Lang ko(AppLang::ko);
        EXPECT_EQ(modeBarLabel(c.in), u8(c.ko));
    }
    EXPECT_EQ(engineDisplay(app::aiEngineById("custom")), u8("Custom command"));
    EXPECT_EQ(engineDisplay(app::aiEngineById("codex")), u8("Codex CLI"));
}

TEST(PaneRules, FollowAndPill) {
    struct Case {
        const char* name;
        bool switched;
        double offset, lastMax, newMax;
        bool pill;
        FollowStep step;
    };
    const QList<Case> cases = {
        {"a switch jumps", true, 300, 1000, 1200, true, {true, false, false}},
        {"at the bottom it follows", false, 0, 1000, 1100, false, {false, true, false}},
        {"within 120 it follows", false, 120, 1000, 1100, false, {false, true, false}},
        {"300 px up: the pill", false, 300, 1000, 1100, false, {false, false, true}},
        {"grown by exactly 1 px: no pill", false, 300, 1000, 1001, false, {}},
        {"grown by 1.5 px: the pill", false, 300, 1000, 1001.5, false, {false, false, true}},
        {"already shown", false, 300, 1000, 1100, true, {}},
        {"shrunk", false, 300, 1000, 900, false, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(afterChange(c.switched, c.offset, c.lastMax, c.newMax, c.pill), c.step) << c.name;
    EXPECT_TRUE(pillHidesAt(39, true));
    EXPECT_FALSE(pillHidesAt(40, true));
    EXPECT_FALSE(pillHidesAt(0, false));
}

TEST(PaneRules, TextScaleIsCappedAtTwo) {
    EXPECT_DOUBLE_EQ(chatTextScale(1.0, 1.5), 1.5);
    EXPECT_DOUBLE_EQ(chatTextScale(1.5, 1.5), 2.0);
    EXPECT_DOUBLE_EQ(chatTextScale(2.0, 0.85), 1.7);
    EXPECT_DOUBLE_EQ(chatTextScale(3.0, 1.0), 2.0);
}

TEST(PaneRules, WhoWrote) {
    ChatMessage mine = msg(ChatRole::user, "x");
    EXPECT_TRUE(isMine(mine, u8("me@a.test")));
    mine.sender = u8("me@a.test");
    EXPECT_TRUE(isMine(mine, u8("me@a.test")));
    mine.sender = u8("you@a.test");
    EXPECT_FALSE(isMine(mine, u8("me@a.test")));
    EXPECT_FALSE(isMine(msg(ChatRole::assistant, "x"), u8("me@a.test")));
    ChatMessage q = msg(ChatRole::assistant, "x");
    q.kind = u8("ai_query");
    EXPECT_EQ(coopKind(q), Coop::query);
    q.kind = u8("ai_order");
    EXPECT_EQ(coopKind(q), Coop::order);
    EXPECT_EQ(coopKind(msg(ChatRole::assistant, "질의 종합: ...")), Coop::summary);
    ChatMessage reply = msg(ChatRole::assistant, "질의 종합: ...");
    reply.kind = u8("ai_reply");
    EXPECT_EQ(coopKind(reply), Coop::none);
    EXPECT_EQ(coopKind(msg(ChatRole::user, "지시 종합")), Coop::none);
}

TEST(PaneRules, MarkPills) {
    Lang en(AppLang::en);
    const Json all = Json::parse(R"({"basis":"a §2.1 ","noBasis":true,"decisions":["D1",3],
        "conflicts":["D0"],"todos":2,"opens":1})");
    QStringList texts;
    for (const MarkPill& p : markPills(all)) texts << p.text;
    EXPECT_EQ(texts, (QStringList{u8("Basis §2.1"), u8("No basis"), u8("Decision D1 recorded"),
                                  u8("Conflicts with D0 → open"), u8("To-do +2"), u8("Open +1")}));
    EXPECT_EQ(markPills(all)[0].ink, MarkPill::Ink::successInk);
    EXPECT_EQ(markPills(all)[5].ink, MarkPill::Ink::aiInk);

    struct Case {
        const char* name;
        const char* json;
        QStringList texts;
    };
    const QList<Case> cases = {
        {"grade a without a reference", R"({"basis":"a"})", {"Basis a"}},
        {"grade b", R"({"basis":"b ch.3"})", {"Basis unclear ch.3"}},
        {"another grade", R"({"basis":"x"})", {"Not in the plan"}},
        {"empty basis", R"({"basis":""})", {}},
        {"wrong types count as absent",
         R"({"basis":5,"noBasis":"yes","decisions":"D1","conflicts":{},"todos":"3","opens":1.5})",
         {}},
        {"zero counts", R"({"todos":0,"opens":-1})", {}},
        {"not an object", R"([1,2])", {}},
    };
    for (const Case& c : cases) {
        QStringList got;
        for (const MarkPill& p : markPills(Json::parse(c.json))) got << p.text;
        EXPECT_EQ(got, c.texts) << c.name;
    }
    EXPECT_TRUE(markPills(std::nullopt).isEmpty());
}

TEST(PaneRules, TypingPhrases) {
    EXPECT_EQ(typingPhrases(AppLang::en).size(), 8);
    EXPECT_EQ(typingPhrases(AppLang::ko).size(), 100);
    EXPECT_EQ(typingPhrases(AppLang::ja), typingPhrases(AppLang::en));
    EXPECT_EQ(typingPhrases(AppLang::ko).first(), u8("코끼리를 냉장고에 넣는 중"));
    // n = 1 never changes; n = 2 alternates; otherwise always another index.
    EXPECT_EQ(nextPhraseIndex(0, 1, 0), 0);
    EXPECT_EQ(nextPhraseIndex(0, 0, 0), 0);
    EXPECT_EQ(nextPhraseIndex(0, 2, 0), 1);
    EXPECT_EQ(nextPhraseIndex(1, 2, 0), 0);
    for (int index = 0; index < 8; ++index)
        for (int r = 0; r < 7; ++r) EXPECT_NE(nextPhraseIndex(index, 8, r), index);
    EXPECT_DOUBLE_EQ(dotOffset(0, 0.25), -3.5);
    EXPECT_DOUBLE_EQ(dotOffset(0, 0.75), 0.0);
    EXPECT_DOUBLE_EQ(wavySize(0, 0), 11.0);
    EXPECT_DOUBLE_EQ(wavySize(2, 1), 15.5);
    EXPECT_DOUBLE_EQ(wavySize(5, 1), 11.0);
}

TEST(PaneRules, ActionLog) {
    {
        Lang en(AppLang::en);
        EXPECT_EQ(actionHeader(0), u8("What the AI did · none"));
        EXPECT_EQ(actionHeader(3), u8("What the AI did · 3"));
    }
    struct Count {
        AppLang lang;
        const char* text;
    };
    for (const Count& c :
         {Count{AppLang::ko, "AI가 한 일 · 3개"}, Count{AppLang::zhHans, "AI 做了什么 · 3 项"},
          Count{AppLang::zhHant, "AI 做了什麼 · 3 項"},
          Count{AppLang::ja, "AI がしたこと · 3 件"}}) {
        Lang lang(c.lang);
        EXPECT_EQ(actionHeader(3), u8(c.text));
    }
    EXPECT_EQ(toolIcon("Read"), ToolIcon::document);
    EXPECT_EQ(toolIcon("NotebookEdit"), ToolIcon::edit);
    EXPECT_EQ(toolIcon("PowerShell"), ToolIcon::terminal);
    EXPECT_EQ(toolIcon("Glob"), ToolIcon::search);
    EXPECT_EQ(toolIcon("WebSearch"), ToolIcon::web);
    EXPECT_EQ(toolIcon("MultiEdit"), ToolIcon::tool);

    const QList<app::ModelChoice>& claude = app::claudeModelChoices();
    ASSERT_GE(claude.size(), 3);
    EXPECT_EQ(modelTierInk(claude, claude.last().id), TierInk::notice);
    EXPECT_EQ(modelTierInk(claude, claude[claude.size() - 2].id), TierInk::success);
    EXPECT_EQ(modelTierInk(claude, claude.first().id), TierInk::accent);
    EXPECT_EQ(modelTierInk(claude, "gpt-99"), TierInk::accent);
    EXPECT_EQ(modelTierInk({}, "sonnet"), TierInk::accent);
    EXPECT_EQ(ladderLabel({}, "sonnet-x"), u8("sonnet-x"));
    EXPECT_EQ(ladderLabel(claude, "sonnet"), u8("sonnet"));
    // No arrow when the answer stayed on the model it started on.
    EXPECT_FALSE(modelFromLabel(claude, u8("sonnet"), u8("sonnet")));
    EXPECT_FALSE(modelFromLabel(claude, std::nullopt, u8("haiku")));
    EXPECT_EQ(modelFromLabel(claude, u8("opus"), u8("sonnet")), u8("sonnet →"));

    Lang en(AppLang::en);
    EXPECT_EQ(judgeChipText(u8("간단질문"), true), u8("간단질문 · as task ↻"));
    EXPECT_EQ(judgeChipText(u8("간단질문"), false), u8("간단질문"));
    EXPECT_EQ(judgeChipTip(true), u8("Redo as a task (with checks)"));
    EXPECT_EQ(judgeChipTip(false), u8("How this turn was classified"));
    EXPECT_EQ(modelChipTip(u8("opus"), true), u8("Choose model"));
    EXPECT_EQ(modelChipTip(u8("opus"), false), u8("opus"));
}

TEST(PaneRules, RuleLog) {
    auto event = [](const char* json) { return *RuleAuditEvent::fromJson(Json::parse(json)); };
    const RuleAuditEvent ask = event(R"({"k":"ask","at":5,"title":"Delete","detected":"rm -rf"})");
    const RuleAuditEvent approved = event(R"({"k":"answer","outcome":"approved","detected":"rm"})");
    const RuleAuditEvent denied = event(R"({"k":"answer","outcome":"denied","detected":"rm"})");
    const RuleAuditEvent timeout = event(R"({"k":"answer","detected":"rm"})");
    const RuleAuditEvent deny = event(R"({"k":"deny","title":"Push","detected":"git push"})");
    const RuleAuditEvent on = event(R"({"k":"enforce","note":"n"})");
    const RuleAuditEvent off =
        event(R"({"k":"enforce-off","note":"사용자 설정: 정지 없이 모두 통과"})");
    const RuleAuditEvent odd = event(R"({"k":"other"})");
    EXPECT_EQ(ask.headline(), u8("승인 요청 — Delete (rm -rf)"));
    EXPECT_EQ(approved.headline(), u8("사용자 승인 — rm"));
    EXPECT_EQ(denied.headline(), u8("사용자 거부 — rm"));
    EXPECT_EQ(timeout.headline(), u8("시간 초과로 거부 — rm"));
    EXPECT_EQ(deny.headline(), u8("코드가 막음 — Push (git push)"));
    EXPECT_EQ(on.headline(), u8("강제 켜짐 — n"));
    EXPECT_EQ(odd.kind, RuleAuditKind::enforceOff);
    EXPECT_EQ(odd.at, 0);

    using Ink = RuleRowLook::Ink;
    EXPECT_EQ(ruleRowLook(ask), (RuleRowLook{Ink::noticeInk, 1}));
    EXPECT_EQ(ruleRowLook(approved), (RuleRowLook{Ink::successInk, 2}));
    EXPECT_EQ(ruleRowLook(denied), ruleRowLook(deny));
    EXPECT_EQ(ruleRowLook(timeout), (RuleRowLook{Ink::dangerInk, 3}));
    EXPECT_EQ(ruleRowLook(on), (RuleRowLook{Ink::successInk, 4}));
    EXPECT_EQ(ruleRowLook(off), (RuleRowLook{Ink::textSecondary, 4}));

    RuleAuditEvent otherOff = off;
    otherOff.note = u8("codex는 훅 미지원 — 부탁(prompt)만 적용");
    EXPECT_EQ(ruleEnforceModeFromAudit({}), RuleEnforceMode::ask);
    EXPECT_EQ(ruleEnforceModeFromAudit({ask, off, deny}), RuleEnforceMode::passAll);
    EXPECT_EQ(ruleEnforceModeFromAudit({off, on}), RuleEnforceMode::ask);
    EXPECT_EQ(ruleEnforceModeFromAudit({on, otherOff}), RuleEnforceMode::ask);
    EXPECT_FALSE(RuleAuditEvent::fromJson(Json::parse("[1]")));
}

TEST(PaneRules, EveryTextHasItsLanguages) {
    for (const TextEntry& e : std::span<const TextEntry>(chat_texts::kTable)) {
        SCOPED_TRACE(e.key);
        for (const char* text : {e.texts.ko, e.texts.en, e.texts.ja, e.texts.zh, e.texts.zhHant})
            EXPECT_TRUE(text && *text);
    }
    for (const TextEntry& e : std::span<const TextEntry>(chat_texts::kKoEnOnly)) {
        SCOPED_TRACE(e.key);
        EXPECT_TRUE(e.texts.ko && *e.texts.ko && e.texts.en && *e.texts.en);
        Lang ja(AppLang::ja);
        EXPECT_EQ(tr(e.texts), u8(e.texts.en));
    }
}

}  // namespace
