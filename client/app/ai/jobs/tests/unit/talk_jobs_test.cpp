// The talk channels' mirror on a real chat store, with channel folders as fixtures.
#include <gtest/gtest.h>

#include <QFile>

#include "ai/jobs/talk_job_watch.h"
#include "ai/jobs/tests/unit/jobs_test_support.h"
#include "chat/room_api/threads.h"
#include "i18n/tr.h"

namespace vq::app {
namespace {

using namespace jobstest;
using vq::test::arrange;

TEST(TalkFrontmatter, SplitTable) {
    using Header = QMap<QString, QString>;
    struct Case {
        const char* text;
        bool ok;
        Header header;
        const char* body;
    } cases[] = {
        {"just text\n", true, {}, "just text"},
        {"---\nthread: t1\nto: [alice]\n---\nPlease check\n",
         true,
         {{"thread", "t1"}, {"to", "[alice]"}},
         "Please check"},
        {"---\r\nthread: t1\r\n---\r\nbody\r\n", true, {{"thread", "t1"}}, "body"},
        {"---\nthread: t1\nno closing\n", false, {}, ""},
        {"---\n:x\nk: a: b\n k2 :v\nk: c\n---   tail\n\n body \n",
         true,
         {{"k", "c"}, {"k2", "v"}},
         "body"},
        {"---\nthread: t1\n---", true, {{"thread", "t1"}}, ""},
        {"---\n---\nbody", false, {}, ""},
    };
    for (const Case& c : cases) {
        const auto r = splitFrontmatter(QString::fromUtf8(c.text));
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        if (!r) continue;
        EXPECT_EQ(r->first, c.header) << c.text;
        EXPECT_EQ(r->second, QString::fromUtf8(c.body)) << c.text;
    }
}

class TalkJobs : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = app.tmp.path() + "/rooms/plans";
        QDir().mkpath(folder);
        room = app.newRoom(QStringLiteral("Plans"), folder);
        RoomBot bot;
        bot.vid = 9;
        bot.owner = QStringLiteral("kim.minsu@example.test");
        bot.device = QStringLiteral("studio");
        bot.ai = QStringLiteral("mine");
        arrange(app.thread(room)).bots.append(bot);
    }
    QString job(const QString& id, const QByteArray& order, const char* sub = "jobs") {
        const QString d = folder + "/.talk/" + sub + "/" + id;
        writeFile(d + "/order.md", order);
        return d;
    }
    QByteArray order(const QString& to, const QByteArray& text) {
        return "---\nthread: " + room.toUtf8() + "\nto: " + to.toUtf8() + "\n---\n" + text;
    }
    QStringList talkTexts() {
        QStringList out;
        for (const auto& m : app.thread(room)->messages)
            if (m.role == ChatRole::assistant) out << m.text;
        return out;
    }

    JobsApp app;
    QString folder;
    QString room;
};

