// The room channel's settings file as the app reads it (peers, listen forms, staleness,
// the registration plan) and the guide document parser, as tables of cases.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "chat/guides/guides.h"
#include "chat/talk_channel.h"

namespace talk_guides_test {
namespace {

using namespace vq::app::rooms;
using vq::AppLang;

TEST(TalkChannel, PeerForms) {
    struct Case {
        QString in, want;
    } cases[] = {
        {"fd2f:9c0a:71e4:0:0:0:0:7:9101", "[fd2f:9c0a:71e4:0:0:0:0:7]:9101"},
        {" '10.0.0.1:9101' ", "10.0.0.1:9101"},
        {"fd2f:9c0a:71e4:0:0:0:0:5", "[fd2f:9c0a:71e4:0:0:0:0]:5"},
        {"fd2f:9c0a:71e4:0:0:0:0:a", "[fd2f:9c0a:71e4:0:0:0:0:a]"},
        {"[fd2f::1]:9101", "[fd2f::1]:9101"},
        {"host", "host"},
        {" \"\" ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeTalkPeer(c.in), c.want) << c.in.toStdString();
    EXPECT_EQ(parseTomlPeerList(R"(["[a::1]:9101", "b:1"])"), QStringList({"[a::1]:9101", "b:1"}));
    EXPECT_EQ(parseTomlPeerList("[fd2f::1]:9101"), QStringList({"[fd2f::1]:9101"}));
    EXPECT_EQ(parseTomlPeerList(" , x ,"), QStringList({"x"}));
}

TEST(TalkChannel, ListenKeepsTheWrittenForm) {
    const QString full = "[fd2f:9c0a:71e4:0:0:0:0:5]:9101";
    EXPECT_EQ(canonListen("fd2f:9c0a:71e4:0:0:0:0:5:9101"), full);
    EXPECT_EQ(canonListen(" " + full + " ,, 10.0.0.1:1 "), full + ",10.0.0.1:1");
    EXPECT_NE(canonListen("[fd2f:9c0a:71e4::5]:9101"), full);
    EXPECT_EQ(canonListen("name:9101"), "name:9101");
}

TEST(TalkChannel, RegistrationPlan) {
    const QString listen = "[fd2f:9c0a:71e4:0:0:0:0:5]:9101";
    const QString p7 = "[fd2f:9c0a:71e4:0:0:0:0:7]:9101", p9 = "[fd2f:9c0a:71e4:0:0:0:0:9]:9101";
    const QString cmd = "ai_command = " + defaultTalkAiCommand() + "\n";
    struct Case {
        const char* name;
        std::optional<QString> file;
        QStringList wanted;
        bool unchanged;
        QStringList peers;
    } cases[] = {
        {"no file", std::nullopt, {}, false, {}},
        {"same", "listen = \"" + listen + "\"\nsync_peers = \"" + p7 + "\"\n", {p7}, true, {p7}},
        {"bare listen",
         "listen = fd2f:9c0a:71e4:0:0:0:0:5:9101\nsync_peers = " + p7,
         {},
         true,
         {p7}},
        {"compressed listen", "listen = [fd2f:9c0a:71e4::5]:9101\n", {}, false, {}},
        {"duplicate peer",
         "listen = " + listen + "\nsync_peers = " + p7 + "," + p7,
         {},
         false,
         {p7}},
        {"other form",
         "listen = " + listen + "\nsync_peers = fd2f:9c0a:71e4:0:0:0:0:7:9101",
         {},
         false,
         {p7}},
        {"added bot", "listen = " + listen + "\nsync_peers = " + p7, {p9, p7}, false, {p7, p9}},
        {"removed bot keeps its peer",
         "listen = " + listen + "\nsync_peers = " + p7,
         {},
         true,
         {p7}},
        {"comments", "# listen = x\nlisten = " + listen + "\nnothing here\n", {}, true, {}},
    };
    for (const auto& c : cases) {
        std::optional<TalkConfigFile> file;
        if (c.file) file = readTalkConfig(*c.file + "\n" + cmd);
        const TalkPlan plan = planTalkRegistration(file, listen, c.wanted);
        EXPECT_EQ(plan.unchanged, c.unchanged) << c.name;
        EXPECT_EQ(plan.peers, c.peers) << c.name;
        EXPECT_EQ(plan.aiCommand, defaultTalkAiCommand()) << c.name;
        EXPECT_EQ(plan.project, "xiltalk-rooms") << c.name;
        EXPECT_EQ(plan.role, "central") << c.name;
    }
    // The command keeps its inner quotes when read back and registered again.
    const auto f = readTalkConfig("role = \"edge\"\nai_command = \"run \\\"x\\\" \"y z\"\"");
    EXPECT_EQ(f.role, "edge");
    EXPECT_EQ(f.aiCommand, "run \\\"x\\\" \"y z\"");
    EXPECT_TRUE(defaultTalkAiCommand().endsWith(QStringLiteral("출력해줘\"")));
}

TEST(Guides, Parser) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<QStringList> segments;  // without the hint; none: no guide
        std::optional<QString> action, label;
    } cases[] = {
        {"no heading", "text\n# T\nbody", std::nullopt, {}, {}},
        {"only hashes", "###  \nbody", std::nullopt, {}, {}},
        {"no body", "# T\n\n---\n", std::nullopt, {}, {}},
        {"split", "\xEF\xBB\xBF# T\r\na\r\n---\n\n---\nb\n", QStringList{"a", "b"}, {}, {}},
        {"scopes",
         "# T\nall\n@모바일\nphone\n@버튼: backup | "
         "Hidden\n@맥\nmac\n@윈도우\nwin\n@데스크톱\ndesk",
         QStringList{"all", "mac", "desk"},
         {},
         {}},
        {"buttons", "# T\nx\n@버튼: chat-new | First\n@버튼:settings|  Last one  ",
         QStringList{"x"}, QString("settings"), QString("Last one")},
        {"bad button is text", "# T\n@버튼: Chat | x", QStringList{"@버튼: Chat | x"}, {}, {}},
        {"widget and comments",
         "# T <!-- c -->\na <!-- gone --> b\n@위젯: clock\n<!-- open\nstays -->",
         QStringList{"a  b\n<!-- open\nstays -->"},
         {},
         {}},
        {"links and image",
         "# T\n![pic](p.png)\n---\nsee [site](https://x.io/a) and [doc](file.md) [b](http://y z)",
         QStringList{"see site https://x.io/a and [doc](file.md) [b](http://y z)"},
         {},
         {}},
        {"breaks", "# T\na\n\n\n\nb", QStringList{"a\n\nb"}, {}, {}},
    };
    for (const auto& c : cases) {
        const auto doc = parseGuide("g", QString::fromUtf8(c.text), AppLang::en);
        ASSERT_EQ(doc.has_value(), c.segments.has_value()) << c.name;
        if (!doc) continue;
        EXPECT_EQ(doc->title, "T") << c.name;
        QStringList want = *c.segments;
        want << guideAskHint(AppLang::en);
        EXPECT_EQ(doc->segments, want) << c.name;
        EXPECT_EQ(doc->action, c.action) << c.name;
        EXPECT_EQ(doc->actionLabel, c.label) << c.name;
    }
}

const QList<AppLang> kLangs = {AppLang::ko, AppLang::en, AppLang::zhHans, AppLang::zhHant,
                               AppLang::ja};

QString readAsset(AppLang lang, const QString& name) {
    const QString sub = guideLangDir(lang);
    QFile f(QStringLiteral(":/assets/guides/") + (sub.isEmpty() ? QString() : sub + u'/') + name +
            QStringLiteral(".md"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The document's skeleton: its scope lines, buttons (the action only), widgets,
// separators and images, in order. A translation keeps the skeleton of the Korean text.
QStringList skeleton(const QString& text) {
    static const QRegularExpression image(QStringLiteral("^!\\[[^\\]]*\\]\\([^)]*\\)$"));
    QStringList out;
    for (const QString& raw : text.split(u'\n')) {
        const QString t = raw.trimmed();
        if (t.startsWith(QStringLiteral("@버튼:")))
            out << QStringLiteral("button ") + t.mid(4).section(u'|', 0, 0).trimmed();
        else if (t.startsWith(QStringLiteral("@위젯:")))
            out << QStringLiteral("widget");
        else if (t.startsWith(u'@') || t == u"---")
            out << t;
        else if (image.match(t).hasMatch())
            out << QStringLiteral("image");
    }
    return out;
}

// Hangul left in a translation outside the markers is text nobody translated.
bool hasHangul(const QString& text) {
    for (const QString& raw : text.split(u'\n')) {
        QString t = raw.trimmed();
        if (t.startsWith(QStringLiteral("@버튼:")) || t.startsWith(QStringLiteral("@위젯:")))
            t = t.mid(4);
        else if (t.startsWith(u'@'))
            continue;
        for (QChar c : t) {
            const char16_t u = c.unicode();
            if ((u >= 0xAC00 && u <= 0xD7A3) || (u >= 0x1100 && u <= 0x11FF) ||
                (u >= 0x3130 && u <= 0x318F))
                return true;
        }
    }
    return false;
}

TEST(Guides, EveryDocumentParsesInEveryLanguageWithTheKoreanSkeleton) {
    const auto korean = loadGuideDocs(AppLang::ko);
    ASSERT_EQ(korean.size(), 9);
    for (AppLang lang : kLangs) {
        const auto docs = loadGuideDocs(lang);
        ASSERT_EQ(docs.size(), 9) << int(lang);
        for (int i = 0; i < 9; ++i) {
            const QString name = guideNames()[i];
            const std::string where = std::to_string(int(lang)) + " " + name.toStdString();
            const QString text = readAsset(lang, name);
            ASSERT_FALSE(text.isEmpty()) << where;
            // The document of this very language, not a fallback.
            const auto own = parseGuide(name, text, lang);
            ASSERT_TRUE(own) << where;
            EXPECT_EQ(docs[i].title, own->title) << where;
            EXPECT_EQ(docs[i].name, name) << where;
            EXPECT_EQ(skeleton(text), skeleton(readAsset(AppLang::ko, name))) << where;
            EXPECT_EQ(docs[i].segments.size(), korean[i].segments.size()) << where;
            EXPECT_EQ(docs[i].segments.last(), guideAskHint(lang)) << where;
            EXPECT_EQ(docs[i].action, korean[i].action) << where;
            if (docs[i].action) {
                EXPECT_TRUE(guideActions().contains(*docs[i].action)) << where;
                ASSERT_TRUE(docs[i].actionLabel) << where;
                EXPECT_FALSE(docs[i].actionLabel->isEmpty()) << where;
            }
            if (lang != AppLang::ko) {
                EXPECT_FALSE(hasHangul(text)) << where;
                EXPECT_NE(docs[i].title, korean[i].title) << where;
            }
        }
    }
}

// A document missing in the current language comes in the next one: Traditional Chinese
// takes the Simplified one, everything English, then Korean; a translation that does not
// parse counts as missing.
TEST(Guides, AMissingTranslationFallsBack) {
    QTemporaryDir dir;
    auto put = [&](const QString& sub, const QString& name, const QString& text) {
        QDir().mkpath(dir.path() + u'/' + sub);
        QFile f(dir.path() + u'/' + sub + u'/' + name + QStringLiteral(".md"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.toUtf8());
    };
    const QStringList& n = guideNames();
    put("", n[0], "# 하나\n가");
    put("", n[1], "# 둘\n나");
    put("", n[2], "# 셋\n다");
    put("", n[3], "# 넷\n라");
    put("en", n[0], "# One\na");
    put("en", n[1], "# Two\nb");
    put("zh-Hans", n[0], "# 一\n甲");
    put("zh-Hant", n[2], "no heading");
    put("ja", n[0], "# 一つ\nあ");
    struct Case {
        AppLang lang;
        QStringList titles;
    } cases[] = {
        {AppLang::ko, {"하나", "둘", "셋", "넷"}},    {AppLang::en, {"One", "Two", "셋", "넷"}},
        {AppLang::ja, {"一つ", "Two", "셋", "넷"}},   {AppLang::zhHans, {"一", "Two", "셋", "넷"}},
        {AppLang::zhHant, {"一", "Two", "셋", "넷"}},
    };
    for (const Case& c : cases) {
        QStringList titles;
        for (const auto& d : loadGuideDocs(c.lang, dir.path())) {
            titles << d.title;
            EXPECT_EQ(d.segments.last(), guideAskHint(c.lang));
        }
        EXPECT_EQ(titles, c.titles) << int(c.lang);
    }
}

TEST(Guides, RoomSeedText) {
    for (AppLang lang : {AppLang::ko, AppLang::en, AppLang::zhHans, AppLang::zhHant, AppLang::ja}) {
        const QString plain = roomGuideSeedText(lang, false);
        const QString named = roomGuideSeedText(lang, true);
        EXPECT_EQ(plain.count(QStringLiteral("\n\n")), 2);
        EXPECT_EQ(named.left(named.lastIndexOf("\n\n")), plain.left(plain.lastIndexOf("\n\n")));
        EXPECT_NE(named, plain);
    }
    EXPECT_TRUE(roomGuideSeedText(AppLang::en, true)
                    .endsWith("The name is set — the working folder was created with the same "
                              "name. Go ahead and start."));
}

}  // namespace
}  // namespace talk_guides_test
