// The prompts a turn builds, against golden files (VQ_UPDATE_GOLDEN=1 rewrites them).
// Paths of the temporary folders and thread ids are replaced by <STORE>, <HOME>,
// <ROOM> and <ID> before comparing.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "ai/turn/tests/unit/turn_test_support.h"
#include "testutil.h"

namespace {

using namespace vq::app;
using vq::test::arrange;
using namespace vq::app::turntest;

const char* kHarness =
    "HARNESS for {{DEVICE_NAME}} on {{PLATFORM}} with {{ENGINE}}\n"
    "ip {{OVERLAY_IP}} ula {{OVERLAY_ULA}}\n"
    "devices:\n{{DEVICES}}\n"
    "shares:\n{{SHARES}}\n"
    "rules:[{{RULES}}]\n"
    "<!--VQ:VOLATILE-->\n  volatile: online status  \n<!--/VQ:VOLATILE-->\n"
    "stable tail\n";

QString goldenDir() {
    // __FILE__ is written relative to the checkout (so that clones share compiled output).
    const std::string self = vq::test::source_path(__FILE__).string();
    return QFileInfo(QString::fromStdString(self)).absolutePath() + "/golden";
}

class Prompts : public ::testing::Test {
  protected:
    void SetUp() override { make(QString::fromUtf8(kHarness)); }

    void make(const QString& harness) {
        s.reset();
        s = std::make_unique<TurnStore>(QStringLiteral("claude"), true, harness);
        coordinator::RemoteDevice self, laptop, shared;
        self.virtualId = 5;
        self.deviceName = "mac-a";
        self.ipv4 = "100.64.0.5";
        self.lastSeenAgoSecs = 3;
        laptop.virtualId = 7;
        laptop.deviceName = "pc-b";
        laptop.ipv4 = "100.64.0.7";
        laptop.lastSeenAgoSecs = 46;
        shared.virtualId = 70000;
        shared.sharedFromAccount = 9;
        s->core.others = {self, laptop, shared};
        s->facts.list = {{"Plans-share", room.path() + "/Plans/Plans-share", false},
                         {"Photos", "/srv/photos", false},
                         {"from-bob", "/srv/bob", true}};
        QDir().mkpath(roomFolder());
    }
    QString roomFolder() const { return room.path() + "/Plans"; }

    QString normalise(QString text, const QStringList& ids = {}) const {
        text.replace(s->tmp.path(), "<STORE>");
        text.replace(room.path(), "<ROOM>");
        QString back = room.path();
        text.replace(back.replace(u'/', u'\\'), "<ROOM>");
        text.replace(QString::fromStdString(s->home.home().string()), "<HOME>");
        for (const QString& id : ids) text.replace(id, "<ID>");
        return text;
    }
    void golden(const char* name, const QString& text) {
        const QString path = goldenDir() + "/" + name + ".txt";
        if (qEnvironmentVariableIsSet("VQ_UPDATE_GOLDEN")) {
            QDir().mkpath(goldenDir());
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(text.toUtf8());
            return;
        }
        EXPECT_EQ(QString::fromUtf8(readAll(path)).toStdString(), text.toStdString()) << name;
    }
    BuiltPrompt build(const QString& id, PromptOptions o = {}) {
        return *qtRun(s->ai->buildPrompt(s->thread(id), o));
    }
    ChatMessage user(const QString& text, const char* sender = nullptr) {
        ChatMessage m(ChatRole::user, text, 1);
        if (sender) m.sender = QString::fromUtf8(sender);
        return m;
    }
    ChatMessage assistant(const QString& text) { return ChatMessage(ChatRole::assistant, text, 1); }

    // A named room with two members and two bots, a room document and a sub-room.
    QString richRoom() {
        const QString id = s->newRoom("Plans", roomFolder());
        auto t = s->thread(id);
        arrange(t).members = {"owner@example.test", "bob.builder@example.test"};
        arrange(t).bots = {RoomBot{5, "owner@example.test", "mac-a", "mine"},
                           RoomBot{8, "bob.builder@example.test", "", "borrow"}};
        QFile doc(roomFolder() + "/main.md");
        EXPECT_TRUE(doc.open(QIODevice::WriteOnly));
        doc.write(canonTemplate("2025-03-01", "Plans")
                      .replace(u8("<!-- #id · 날짜 · 문장 · 근거: 발언자 ts · supersedes:#id -->"),
                               u8("<!-- #id · 날짜 · 문장 · 근거: 발언자 ts · supersedes:#id -->\n"
                                  "- #1 · 2025-03-01 · 금요일 배포 · 근거: owner 1"))
                      .toUtf8());
        doc.close();
        const QString sub = s->newRoom("Sub work");
        arrange(s->thread(sub)).parentId = id;
        arrange(t).messages = {
            user(u8("[xiltalk 자동] 작업 끝: 결과 파일\n산출물을 직접 확인하고 알려줘"),
                 "owner@example.test"),
            assistant(u8("✅ 백그라운드 작업 완료: build\n세부\n로그: /tmp/job.log\n끝")),
            ChatMessage(ChatRole::system, "a system note", 1),
            user(u8("배포 준비 상황은?"), "bob.builder@example.test")};
        subRoom = sub;
        return id;
    }