TEST_F(TalkJobs, PostsARequestOnceAndItsAnswersInPathOrder) {
    const QString d = job("t-100", order("[studio]", "Please check"));
    writeFile(d + "/results/studio/2.md", "---\nstatus: done\n---\nsecond answer\n");
    writeFile(d + "/results/studio/10.md", "first answer");
    writeFile(d + "/results/studio/notes.txt", "ignored");
    writeFile(d + "/results/laptop/1.md", "from a device with no bot");
    app.talkTick();
    const auto& msgs = app.thread(room)->messages;
    QStringList texts = talkTexts();
    ASSERT_EQ(texts.size(), 4) << texts.join("|").toStdString();
    EXPECT_EQ(texts[0], u8("→ studio 질의 (talk t-100)\n\nPlease check"));
    const ChatMessage& req = msgs[msgs.size() - 4];
    EXPECT_EQ(req.botLabel.value_or(""), QStringLiteral("owner(mac-a)"));
    // responders in listing order (laptop before studio), files by path text
    EXPECT_EQ(texts[1], QStringLiteral("from a device with no bot"));
    EXPECT_EQ(msgs[msgs.size() - 3].botLabel.value_or(""), QStringLiteral("owner(laptop)"));
    EXPECT_EQ(msgs[msgs.size() - 3].botBadge.value_or(""), u8("빌림"));
    EXPECT_EQ(texts[2], QStringLiteral("first answer")) << "10.md before 2.md";
    EXPECT_EQ(texts[3], QStringLiteral("second answer"));
    EXPECT_EQ(msgs.last().botLabel.value_or(""), u8("kim.mi…(studio)"));
    EXPECT_EQ(msgs.last().botBadge.value_or(""), QStringLiteral("studio AI"));
    EXPECT_TRUE(msgs.last().sender.value_or("").isEmpty());

    app.talkTick();
    EXPECT_EQ(talkTexts().size(), 4);
    writeFile(d + "/results/studio/3.md", "third answer");
    app.talkTick();
    EXPECT_EQ(talkTexts().size(), 5);
    EXPECT_EQ(talkTexts().last(), QStringLiteral("third answer"));
    const auto state = readAll(app.dir() + "/talk_room_jobs.json");
    EXPECT_TRUE(state.contains(R"("posted":true)")) << state.toStdString();
    EXPECT_TRUE(
        state.contains(R"("seen":["laptop/1.md","studio/10.md","studio/2.md","studio/3.md"])"))
        << state.toStdString();
}

TEST_F(TalkJobs, RequestTextIsCutAfter700Units) {
    job("t-700", order("a", QByteArray(700, 'x')));
    job("t-701", order("b", QByteArray(701, 'y')));
    app.talkTick();
    const QStringList texts = talkTexts();
    ASSERT_EQ(texts.size(), 2);
    EXPECT_EQ(texts[0], u8("→ a 질의 (talk t-700)\n\n") + QString(700, u'x'));
    EXPECT_EQ(texts[1], u8("→ b 질의 (talk t-701)\n\n") + QString(700, u'y') + u8("…"));
}

TEST_F(TalkJobs, BadRequestsAreIgnoredOrRetried) {
    job("no-fm", "no front matter at all");
    job("foreign", "---\nthread: not-here\n---\nx");
    job("open", "---\nthread: " + room.toUtf8() + "\nto: z\n");
    QDir().mkpath(folder + "/.talk/jobs/no-order");
    app.talkTick();
    EXPECT_TRUE(talkTexts().isEmpty());
    const QString talk = folder + "/.talk";
    EXPECT_TRUE(app.ai->talkJobs().isIgnored(talk, "no-fm"));
    EXPECT_TRUE(app.ai->talkJobs().isIgnored(talk, "foreign"));
    EXPECT_FALSE(app.ai->talkJobs().isIgnored(talk, "open")) << "malformed: tried again";
    EXPECT_FALSE(app.ai->talkJobs().isIgnored(talk, "no-order"));
    job("open", order("z", "now whole"));
    job("no-order", order("w", "late order"));
    app.talkTick();
    EXPECT_EQ(talkTexts(), (QStringList{u8("→ w 질의 (talk no-order)\n\nlate order"),
                                        u8("→ z 질의 (talk open)\n\nnow whole")}));
}

TEST_F(TalkJobs, EmptyMalformedAndDuplicateAnswers) {
    const QString d = job("t1", order("s", "q"));
    writeFile(d + "/results/studio/1.md", "---\nstatus: running\n---\n");
    writeFile(d + "/results/studio/2.md", "---\nstatus: x\n");
    app.talkTick();
    ASSERT_EQ(talkTexts().size(), 1);
    // An answer that repeats an existing message is only marked seen.
    writeFile(d + "/results/studio/3.md", talkTexts().first().toUtf8());
    app.talkTick();
    EXPECT_EQ(talkTexts().size(), 1);
    EXPECT_TRUE(app.ai->talkJobs().watches().value("t1").seen.contains("studio/3.md"));
    writeFile(d + "/results/studio/1.md", "---\nstatus: done\n---\nnow done\n");
    app.talkTick();
    EXPECT_EQ(talkTexts().last(), QStringLiteral("now done"));
}

