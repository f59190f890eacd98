// The room channel's settings file as the app reads it (peers, listen forms, staleness,
// the registration plan) and the guide document parser, as tables of cases.
#include <gtest/gtest.h>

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
    EXPECT_EQ(_canonListen("fd2f:9c0a:71e4:0:0:0:0:5:9101"), full);
    EXPECT_EQ(_canonListen(" " + full + " ,, 10.0.0.1:1 "), full + ",10.0.0.1:1");
    EXPECT_NE(_canonListen("[fd2f:9c0a:71e4::5]:9101"), full);
    EXPECT_EQ(_canonListen("name:9101"), "name:9101");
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

TEST(Guides, ShippedDocumentsAllParse) {
    const auto docs = loadGuideDocs(AppLang::ko);
    ASSERT_EQ(docs.size(), 9);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(docs[i].name, guideNames()[i]);
        EXPECT_GE(docs[i].segments.size(), 2);
        if (docs[i].action) {
            EXPECT_TRUE(guideActions().contains(*docs[i].action)) << docs[i].action->toStdString();
        }
        EXPECT_EQ(docs[i].segments.last(), guideAskHint(AppLang::ko));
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
