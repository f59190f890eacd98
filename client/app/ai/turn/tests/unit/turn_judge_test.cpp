// The turn judge: its rule file, the rules in their order, the label, and the judge the
// app ships.
#include <gtest/gtest.h>

#include "ai/turn/tests/unit/turn_test_support.h"

#include <QFile>

#include "ai/turn/turn_judge.h"

namespace {

using namespace vq::app;
using turntest::u8;

TurnJudge smallJudge(double threshold = 0.6) {
    TurnJudge j;
    j.threshold = threshold;
    j.change = {u8("고쳐")};
    j.deliverable = {u8("보고서")};
    j.task = {u8("실행해")};
    j.questionEnd = {u8("나요"), u8("까")};
    j.questionWord = {u8("왜"), u8("몇")};
    return j;
}

TEST(TurnJudge, RulesInTheirOrder) {
    struct Case {
        const char* text;
        bool attachments;
        double threshold;
        TurnClass choice;
        double confidence;
        const char* reason;
        bool simple;
    } cases[] = {
        {"@ann @bob", false, 0.6, TurnClass::task, 0.5, "empty", false},
        {"왜 그런가요?", true, 0.6, TurnClass::task, 0.9, "attachment", false},
        {"보고서 고쳐줄래?", false, 0.6, TurnClass::change, 0.85, "kw_change", false},
        {"보고서 실행해", false, 0.6, TurnClass::deliverable, 0.8, "kw_deliverable", false},
        {"이거 실행해 줄까", false, 0.6, TurnClass::task, 0.75, "kw_task", false},
        {"오늘 날씨 좋다", false, 0.6, TurnClass::task, 0.55, "unmatched", false},
        {"@ann 몇 시에 만나나요?!", false, 0.6, TurnClass::simpleQuestion, 0.9, "short_question",
         true},
        // Only the ending: 0.8, below a threshold of 0.85.
        {"이제 끝났나요…ㅠㅠ", false, 0.85, TurnClass::simpleQuestion, 0.8, "short_question",
         false},
        {"왜 그래", false, 0.6, TurnClass::simpleQuestion, 0.8, "short_question", true},
    };
    for (const auto& c : cases) {
        const TurnJudgment j = smallJudge(c.threshold).judge(u8(c.text), c.attachments);
        EXPECT_EQ(j.choice, c.choice) << c.text;
        EXPECT_DOUBLE_EQ(j.confidence, c.confidence) << c.text;
        EXPECT_EQ(j.reason, QString::fromLatin1(c.reason)) << c.text;
        EXPECT_EQ(j.simple, c.simple) << c.text;
        EXPECT_EQ(j.judge, "rule");
    }
    // Blanks do not count toward the length limit: 40 characters pass, 41 do not.
    const QString forty = u8("왜") + QString(39, u'가');
    EXPECT_EQ(smallJudge().judge(forty + u8("   "), false).reason, "short_question");
    EXPECT_EQ(smallJudge().judge(u8("왜 ") + QString(40, u'가'), false).reason, "long_question");
}

TEST(TurnJudge, RuleFile) {
    const TurnJudge j = TurnJudge::parse(u8(R"(# comment
threshold: 0.85
max_chars: abc
bogus line
unknown: 3

[change]
  고쳐  
threshold: 0.1
[other]
ignored
[change]
바꿔
[question_word]
몇
)"));
    EXPECT_DOUBLE_EQ(j.threshold, 0.85);
    EXPECT_EQ(j.maxChars, 40);  // an unreadable value keeps the default
    // A key line after a section header is an entry; a repeated header continues.
    EXPECT_EQ(j.change, (QStringList{u8("고쳐"), u8("threshold: 0.1"), u8("바꿔")}));
    EXPECT_EQ(j.questionWord, QStringList{u8("몇")});
    EXPECT_TRUE(j.task.isEmpty());
    // Without a rule file no turn is a simple question.
    EXPECT_EQ(TurnJudge{}.judge(u8("몇 시인가요?"), false).reason, "unmatched");
}

TEST(TurnJudge, LabelsAndLogForm) {
    TurnJudgment simple{TurnClass::simpleQuestion, 0.9, "rule", "short_question", true};
    EXPECT_EQ(simple.display(), u8("R 간단질문 0.90"));
    TurnJudgment model{TurnClass::deliverable, 0.8, "model", "x", false};
    EXPECT_EQ(model.display(), u8("M 산출물 0.80"));
    EXPECT_EQ(TurnJudgment::owner().display(), u8("사용자 작업지시"));
    EXPECT_EQ(simple.toJson().dump(),
              R"({"choice":"simple","confidence":0.9,"judge":"rule","reason":"short_question"})");
    EXPECT_EQ(TurnJudgment::owner().toJson().dump(),
              R"({"choice":"task","confidence":1.0,"judge":"owner","reason":"owner_reclass"})");
}

TEST(TurnJudge, ReclassReplies) {
    EXPECT_TRUE(isReclassReply(u8("  \n@@reclass: task")));
    EXPECT_TRUE(isReclassReply(u8("@@reclass:task")));
    EXPECT_FALSE(isReclassReply(u8("answer\n@@reclass: task")));
    EXPECT_FALSE(isReclassReply(u8("@@reclass task")));
}

TEST(TurnJudge, TheShippedRules) {
    QFile f(":/assets/turn_judge.md");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const TurnJudge j = TurnJudge::parse(QString::fromUtf8(f.readAll()));
    struct Case {
        const char* text;
        const char* display;
    } cases[] = {
        {"오늘 회의는 몇 시인가요?", "R 간단질문 0.90"},
        {"What time is the meeting?", "R 간단질문 0.80"},
        {"이 버그 고쳐줘", "R 변경요청 0.85"},
        {"지난주 회의록을 보고서로 정리해줘", "R 산출물 0.80"},
        {"서버에 배포해줘", "R 작업지시 0.75"},
        {"Please fix the login page", "R 변경요청 0.85"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(j.judge(u8(c.text), false).display(), u8(c.display)) << c.text;
}

}  // namespace