TEST_F(TalkJobs, ArchiveKeepsTheWatchAndARestartPostsNothing) {
    const QString d = job("t1", order("s", "q"));
    writeFile(d + "/results/studio/1.md", "a1");
    app.talkTick();
    ASSERT_EQ(talkTexts().size(), 2);
    QDir().mkpath(folder + "/.talk/archive");
    ASSERT_TRUE(QDir().rename(d, folder + "/.talk/archive/t1"));
    app.talkTick();
    EXPECT_EQ(talkTexts().size(), 2);
    app.restart();
    app.talkTick();
    EXPECT_EQ(talkTexts().size(), 2);
}

TEST_F(TalkJobs, TheRoomChannelRootIsScannedToo) {
    app.talkRoot = app.tmp.path() + "/room_talk/.talk";
    const QString d = app.tmp.path() + "/room_talk/.talk/jobs/77";
    writeFile(d + "/order.md", order("studio", "run the tests"));
    writeFile(d + "/results/studio/1.md", "---\nstatus: done\nverdict: ok\n---\nall green\n");
    app.talkTick();
    EXPECT_EQ(talkTexts(), (QStringList{u8("→ studio 질의 (talk 77)\n\nrun the tests"),
                                        QStringLiteral("all green")}));
}

// The room channel notes who sent each order it received. Only an own device's is
// mirrored: another account's (its member's own turn in the room, or refused), one from
// a device the list does not know yet and one whose note does not read are not, and are
// looked at again once the list knows more.
TEST_F(TalkJobs, ChannelOrdersFromAnotherAccountAreNotMirrored) {
    app.talkRoot = app.tmp.path() + "/room_talk/.talk";
    app.core.others = {vq::test::listedDevice(7, std::nullopt), vq::test::listedDevice(300, 77)};
    const struct {
        const char* id;
        QByteArray sender;
        bool mirrored;
    } rows[] = {
        {"a-own", R"({"vid":7,"device":"studio"})", true},
        {"b-self", R"({"vid":5,"device":"mac-a"})", true},
        {"c-other", R"({"vid":300,"device":"mac-m"})", false},
        {"d-unknown", R"({"vid":404,"device":"new"})", false},
        {"e-garbled", "vid 7", false},
        {"f-novid", R"({"device":"studio"})", false},
    };
    QStringList want;
    for (const auto& r : rows) {
        const QString d = app.tmp.path() + "/room_talk/.talk/jobs/" + r.id;
        writeFile(d + "/sender.json", r.sender);
        writeFile(d + "/order.md", order(r.id, "order of " + QByteArray(r.id)));
        writeFile(d + "/results/mac-a/1.md", "---\nstatus: ok\n---\nanswer to " + QByteArray(r.id));
        if (r.mirrored)
            want << u8("→ ") + r.id + u8(" 질의 (talk ") + r.id + u8(")\n\norder of ") + r.id
                 << QStringLiteral("answer to ") + r.id;
    }
    app.talkTick();
    EXPECT_EQ(talkTexts(), want);
    app.core.others.append(vq::test::listedDevice(404, std::nullopt));
    app.talkTick();
    want << u8("→ d-unknown 질의 (talk d-unknown)\n\norder of d-unknown")
         << QStringLiteral("answer to d-unknown");
    EXPECT_EQ(talkTexts(), want);
}