    QTemporaryDir room;
    std::unique_ptr<TurnStore> s;
    QString subRoom;
};

TEST_F(Prompts, AChatAndThePromptTheEngineGot) {
    const QString id = s->newChat();
    auto t = s->thread(id);
    arrange(t).messages = {user("hello"), assistant("hi there"), user("second\nline"),
                           assistant(u8("⏳ 백그라운드 작업 시작: sleep 60\n두 번째 줄"))};
    s->post(id, "what now?");
    const auto calls = s->calls();
    ASSERT_EQ(calls.size(), 1u);
    golden("chat", normalise(promptOf(calls[0])));
}

TEST_F(Prompts, ARoomAndItsResumedForm) {
    const QString id = richRoom();
    PromptOptions o;
    o.aiQueryTool = o.aiOrderTool = o.canonTool = true;
    const BuiltPrompt full = build(id, o);
    golden("room", normalise(full.text, {id}));
    // Resumed with the preamble the session holds: only the volatile part and the news.
    arrange(s->thread(id)).messages.append(assistant("on track"));
    arrange(s->thread(id)).messages.append(user(u8("고마워"), "owner@example.test"));
    o.since = s->thread(id)->messages.size() - 2;
    o.priorPreamble = full.preamble;
    const BuiltPrompt resumed = build(id, o);
    EXPECT_EQ(resumed.preamble, full.preamble);
    golden("room_resumed", normalise(resumed.text, {id}));
}

TEST_F(Prompts, SimpleAndReclassifiedClosings) {
    const QString id = richRoom();
    PromptOptions o;
    o.canonTool = true;
    o.judgment = TurnJudgment{TurnClass::simpleQuestion, 0.9, "rule", "short_question", true};
    const QString simple = build(id, o).text;
    EXPECT_FALSE(simple.contains(u8("[방 문서 — §0d]")));  // no checking steps
    golden("room_simple", normalise(simple, {id}));
    o.judgment.reset();
    o.reclassRerun = true;
    const QString again = build(id, o).text;
    EXPECT_TRUE(again.contains(u8("[방 문서 — §0d]")));
    golden("room_reclass_closing",
           normalise(again.mid(again.lastIndexOf("\n\n", again.size() - 2) + 2), {id}));
}

TEST_F(Prompts, ConversationBounds) {
    const QString id = s->newRoom("Busy", roomFolder());
    auto t = s->thread(id);
    for (int i = 1; i <= 41; ++i) arrange(t).messages.append(user(QStringLiteral("m%1").arg(i)));
    golden("room_41", normalise(build(id).text, {id}));

    // One message over the character bound still goes, alone.
    arrange(t).messages = {user("older one"), user("older two"), user(QString(16001, u'x'))};
    const QString big = build(id).text;
    EXPECT_TRUE(big.contains(QString(16001, u'x')));
    golden("room_long", normalise(big, {id}));
}

TEST_F(Prompts, QuotesOnly) {
    const QString id = s->newChat();
    ChatMessage m = user("");
    m.quotes = {ChatQuote{"ann", "line one\nline two", false}, ChatQuote{"AI", "an answer", true}};
    arrange(s->thread(id)).messages = {m};
    golden("chat_quotes_only", normalise(build(id).text, {id}));
}

TEST_F(Prompts, Onboarding) {
    const QString id = s->newRoom(u8("새 프로젝트"), roomFolder());
    auto t = s->thread(id);
    ASSERT_FALSE(t->onboarded);
    arrange(t).folderPinned = true;
    arrange(t).messages = {user(u8("사이트 리뉴얼 프로젝트야"), "owner@example.test")};
    golden("room_onboarding_host", normalise(build(id).text, {id}));

    // In a member store the AI names the room with a marker line instead.
    PromptRequest r;
    r.harness = "H";
    r.ownEmail = "owner@example.test";
    PromptRoom pr;
    pr.threadId = "room-1";
    pr.onboarded = false;
    pr.guestStore = true;
    pr.people = {"ann"};
    r.room = pr;
    golden("room_onboarding_guest_store", assemblePrompt(*t, r).text);
}

TEST_F(Prompts, MeetingRecordingsInsideAndOutsideTheRoomShare) {
    const QString id = s->newRoom("Plans", roomFolder());
    ChatMessage m = user(u8("회의록 만들어줘"), "owner@example.test");
    m.attachments = {roomFolder() + u8("/Plans-share/문서/녹음/회의녹음_250301_1000.wav"),
                     u8("/home/u/Desktop/회의녹음_250301_1100.m4a")};
    arrange(s->thread(id)).messages = {m, assistant("ok"), m};
    // The speech-to-text tools are looked for on PATH too: none here.
    aitest::ScopedEnv path("PATH", std::string("/nonexistent"));
    golden("room_recordings", normalise(build(id).text, {id}));
}

TEST_F(Prompts, HarnessVariants) {
    // A volatile block that is never closed stays in the stable part.
    make("stable head\n<!--VQ:VOLATILE-->\nnever closed {{DEVICE_NAME}}\n");
    QString id = s->newChat();
    arrange(s->thread(id)).messages = {user("hi")};
    golden("harness_unterminated", normalise(build(id).text, {id}));

    // Without a harness file the built-in one serves.
    make("");
    id = s->newChat();
    arrange(s->thread(id)).messages = {user("hi")};
    golden("harness_fallback", normalise(build(id).text, {id}));
}

}  // namespace
