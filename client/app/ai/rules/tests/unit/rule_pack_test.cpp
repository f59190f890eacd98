// Rule packs: parsing edge cases as one table, layering, the enforcement check, the
// prompt block and the built-in pack.
#include <gtest/gtest.h>

#include <QFile>

#include "ai/rules/rule_pack.h"
#include "rules_test_support.h"

namespace vq::app {
namespace {

using rulestest::u8;

// id|title|scope|lock|enabled|enforce|declared|body per item, items joined by " ## ".
QString summary(const QList<RuleItem>& items) {
    QStringList out;
    for (const auto& i : items)
        out << QStringList{i.id,
                           i.title,
                           i.scope,
                           i.lock ? "L" : "-",
                           i.enabled ? "E" : "-",
                           ruleEnforceName(i.enforce),
                           i.enforceDeclared ? "D" : "-",
                           i.body}
                   .join('|');
    return out.join(" ## ");
}

TEST(RulePack, ParseTable) {
    struct Case {
        const char* name;
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {"lines before the first header are ignored", "junk\nmore\n@rule a\nbody\n",
         "a|a|all|-|E|prompt|-|body"},
        {"header with blanks and all id characters", "@rule  a.b:c-1  \nx",
         "a.b:c-1|a.b:c-1|all|-|E|prompt|-|x"},
        {"capital R and two words are not headers", "@Rule x\n@rule a\nb\n@Rule y\n@rule a b\n",
         "a|a|all|-|E|prompt|-|b\n@Rule y\n@rule a b"},
        {"a rule of meta and blank lines only is dropped", "@rule a\ntitle: T\n\n  \n@rule b\nx",
         "b|b|all|-|E|prompt|-|x"},
        {"Title: is a body line", "@rule a\nTitle: x\ny", "a|a|all|-|E|prompt|-|Title: x\ny"},
        {"meta block ends at the blank line, which is dropped",
         "@rule a\ntitle:  T \nscope:\nlock: TRUE\nenabled: False\nenforce: Gate\n\n\nbody\n  "
         "more\n\n",
         "a|T|all|L|-|gate|D|body\n  more"},
        {"meta block ends at a non-meta line; later meta-looking lines are body",
         "@rule a\n  enforce: approval  \nfirst\nscope: dev",
         "a|a|all|-|E|approval|D|first\nscope: dev"},
        {"unknown enforce value is prompt but declared", "@rule a\nenforce: soon\nx",
         "a|a|all|-|E|prompt|D|x"},
        {"scope task kept", "@rule a\nscope: task\nx", "a|a|task|-|E|prompt|-|x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(summary(RulePack::parse(u8(c.text), "src")), u8(c.want)) << c.name;
    const auto items = RulePack::parse("@rule a\nx", "내 규칙");
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0].source, u8("내 규칙"));
}

TEST(RulePack, MergeLayers) {
    const auto l1 =
        RulePack::parse(u8("@rule outbound-publish\ntitle: 발행\nenforce: gate\n\nbase\n"
                           "@rule locked\nlock: true\n\nkeep\n"
                           "@rule t\nscope: task\ntitle: Tee\n\none"),
                        u8("L1"));
    const auto l2 = RulePack::parse(u8("@rule new\nnew body\n"
                                       "@rule t\n\ntwo"),
                                    u8("L2"));
    const auto l3 = RulePack::parse(u8("@rule outbound-publish\nenforce: prompt\n\nsoft\n"
                                       "@rule locked\nenforce: gate\n\nchanged\n"
                                       "@rule destructive-confirm\nenforce: approval\n\nd"),
                                    u8("L3"));
    const auto r = RulePack::merge({l1, l2, l3});
    EXPECT_EQ(
        summary(r.items),
        u8("outbound-publish|발행|all|-|E|gate|D|soft ## locked|locked|all|L|E|prompt|-|keep ## "
           "t|Tee|task|-|E|prompt|-|two ## new|new|all|-|E|prompt|-|new body ## "
           "destructive-confirm|destructive-confirm|all|-|E|approval|D|d"));
    EXPECT_EQ(r.items[0].source, u8("L3"));
    QStringList ignored;
    for (const auto& i : r.ignored) ignored << i.text();
    EXPECT_EQ(ignored, (QStringList{u8("outbound-publish(발행) ← L3 덮어쓰기 무시(강제 완화)"),
                                    u8("locked(locked) ← L3 덮어쓰기 무시(잠금 항목)")}));
    // A stronger later layer wins; an undeclared one keeps what is stored.
    const auto up = RulePack::merge({RulePack::parse("@rule x\nenforce: approval\n\na", "1"),
                                     RulePack::parse("@rule x\nenforce: gate\n\nb", "2"),
                                     RulePack::parse("@rule x\nc", "3")});
    EXPECT_EQ(up.items[0].enforce, RuleEnforce::gate);
    EXPECT_TRUE(up.ignored.isEmpty());
}

TEST(RulePack, EnforcersDemoteUnknownIds) {
    const auto items = RulePack::parse(u8("@rule my-rule\nenforce: approval\n\nmine\n"
                                          "@rule destructive-confirm\nenforce: gate\n\nd"),
                                       "x");
    const auto r = RulePack::applyEnforcers(items);
    EXPECT_EQ(r.items[0].enforce, RuleEnforce::prompt);
    EXPECT_EQ(r.items[1].enforce, RuleEnforce::gate);
    ASSERT_EQ(r.demoted.size(), 1);
    EXPECT_EQ(r.demoted[0].text(),
              u8("my-rule: approval 선언 → 강제기 미등록이라 prompt으로 격하"));
    EXPECT_EQ(RulePack::render(r.items, false, false), u8("- mine\n- d"));
}

TEST(RulePack, RenderByScope) {
    const auto items = RulePack::parse(u8("@rule a\n\nall one\nall two\n"
                                          "@rule d\nscope: dev\n\ndev\n"
                                          "@rule t\nscope: task\n\ntask\n"
                                          "@rule off\nenabled: false\n\nhidden\n"
                                          "@rule o\nscope: other\n\nother  \n"),
                                       "x");
    struct Case {
        bool dev, chat;
        const char* want;
    };
    const Case cases[] = {{true, false, "- all one\nall two\n- dev\n- task\n- other"},
                          {false, false, "- all one\nall two\n- task\n- other"},
                          {true, true, "- all one\nall two\n- other"}};
    for (const auto& c : cases)
        EXPECT_EQ(RulePack::render(items, c.dev, c.chat), u8(c.want)) << c.dev << c.chat;
    EXPECT_EQ(RulePack::render({}, true, false), QString());
}

TEST(RulePack, BuiltInPackEnforcesBothSignatureRules) {
    QFile f(":/assets/rules/l0_base.md");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const auto items = RulePack::parse(QString::fromUtf8(f.readAll()), u8("corvane 기본"));
    const auto checked = RulePack::applyEnforcers(RulePack::merge({items}).items);
    EXPECT_TRUE(checked.demoted.isEmpty());
    int enforced = 0;
    for (const auto& i : checked.items) {
        if (i.enforce == RuleEnforce::prompt) continue;
        ++enforced;
        EXPECT_TRUE(enforcedRuleIds().contains(i.id)) << i.id.toStdString();
        EXPECT_EQ(i.enforce, RuleEnforce::approval);
        EXPECT_FALSE(i.lock);
    }
    EXPECT_EQ(enforced, 2);
}

}  // namespace
}  // namespace vq::app