// A room folder is written by more than the account (a member's turn in the room, what
// bots push there): its channel speaks only in the rooms whose folder it is. A request
// there naming another room of the store is not posted, and answers put under the id of
// a request the room channel's root posted for another room stay out of that room.
TEST_F(TalkJobs, ARoomFolderSpeaksOnlyInItsOwnRooms) {
    const QString ownerFolder = app.tmp.path() + "/rooms/owner-only";
    QDir().mkpath(ownerFolder);
    const QString owner = app.newRoom(QStringLiteral("Owner only"), ownerFolder);
    const QString twin = app.newRoom(QStringLiteral("Plans again"), folder);  // same folder
    app.talkRoot = app.tmp.path() + "/room_talk/.talk";
    const auto orderIn = [](const QString& thread, const QByteArray& to, const QByteArray& text) {
        return "---\nthread: " + thread.toUtf8() + "\nto: " + to + "\n---\n" + text;
    };
    const QString root = app.tmp.path() + "/room_talk/.talk/jobs/r-1";
    writeFile(root + "/order.md", orderIn(owner, "studio", "run the owner's tests"));
    writeFile(root + "/results/studio/1.md", "owner's results");
    const struct {
        const char* id;
        QString thread;
        bool posted;
    } rows[] = {
        {"x-owner", owner, false},
        {"x-twin", twin, true},
        {"x-plans", room, true},
    };
    for (const auto& r : rows) {
        const QString d = job(r.id, orderIn(r.thread, "b", QByteArray("order ") + r.id));
        writeFile(d + "/results/studio/1.md", QByteArray("answer to ") + r.id);
    }
    writeFile(folder + "/.talk/jobs/r-1/results/studio/2.md", "planted answer");
    app.talkTick();
    app.talkTick();
    const auto texts = [this](const QString& id) {
        QStringList out;
        for (const auto& m : app.thread(id)->messages)
            if (m.role == ChatRole::assistant) out << m.text;
        return out;
    };
    EXPECT_EQ(texts(owner), (QStringList{u8("→ studio 질의 (talk r-1)\n\nrun the owner's tests"),
                                         QStringLiteral("owner's results")}));
    for (const auto& r : rows) {
        if (!r.posted) continue;
        EXPECT_TRUE(
            texts(r.thread).contains(u8("→ b 질의 (talk ") + r.id + u8(")\n\norder ") + r.id))
            << r.id;
        EXPECT_TRUE(texts(r.thread).contains(QStringLiteral("answer to ") + r.id)) << r.id;
    }
    for (const QString& id : {room, twin, owner}) {
        EXPECT_FALSE(texts(id).join('|').contains("x-owner")) << id.toStdString();
        EXPECT_FALSE(texts(id).contains(QStringLiteral("planted answer"))) << id.toStdString();
    }
    EXPECT_FALSE(app.ai->talkJobs().watches().contains("x-owner"));
    EXPECT_TRUE(app.core.logged(QStringLiteral("talkJob x-owner in ") + folder +
                                "/.talk/jobs/x-owner names room " + owner));

    // The other way round: a request planted in the room folder takes an id first, then
    // the room channel's own request for the owner-only room comes under that id. Its
    // answers go into neither room.
    job("r-2", orderIn(room, "b", "planted first"));
    app.talkTick();
    const QString root2 = app.tmp.path() + "/room_talk/.talk/jobs/r-2";
    writeFile(root2 + "/order.md", orderIn(owner, "studio", "the owner's second order"));
    writeFile(root2 + "/results/studio/1.md", "the owner's second results");
    app.talkTick();
    app.talkTick();
    for (const QString& id : {room, owner})
        EXPECT_FALSE(texts(id).contains(QStringLiteral("the owner's second results")))
            << id.toStdString();
    EXPECT_TRUE(app.core.logged(QStringLiteral("talkJob r-2 in ") + root2 +
                                " is not the request watched for room " + room));

    // A request planted in the room folder under an id, naming no room here, is ignored
    // there only: the room channel's own request of that id is still posted.
    job("r-3", orderIn("no-such-room", "b", "planted, names nothing"));
    app.talkTick();
    EXPECT_TRUE(app.ai->talkJobs().isIgnored(folder + "/.talk", "r-3"));
    const QString root3 = app.tmp.path() + "/room_talk/.talk/jobs/r-3";
    writeFile(root3 + "/order.md", orderIn(owner, "studio", "the owner's third order"));
    writeFile(root3 + "/results/studio/1.md", "the owner's third results");
    app.talkTick();
    app.talkTick();
    EXPECT_TRUE(texts(owner).contains(u8("→ studio 질의 (talk r-3)\n\nthe owner's third order")));
    EXPECT_TRUE(texts(owner).contains(QStringLiteral("the owner's third results")));
}

