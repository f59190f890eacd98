// The room document's grammar and transforms on small documents.
#include <gtest/gtest.h>

#include "ai/turn/tests/unit/turn_test_support.h"

#include "ai/turn/room_canon.h"

namespace {

using namespace vq::app;
using turntest::u8;

// The template as a reader of the room folder sees it, written out independently.
const char* kTemplate2025 =
    "# Plans — 방 문서\n"
    "\n"
    "> 이 방의 기획서다(xiltalk §0d). AI는 매 턴 이 문서를 먼저 보고 답하며, 결정·할 일·\n"
    "> 미해결은 대화에서 자동으로 여기에 쌓인다. 결정은 지우지 않고 뒤집는다(supersedes).\n"
    "\n"
    "## 목적\n"
    "- (AI가 첫 대화에서 질문해 채운다: 이 방은 무엇을 위해 있나, 완료되면 무엇이 달라지나)\n"
    "\n"
    "## 결정 목록\n"
    "<!-- #id · 날짜 · 문장 · 근거: 발언자 ts · supersedes:#id -->\n"
    "\n"
    "## 할 일\n"
    "<!-- - [ ] 담당 · 기한 · 문장 (날짜) -->\n"
    "\n"
    "## 미해결\n"
    "<!-- - 질문 (날짜) -->\n"
    "\n"
    "## 하지 않는 것\n"
    "- (범위 밖으로 정한 것 — 범위 팽창 방지)\n"
    "\n"
    "## 변경 이력\n"
    "- 2025-03-01: 방 문서 생성(템플릿)\n";

CanonMarkers markersOf(const char* text) {
    return splitCanonMarkers(u8(text));
}

TEST(RoomCanon, TemplateByteForByte) {
    EXPECT_EQ(canonTemplate("2025-03-01", "Plans").toUtf8(), QByteArray(kTemplate2025));
    EXPECT_EQ(canonFileNames().first(), "main.md");
}

TEST(RoomCanon, MarkersLeaveTheAnswer) {
    const CanonMarkers m = markersOf(
        "Done.\n  @@basis: a §결정\n@@decision: 배포는 금요일\n@@todo: ann 3/5 배포\n"
        "@@open: 롤백은?\n@@todo:   \nmore text\n\n");
    EXPECT_EQ(m.rest, "Done.\nmore text");
    EXPECT_EQ(m.basis, u8("a §결정"));
    EXPECT_EQ(m[kDecisionPrefix], QStringList{u8("배포는 금요일")});
    EXPECT_EQ(m[kTodoPrefix], QStringList{u8("ann 3/5 배포")});  // an empty value counts nothing
    EXPECT_EQ(m[kOpenPrefix], QStringList{u8("롤백은?")});
    EXPECT_TRUE(m.found);
    const CanonMarkers none = markersOf("plain  \n");
    EXPECT_FALSE(none.found);
    EXPECT_EQ(none.rest, "plain  \n");
}

TEST(RoomCanon, BasisAndDecisionValues) {
    struct Case {
        const char* in;
        std::optional<std::pair<const char*, const char*>> out;
    } bases[] = {{"B: §3", {{"b", "§3"}}},
                 {"a — · §결정 목록", {{"a", "§결정 목록"}}},
                 {"c", {{"c", ""}}},
                 {"d §3", std::nullopt},
                 {"   ", std::nullopt}};
    for (const auto& c : bases) {
        const auto got = parseBasis(u8(c.in));
        ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in;
        if (got) {
            EXPECT_EQ(got->first, u8(c.out->first)) << c.in;
            EXPECT_EQ(got->second, u8(c.out->second)) << c.in;
        }
    }
    EXPECT_EQ(parseDecision(u8("배포는  금요일 [supersedes:#2]")),
              std::make_pair(std::optional<QString>("#2"), u8("배포는 금요일")));
    EXPECT_EQ(parseDecision(u8("Supersedes: 7 로 바꾼다")),
              std::make_pair(std::optional<QString>("#7"), u8("로 바꾼다")));
    EXPECT_EQ(parseDecision(u8("  그냥 결정  ")),
              std::make_pair(std::optional<QString>(), u8("그냥 결정")));
}

TEST(RoomCanon, DecisionsAreRecordedOverturnedOrFiledAsConflicts) {
    QString doc = canonTemplate("2025-03-01", "Plans");
    const auto apply = [&](const char* text) {
        const CanonApplied a =
            applyCanonValues(doc, markersOf(text), "2025-03-02", u8("ann 1740000000"), "t1");
        doc = a.doc;
        return a;
    };
    auto a = apply("@@decision: 배포 서버는 AWS 서울 리전으로 한다");
    EXPECT_EQ(a.decisions, QStringList{"#1"});
    a = apply("@@decision: 로그 보관 기간은 30일로 한다");
    EXPECT_EQ(a.decisions, QStringList{"#2"});
    // Same topic, no supersedes: filed as an open conflict, not numbered.
    a = apply("@@decision: 배포 서버는 AWS 도쿄 리전으로 한다");
    EXPECT_TRUE(a.decisions.isEmpty());
    EXPECT_EQ(a.conflicts, QStringList{"#1"});
    EXPECT_TRUE(
        sectionBody(doc, u8("미해결"))
            .contains(u8("- (결정 충돌) 배포 서버는 AWS 도쿄 리전으로 한다 — 기존 결정 #1와 "
                         "같은 주제인데 supersedes 없음. 뒤집으려면 supersedes:#1 로 다시 "
                         "결정 (2025-03-02)")));
    // Overturning decision 2: the next id, the suffix, and 2 is no longer live.
    a = apply(
        "@@decision: 로그는 90일 보관 [supersedes:#2]\n@@todo: bob 금요일 설정 변경\n@@open: "
        "백업은?");
    EXPECT_EQ(a.decisions, QStringList{"#3"});
    EXPECT_EQ(a.todos, 1);
    EXPECT_EQ(a.opens, 1);
    EXPECT_TRUE(doc.contains(
        u8("- #3 · 2025-03-02 · 로그는 90일 보관 · 근거: ann 1740000000 · supersedes:#2\n")));
    EXPECT_EQ(recentDecisions(doc),
              u8("- #1 · 2025-03-02 · 배포 서버는 AWS 서울 리전으로 한다 · 근거: ann 1740000000\n"
                 "- #3 · 2025-03-02 · 로그는 90일 보관 · 근거: ann 1740000000 · supersedes:#2"));
    EXPECT_EQ(nextDecisionId(doc), 4);
    // Lines land after the section's last line, below its format comment.
    EXPECT_TRUE(
        doc.contains(u8("## 할 일\n<!-- - [ ] 담당 · 기한 · 문장 (날짜) -->\n"
                        "- [ ] bob 금요일 설정 변경 (2025-03-02)\n\n## 미해결")));
    EXPECT_TRUE(
        doc.endsWith(u8("- 2025-03-02: 결정 #3 기록(#2 뒤집음), 할 일 +1, 미해결 +1 — 대화 t1 (ann "
                        "1740000000)\n")));
    // Nothing to apply: nothing changes.
    EXPECT_FALSE(apply("@@basis: a §1").changed);
}

TEST(RoomCanon, ConflictNeedsTwoSharedKeywordsAndTheRatio) {
    const QString doc =
        u8("## 결정 목록\n- #4 · 2025-01-01 · 회원 가입은 이메일 인증 필수 · 근거: x 1\n");
    EXPECT_EQ(conflictingDecision(doc, u8("회원 가입은 이메일 인증 없이")), 4);
    // Two shared of five words: below 0.6.
    EXPECT_EQ(conflictingDecision(doc, u8("회원 가입 화면 색상 변경 이메일")), std::nullopt);
    EXPECT_EQ(conflictingDecision(doc, u8("회원")), std::nullopt);  // one keyword is no topic
}

TEST(RoomCanon, SectionsAppendAndMissingOnesAreAdded) {
    EXPECT_EQ(appendHistory(u8("# T\n\nbody"), "2025-01-02", u8("x")),
              u8("# T\n\nbody\n\n## 변경 이력\n- 2025-01-02: x\n"));
    EXPECT_EQ(appendToSection(u8("## 할 일\n\n\n## 다음\n"), u8("할 일"), "- [ ] a"),
              u8("## 할 일\n- [ ] a\n\n\n## 다음\n"));
    EXPECT_EQ(sectionRange(u8("# A\n## 할 일 \nx\n### sub\ny").split('\n'), u8("할 일"))->end, 3);
}

TEST(RoomCanon, IndexTagsAndLevels) {
    const QString doc =
        u8("# 방\n## 설계안 폐기 (2025-03-01)\nx\n### **굵은** 초안\n#### 깊은 절\n"
           "## 결정 목록\n- #1 · a\n");
    EXPECT_EQ(canonIndex(doc, "main.md"),
              u8("main.md 색인 (8줄, ") + QString::number(doc.size()) +
                  u8("자 — 절을 고른 뒤 그 줄 범위만 읽어라)\n"
                     "- L1-1 방\n"
                     "- L2-3 설계안 폐기 (2025-03-01)  [폐기 ⚠정정 2025-03-01]\n"
                     "  - L4-4 굵은 초안  [초안]\n"
                     "    - L5-5 깊은 절\n"
                     "- L6-8 결정 목록\n"
                     "⚠ 정정·폐기·이관 절(같은 주제의 옛 절보다 우선):\n"
                     "- L2: 설계안 폐기 (2025-03-01)"));
    EXPECT_EQ(canonSectionHint(doc), "L6-8");
    // Too long at four levels: three, then two, then cut.
    QString big = u8("# R\n");
    for (int i = 0; i < 100; ++i)
        big += QStringLiteral("## top %1\n### mid %1 %2\n#### deep %1 %2\n")
                   .arg(i)
                   .arg(QString(30, u'x'));
    const QString idx = canonIndex(big, "main.md");
    EXPECT_LE(idx.size(), 6000);
    EXPECT_FALSE(idx.contains("deep"));
    EXPECT_FALSE(idx.contains("mid"));
    EXPECT_TRUE(idx.contains("top 99"));
    QString huge = u8("# R\n");
    for (int i = 0; i < 400; ++i) huge += QStringLiteral("## heading number %1\n").arg(i);
    const QString cut = canonIndex(huge, "main.md");
    EXPECT_EQ(cut.size(), 6000);
    EXPECT_TRUE(cut.endsWith(u8("…")));
}

}  // namespace
