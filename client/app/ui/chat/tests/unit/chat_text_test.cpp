// The text pipeline of a message: cleaner, fences, inline tokens, link trimming and
// display, the links a text holds, and the marks over plain text.
#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QRegularExpression>

#include "chat_test_util.h"
#include "ui/chat/chat_text.h"

using namespace vq::chat;
using namespace vq::chat::test;

namespace {

// The runs as "kind:text" with the link's URL after "->" and a mark after "#".
QStringList describe(const QList<StyledRun>& runs) {
    QStringList out;
    for (const StyledRun& r : runs) {
        QString d;
        switch (r.kind) {
            case StyledRun::Kind::plain:
                d = "plain:";
                break;
            case StyledRun::Kind::code:
                d = "code:";
                break;
            case StyledRun::Kind::bold:
                d = "bold:";
                break;
            case StyledRun::Kind::link:
                d = "link:";
                break;
        }
        d += r.text;
        if (r.kind == StyledRun::Kind::link) d += "->" + r.url;
        switch (r.mark) {
            case Mark::find:
                d += "#find";
                break;
            case Mark::highlight:
                d += "#hl";
                break;
            case Mark::mentionMe:
                d += "#me";
                break;
            case Mark::mention:
                d += "#mention";
                break;
            case Mark::none:
                break;
        }
        out << d;
    }
    return out;
}

TEST(ChatText, CleanerDropsControlsButKeepsTabsAndBreaks) {
    EXPECT_EQ(cleanText(u8("a\x01"
                           "b\tc\nd\x0b\x0c\x1b[0m\x7f"
                           "e\r")),
              u8("ab\tc\nd[0me\r"));
}

TEST(ChatText, FencesSplitTheMessage) {
    struct Case {
        const char* name;
        QString text;
        QList<TextPart> parts;
    };
    const QList<Case> cases = {
        {"only one fenced block",
         u8("```python\nprint(1)\n```"),
         {{true, u8("print(1)"), u8("python")}}},
        {"empty fence", u8("```\n```"), {{true, QString(), QString()}}},
        {"unclosed fence stays text, untrimmed",
         u8("  see:\n```js\nlet a\n"),
         {{false, u8("  see:\n```js\nlet a\n"), {}}}},
        {"text around is trimmed",
         u8("before\n```sh\nls -l\n```\n  after  "),
         {{false, u8("before"), {}}, {true, u8("ls -l"), u8("sh")}, {false, u8("after"), {}}}},
        {"two blocks, the shortest code each",
         u8("```\na\n```\nmid\n```\nb\n```"),
         {{true, u8("a"), {}}, {false, u8("mid"), {}}, {true, u8("b"), {}}}},
        {"a closing fence with trailing blanks", u8("```\nx\n```   "), {{true, u8("x"), {}}}},
        {"a fence not at a line start is text",
         u8("say ```\nx\n```"),
         {{false, u8("say ```\nx\n```"), {}}}},
        {"no text at all", QString(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(splitFences(c.text), c.parts);
    }
}

// At most so many parts: the text from the fence that would take one more on is the
// last part, fences and all.
TEST(ChatText, FencesSplitIntoAtMostSoManyParts) {
    struct Case {
        const char* name;
        QString text;
        qsizetype maxParts;
        QList<TextPart> parts;
    };
    const QList<Case> cases = {
        {"within the bound, as without one",
         u8("a\n```\nb\n```\nc"),
         3,
         {{false, u8("a"), {}}, {true, u8("b"), {}}, {false, u8("c"), {}}}},
        {"blocks one after another, the last ending the text",
         u8("```\n1\n```\n```\n2\n```\n```\n3\n```\n"),
         3,
         {{true, u8("1"), {}}, {true, u8("2"), {}}, {true, u8("3"), {}}}},
        {"blocks one after another, text after the last",
         u8("```\n1\n```\n```\n2\n```\n```\n3\n```\nd"),
         3,
         {{true, u8("1"), {}}, {true, u8("2"), {}}, {false, u8("```\n3\n```\nd"), {}}}},
        {"text before a block counts",
         u8("a\n```\n1\n```\nb\n```js\n2\n```\nc"),
         3,
         {{false, u8("a"), {}}, {true, u8("1"), {}}, {false, u8("b\n```js\n2\n```\nc"), {}}}},
        {"no room for a first block: the whole text",
         u8("  a\n```\n1\n```\nb\n"),
         2,
         {{false, u8("  a\n```\n1\n```\nb\n"), {}}}},
        {"a text and its block filling the bound exactly",
         u8("  a\n```\n1\n```\n"),
         2,
         {{false, u8("a"), {}}, {true, u8("1"), {}}}},
        {"unbounded",
         u8("```\n1\n```\n```\n2\n```"),
         -1,
         {{true, u8("1"), {}}, {true, u8("2"), {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(splitFences(c.text, c.maxParts), c.parts);
    }
    // Thousands of empty fences: the bound, and every fence still there.
    QString fences;
    for (int i = 0; i < 8000; ++i) fences += QStringLiteral("```\n```\n");
    const QList<TextPart> parts = splitFences(fences, 64);
    ASSERT_EQ(parts.size(), 64);
    EXPECT_FALSE(parts.last().code);
    EXPECT_EQ(parts.last().text.count(QStringLiteral("```")), 2 * (8000 - 63));
}

// The fences as the pattern that defines them finds them: the reference the hand-made
// scan must agree with on every text.
QList<TextPart> fencesByPattern(const QString& text) {
    static const QRegularExpression re(
        QStringLiteral("^```[ \\t]*(\\S*)[ \\t]*\\r?\\n(.*?)(?:\\r?\\n)?^```[ \\t]*$"),
        QRegularExpression::MultilineOption | QRegularExpression::DotMatchesEverythingOption |
            QRegularExpression::UseUnicodePropertiesOption);
    QList<TextPart> parts;
    auto it = re.globalMatch(text);
    if (!it.hasNext()) {
        if (!text.isEmpty()) parts.append({false, text, {}});
        return parts;
    }
    qsizetype pos = 0;
    while (it.hasNext()) {
        const auto m = it.next();
        const QString before = text.mid(pos, m.capturedStart() - pos).trimmed();
        if (!before.isEmpty()) parts.append({false, before, {}});
        parts.append({true, m.captured(2), m.captured(1)});
        pos = m.capturedEnd();
    }
    const QString rest = text.mid(pos).trimmed();
    if (!rest.isEmpty()) parts.append({false, rest, {}});
    return parts;
}

TEST(ChatText, FencesAsThePatternFindsThem) {
    const QString lone = QString(QChar(char16_t(0xD800)));
    const QStringList cases = {
        u8("```\r\nx\r\n```"),
        u8("```js\r\ncode\r\n```\r\nafter"),
        u8("```\nx\n```\r\n"),
        u8("```\n```x\n```"),
        u8("```\n\n```"),
        u8("```\r\n```"),
        u8("```js\u00a0\nx\n```"),
        u8("```js x\nx\n```"),
        u8("``` \t js \t \nx\n``` \t"),
        u8("```\r\r\nx\n```"),
        u8("```\nx\r```\n```"),
        u8("a\r```\nx\n```"),
        u8("```\n```\n```\n```"),
        u8("```a\n```b\n```\nc\n```"),
        u8("```\n1\n```\n```\n2\n```"),
        u8("x\n```\nopen\n```y\n"),
        u8("```\u2028\nx\n```"),
        u8("```\nx\u2028```\n```"),
        u8("```😀\nx\n```"),
        u8("```\nx\n```") + lone,
        lone + u8("\n```\nx\n```"),
        u8("\n\n```\n\n\n```\n\n"),
    };
    for (const QString& text : cases) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(splitFences(text), fencesByPattern(text));
    }
    // Every character of the first plane after a language's first letter: white space
    // as the pattern knows it ends the opening line (no fence), anything else is the
    // language.
    for (char32_t c = 0; c < 0x10000; ++c) {
        if (c >= 0xD800 && c < 0xE000) continue;
        const QString text = u8("```a") + QString(QChar(char16_t(c))) + u8("\ncode\n```");
        ASSERT_EQ(splitFences(text), fencesByPattern(text))
            << "U+" << std::hex << static_cast<unsigned>(c);
    }
    // Texts of the characters that matter, at random (a fixed seed).
    const QStringList pieces = {u8("```"),   u8("\n"),    u8("\r"), u8(" "),      u8("\t"),
                                u8("a"),     u8("js"),    u8("`"),  u8("\u00a0"), u8("\r\n"),
                                u8("```\n"), u8("\n```"), u8("x y")};
    QRandomGenerator rnd(90);
    for (int i = 0; i < 20000; ++i) {
        QString text;
        const int n = static_cast<int>(rnd.bounded(1, 24));
        for (int k = 0; k < n; ++k) text += pieces[rnd.bounded(static_cast<int>(pieces.size()))];
        ASSERT_EQ(splitFences(text), fencesByPattern(text)) << text.toStdString();
    }
}

TEST(ChatText, ALoneSurrogateLeavesTheTextAsThePatternDid) {
    const QString lone = QString(QChar(char16_t(0xDC00)));
    // The checking pattern finds no token in such a text: all of it is plain.
    const QRegularExpression bold(QStringLiteral("\\*\\*([^*\\n]+?)\\*\\*"));
    ASSERT_TRUE(bold.match(u8("**a**")).hasMatch());
    ASSERT_FALSE(bold.match(u8("**a** ") + lone).hasMatch());
    EXPECT_EQ(describe(styleRuns(u8("**a** `b` https://x.example/y ") + lone)),
              QStringList{u8("plain:**a** `b` https://x.example/y ") + lone});
    EXPECT_EQ(
        describe(styleRuns(u8("**a** ") + lone + u8(" **b**"), {u8("a")})),
        (QStringList{u8("plain:**"), u8("plain:a#find"), u8("plain:** ") + lone + u8(" **b**")}));
    // A pair is a character like any other.
    EXPECT_EQ(describe(styleRuns(u8("😀 **a**"))), (QStringList{u8("plain:😀 "), u8("bold:a")}));
}

TEST(ChatText, TokensAndLinks) {
    struct Case {
        const char* name;
        QString text;
        QStringList runs;
    };
    const QList<Case> cases = {
        {"link and a full stop",
         u8("see https://example.com/a."),
         {"plain:see ", "link:https://example.com/a->https://example.com/a", "plain:."}},
        {"link in parentheses",
         u8("(https://example.com/x)"),
         {"plain:(", "link:https://example.com/x->https://example.com/x", "plain:)"}},
        {"balanced parentheses stay",
         u8("https://en.wikipedia.org/wiki/Foo_(bar)"),
         {"link:https://en.wikipedia.org/wiki/Foo_(bar)->https://en.wikipedia.org/wiki/Foo_(bar)"}},
        {"a bracket without its opener goes",
         u8("[https://a.example/x]"),
         {"plain:[", "link:https://a.example/x->https://a.example/x", "plain:]"}},
        {"short www stays text", u8("www.ab."), {"plain:www.ab."}},
        {"longer www links",
         u8("go www.abc.de!"),
         {"plain:go ", "link:www.abc.de->www.abc.de", "plain:!"}},
        {"inline code and bold",
         u8("run `ls -a` **now**"),
         {"plain:run ", "code:ls -a", "plain: ", "bold:now"}},
        {"a link inside code is code", u8("`https://x.example/y`"), {"code:https://x.example/y"}},
        {"case does not matter",
         u8("HTTPS://EXAMPLE.COM/A"),
         {"link:HTTPS://EXAMPLE.COM/A->HTTPS://EXAMPLE.COM/A"}},
        {"quotes end a link",
         u8("\"https://example.com/q\" x"),
         {"plain:\"", "link:https://example.com/q->https://example.com/q", "plain:\" x"}},
        {"markup is text", u8("<b>x</b><img src=/x>"), {"plain:<b>x</b><img src=/x>"}},
        {"percent escapes show decoded",
         u8("https://example.com/%ED%95%9C"),
         {QString::fromUtf8("link:https://example.com/한->https://example.com/%ED%95%9C")}},
        {"an invalid escape shows raw",
         u8("https://example.com/100%zz"),
         {"link:https://example.com/100%zz->https://example.com/100%zz"}},
        {"a right-to-left override shows raw",
         u8("https://example.com/%E2%80%AEfdp.exe"),
         {"link:https://example.com/%E2%80%AEfdp.exe->https://example.com/%E2%80%AEfdp.exe"}},
        {"a decoded line break shows raw",
         u8("https://example.com/a%0Ab"),
         {"link:https://example.com/a%0Ab->https://example.com/a%0Ab"}},
        {"bytes that are no UTF-8 show raw",
         u8("https://example.com/%FF%FE"),
         {"link:https://example.com/%FF%FE->https://example.com/%FF%FE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(styleRuns(c.text)), c.runs);
    }
}

TEST(ChatText, RunsCoverTheChunk) {
    const QString text = u8("a `b` **c** https://d.example/e). f");
    const QList<StyledRun> runs = styleRuns(text);
    int at = 0;
    for (const StyledRun& r : runs) {
        EXPECT_EQ(r.start, at);
        EXPECT_GT(r.end, r.start);
        at = r.end;
    }
    EXPECT_EQ(at, text.size());
}

TEST(ChatText, ExtractUrls) {
    EXPECT_EQ(extractUrls(u8("a https://x.example/1 and https://x.example/1 again")),
              QStringList{"https://x.example/1"});
    EXPECT_EQ(extractUrls(u8("www.example.org. then https://b.example/x, www.ab")),
              (QStringList{"https://www.example.org", "https://b.example/x"}));
    EXPECT_EQ(extractUrls(u8("www.example.org https://www.example.org")),
              QStringList{"https://www.example.org"});
    EXPECT_TRUE(extractUrls(u8("no links here")).isEmpty());
}

TEST(ChatText, TrimTrailing) {
    const QList<std::pair<QString, QString>> cases = {
        {"https://a.b/c.,;:!?\"'", "https://a.b/c"}, {"https://a.b/c)", "https://a.b/c"},
        {"https://a.b/(c)", "https://a.b/(c)"},      {"https://a.b/c).", "https://a.b/c"},
        {"https://a.b/c]", "https://a.b/c"},         {"https://a.b/[c]", "https://a.b/[c]"},
        {"https://a.b/c))", "https://a.b/c)"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trimTrailing(in), out) << in.toStdString();
}

TEST(ChatText, MarksTakeTheFirstThatApplies) {
    // "apple pie": find "pie" overlaps the highlighted "le pi".
    const QList<Mark> marks = markMap(u8("apple pie"), {u8("pie")}, {u8("le pi")}, {});
    const QList<Mark> want = {Mark::none,      Mark::none,      Mark::none,
                              Mark::highlight, Mark::highlight, Mark::highlight,
                              Mark::find,      Mark::find,      Mark::find};
    EXPECT_EQ(marks, want);
    // Mentions come last: a mention of me under a highlight stays highlighted.
    const QList<Mark> m2 =
        markMap(u8("@me @you"), {}, {u8("@m")}, {MentionRange{0, 3, 1}, MentionRange{4, 8, 0}});
    EXPECT_EQ(m2[0], Mark::highlight);
    EXPECT_EQ(m2[2], Mark::mentionMe);
    EXPECT_EQ(m2[5], Mark::mention);
    EXPECT_EQ(describe(styleRuns(u8("apple pie"), {u8("pie")}, {u8("le pi")})),
              (QStringList{"plain:app", "plain:le #hl", "plain:pie#find"}));
}

TEST(ChatText, FindOnlyWhenLowerCasingKeepsTheLength) {
    // "İ" lower-cases to two characters: no offset found there is trustworthy.
    const QString dotted = u8("İstanbul ist");
    ASSERT_NE(dotted.toLower().size(), dotted.size());
    for (Mark m : markMap(dotted, {u8("ist")}, {}, {})) EXPECT_EQ(m, Mark::none);
    const QList<Mark> plain = markMap(u8("Istanbul ist"), {u8("ist")}, {}, {});
    EXPECT_EQ(plain[9], Mark::find);
    // Highlights are case-sensitive and still apply.
    EXPECT_EQ(markMap(dotted, {u8("ist")}, {u8("bul")}, {})[5], Mark::highlight);
}

// A label that wraps between words only can break a long token at the marks; words,
// blanks and characters outside the basic plane stay whole.
TEST(ChatText, LongRunsGetBreakOpportunities) {
    const QString z(QChar(0x200B));
    const QString smile = QString::fromUtf8("\xF0\x9F\x99\x82");
    const struct Case {
        QString text;
        QString broken;
    } cases[] = {
        {QStringLiteral("four word runs stay"), QStringLiteral("four word runs stay")},
        {QStringLiteral("abcdefghij"),
         QStringLiteral("abcd") + z + QStringLiteral("efgh") + z + QStringLiteral("ij")},
        {QStringLiteral("abcd efgh abcdefg"),
         QStringLiteral("abcd efgh abcd") + z + QStringLiteral("efg")},
        {QStringLiteral("abc") + smile + smile, QStringLiteral("abc") + smile + z + smile},
        {QString(), QString()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(breakableRuns(c.text, 4), c.broken) << c.text.toStdString();
}

TEST(ChatText, PlainTextIsPlain) {
    EXPECT_TRUE(isPlain(styleRuns(u8("just words"))));
    EXPECT_FALSE(isPlain(styleRuns(u8("just **words**"))));
    EXPECT_FALSE(isPlain(styleRuns(u8("just words"), {u8("words")})));
}

}  // namespace