// Answers the room channel took from another account's device (it notes the device
// beside them) land only in a room that account is a member of, as its member's message
// that no later turn reads as an AI's answer; an own device's stay its bot's answers.
TEST_F(TalkJobs, AnswersOfAnotherAccountsDeviceLandAsItsMemberInItsRoomsOnly) {
    app.talkRoot = app.tmp.path() + "/room_talk/.talk";
    // 300: a device of account 77 ("b@example.test"), a member of "Plans" with its bot
    // there; 301: of account 78, in no room.
    app.core.own = coordinator::RemoteDevice{};
    app.core.own->virtualId = 5;
    app.core.own->shares = {vq::test::shareGrantTo(300, 16 | 8, 77, "b@example.test"),
                            vq::test::shareGrantTo(301, 16 | 8, 78, "c@example.test")};
    app.core.others = {vq::test::listedDevice(9, std::nullopt), vq::test::listedDevice(300, 77),
                       vq::test::listedDevice(301, 78)};
    arrange(app.thread(room)).members = {"owner@example.test", "b@example.test"};
    arrange(app.thread(room)).bots.append(RoomBot{300, "b@example.test", "mac-b", "mine"});
    const QString other = app.newRoom(QStringLiteral("Owner only"));
    const struct {
        const char* job;
        QString thread;
        const char* responder;
        QByteArray sender;  // "sender.json" beside the answers, none when empty
        ChatRole role;      // where it landed: in `thread`, or nowhere (system)
        const char* as;
    } rows[] = {
        {"r-member", room, "mac-b@300", R"({"vid":300,"device":"mac-b"})", ChatRole::user,
         "b@example.test"},
        {"r-owner-only", other, "mac-b@300", R"({"vid":300,"device":"mac-b"})", ChatRole::system,
         ""},
        {"r-no-member", room, "mac-c@301", R"({"vid":301,"device":"mac-c"})", ChatRole::system, ""},
        {"r-unknown", room, "new@404", R"({"vid":404,"device":"new"})", ChatRole::system, ""},
        {"r-garbled", room, "mac-b@300", "vid 300", ChatRole::system, ""},
        {"r-own", room, "studio", R"({"vid":9,"device":"studio"})", ChatRole::assistant, ""},
        {"r-unnoted", room, "studio", "", ChatRole::assistant, ""},
        // An own device named as B's bot: its answer is not B's bot's.
        {"r-own-mac-b", room, "mac-b", R"({"vid":9,"device":"mac-b"})", ChatRole::assistant, ""},
    };
    for (const auto& r : rows) {
        const QString d = app.tmp.path() + "/room_talk/.talk/jobs/" + r.job;
        writeFile(d + "/order.md",
                  "---\nthread: " + r.thread.toUtf8() + "\n---\norder " + QByteArray(r.job));
        const QString rdir = d + "/results/" + r.responder;
        if (!r.sender.isEmpty()) writeFile(rdir + "/sender.json", r.sender);
        writeFile(rdir + "/1.md", "---\nstatus: ok\n---\nanswer " + QByteArray(r.job));
    }
    app.talkTick();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.job);
        const QString text = QStringLiteral("answer ") + r.job;
        std::optional<ChatMessage> found;
        for (const QString& id : {room, other})
            for (const ChatMessage& m : app.thread(id)->messages)
                if (m.text == text) {
                    EXPECT_EQ(id, r.thread);
                    found = m;
                }
        if (r.role == ChatRole::system) {
            EXPECT_FALSE(found);
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(int(found->role), int(r.role));
        EXPECT_EQ(found->sender.value_or(""), QString::fromUtf8(r.as));
        if (r.role == ChatRole::user) {
            EXPECT_FALSE(found->botLabel);
        }
        if (QByteArray(r.job) == "r-own-mac-b") {
            EXPECT_EQ(found->botLabel.value_or(""), QStringLiteral("owner(mac-b)"));
            EXPECT_EQ(found->botBadge.value_or(""), u8("빌림"));
        }
    }
    // An answer longer than a message of the member may be keeps its beginning in the
    // room, and says where it stands whole, in this host's language.
    QByteArray lines;
    for (int i = 0; i < 4000; ++i) lines += "line " + QByteArray::number(i) + " of the answer\n";
    const vq::AppLang langBefore = vq::currentLang();
    const struct {
        vq::AppLang lang;
        const char* job;
        const char* open;
        const char* close;
    } longs[] = {
        {vq::AppLang::ko, "r-long-ko", "…\n\n(전체 답: ", ")"},
        {vq::AppLang::en, "r-long-en", "…\n\n(The whole answer: ", ")"},
        {vq::AppLang::ja, "r-long-ja", "…\n\n（回答の全文: ", "）"},
        {vq::AppLang::zhHant, "r-long-zh-hant", "…\n\n（完整回答：", "）"},
    };
    for (const auto& l : longs) {
        SCOPED_TRACE(l.job);
        vq::setCurrentLang(l.lang);
        const QString d = app.tmp.path() + "/room_talk/.talk/jobs/" + l.job;
        writeFile(d + "/order.md",
                  "---\nthread: " + room.toUtf8() + "\n---\norder " + QByteArray(l.job));
        writeFile(d + "/results/mac-b@300/sender.json", R"({"vid":300,"device":"mac-b"})");
        writeFile(d + "/results/mac-b@300/1.md", "---\nstatus: ok\n---\n" + lines);
        app.talkTick();
        const ChatMessage& long1 = app.thread(room)->messages.last();
        EXPECT_EQ(long1.sender, "b@example.test");
        EXPECT_TRUE(long1.text.startsWith("line 0 of the answer\nline 1 of the answer\n"));
        EXPECT_TRUE(long1.text.endsWith(u8(l.open) + d + "/results/mac-b@300/1.md" + u8(l.close)))
            << long1.text.right(200).toStdString();
        room_api::PostMessage kept;
        kept.text = long1.text;
        EXPECT_LE(kept.keptBytes(), room_api::kOtherAccountMessageMax);
        EXPECT_GT(long1.text.size(), 4000);
    }
    vq::setCurrentLang(langBefore);

    // Seen once: a later tick posts nothing again, also after the member joins the room.
    const qsizetype before = app.thread(other)->messages.size();
    arrange(app.thread(other)).members = {"owner@example.test", "b@example.test"};
    app.talkTick();
    EXPECT_EQ(app.thread(other)->messages.size(), before);
}

TEST_F(TalkJobs, LinksInTheChannelAreNotFollowed) {
    const QString secret = app.tmp.path() + "/secret.txt";
    writeFile(secret, "top secret");
    const QString d = job("t1", order("s", "q"));
    QDir().mkpath(d + "/results/studio");
    ASSERT_TRUE(QFile::link(secret, d + "/results/studio/1.md"));
    QDir().mkpath(folder + "/.talk/jobs/t2");
    ASSERT_TRUE(QFile::link(secret, folder + "/.talk/jobs/t2/order.md"));
    ASSERT_TRUE(QFile::link(app.tmp.path(), folder + "/.talk/jobs/t3"));
    app.talkTick();
    EXPECT_EQ(talkTexts(), QStringList{u8("→ s 질의 (talk t1)\n\nq")});
}

TEST_F(TalkJobs, AGuestBoundRoomIsNeverScanned) {
    const QString d = job("t1", order("s", "q"));
    app.close();
    writeFile(app.tmp.path() + "/chat/42/guest_rooms.json",
              "[{\"roomId\":\"" + room.toUtf8() + "\",\"hostVid\":99,\"hostName\":\"far\"}]");
    app.open();
    ASSERT_TRUE(app.svc->guests().binding(room));
    app.talkTick();
    EXPECT_TRUE(talkTexts().isEmpty());
    EXPECT_FALSE(QFile::exists(app.dir() + "/talk_room_jobs.json"));
}

}  // namespace
}  // namespace vq::app
