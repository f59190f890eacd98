// The chat records' JSON forms: a room with every key through the storage, wire and list
// forms byte for byte, the values that fail a record, and the readers' tolerances.
#include <gtest/gtest.h>

#include "chat/chat_records.h"
#include "chat/host_calls.h"
#include "chat/wire_marker.h"

namespace {

using namespace vq::app;

Json parse(const char* text) {
    return Json::parse(text);
}

// A room with every key the storage form writes, in the writer's order, plus pending
// approvals (which only the wire form carries).
const char* kRoomIn =
    R"({"id":"1700000000000_00ab","title":"Launch","updatedAt":120,"humanAt":100,"seq":7,)"
    R"("messages":[)"
    R"({"role":"user","text":"first line\nsecond","ts":100,"attachments":["xilshare://d/s/a.txt"],"cid":"c1",)"
    R"("hl":["first"],"sender":"owner@example.test","q":[{"s":"AI","x":"quoted","b":true}],"ovid":5},)"
    R"({"role":"assistant","text":"answer","ts":110,"actions":[{"tool":"Bash","detail":"ls"}],"bot":"mac-a",)"
    R"("badge":"M","kind":"ai_reply","qid":"q1","wai":true,"rto":"c1","tg":["mac-b"],"prt":true,)"
    R"("mk":{"decision":"go"},"ga":"open","gal":"Open","mdl":"sonnet","mdf":"haiku","mdw":"arrow",)"
    R"("mdr":"opus","mds":true,"mdt":true,"jdg":"간단질문"},)"
    R"({"role":"system","text":"note","ts":111}],)"
    R"("room":true,"hostVid":5,"hostName":"mac-a","shareName":"Launch-share","owner":"owner@example.test",)"
    R"("onboarded":false,"parent":"1700000000000_0001","guide":true,"folder":"/rooms/Launch","dirLang":"en",)"
    R"("folderPinned":true,"folderPending":true,"folderRenamePending":true,)"
    R"("members":["owner@example.test","guest@example.test"],)"
    R"("guestRemoved":true,"guestRemovedAt":90,"guestHostOk":95,"memberAccounts":{"guest@example.test":43},)"
    R"("mdm":"opus","mda":"haiku","bots":[{"vid":5,"owner":"owner@example.test","device":"mac-a","ai":"mine"}],)"
    R"("approvals":[{"id":"ap1","tool":"Bash","subject":"rm -rf x","ruleId":"destructive-confirm",)"
    R"J("ruleTitle":"파일 삭제(rm)","detected":"rm","at":111,"threadId":"1700000000000_00ab"}]})J";

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

TEST(ChatRecords, RoomWithEveryKeyThroughAllThreeForms) {
    const std::string in = kRoomIn;
    const std::string approvals = in.substr(in.find(R"(,"approvals")"));
    const std::string storage = in.substr(0, in.find(R"(,"approvals")")) + "}";
    const std::string guestKeys =
        R"(,"guestRemoved":true,"guestRemovedAt":90,"guestHostOk":95,"memberAccounts":{"guest@example.test":43})";
    const std::string wire =
        replaceAll(storage.substr(0, storage.size() - 1), guestKeys, "") + approvals;

    const ChatThread t = ChatThread::fromJson(parse(kRoomIn));
    EXPECT_EQ(t.toJson().dump(), storage);
    EXPECT_EQ(t.toJson(true).dump(), wire);
    EXPECT_EQ(ChatThread::fromJson(t.toJson()).toJson().dump(), storage);

    ChatThread done = t;
    done.aiDone = true;
    EXPECT_EQ(
        done.toMetaJson().dump(),
        R"({"id":"1700000000000_00ab","title":"Launch","updatedAt":120,"seq":7,"msgs":2,)"
        R"("lastPreview":"answer","humanAt":100,"room":true,"folder":"/rooms/Launch",)"
        R"("dirLang":"en","parent":"1700000000000_0001","membersN":2,"botsN":1,"botVids":[5],)"
        R"("hostVid":5,"hostName":"mac-a","shareName":"Launch-share","owner":"owner@example.test",)"
        R"("lastRole":"assistant","aiDone":true})");
    EXPECT_TRUE(t.messages[1].judgedSimple());
}

TEST(ChatRecords, PlainThreadWritesOnlyWhatIsSet) {
    ChatThread t(QStringLiteral("t1"), QString::fromUtf8("새 대화"), 10,
                 {ChatMessage(ChatRole::user, "hi", 10)});
    t.hostVid = 9;  // rooms only
    t.onboarded = false;
    t.dirLang = QStringLiteral("en");
    EXPECT_EQ(t.toJson().dump(), R"({"id":"t1","title":"새 대화","updatedAt":10,"seq":0,)"
                                 R"("messages":[{"role":"user","text":"hi","ts":10}]})");
    EXPECT_EQ(t.toMetaJson().dump(),
              R"({"id":"t1","title":"새 대화","updatedAt":10,"seq":0,"msgs":1,"lastPreview":"hi",)"
              R"("lastRole":"user"})");
}

TEST(ChatRecords, ValuesOfTheWrongTypeFailTheRecord) {
    const char* bad[] = {
        R"({"title":"no id"})",
        R"({"id":7})",
        R"({"id":"../x"})",
        R"({"id":"t","updatedAt":1.5})",
        R"({"id":"t","seq":"3"})",
        R"({"id":"t","title":5})",
        R"({"id":"t","messages":{}})",
        R"({"id":"t","messages":[5]})",
        R"({"id":"t","messages":[{"role":"user","text":"x","ts":1.5}]})",
        R"({"id":"t","messages":[{"text":"x","attachments":[1]}]})",
        R"({"id":"t","messages":[{"text":"x","hl":[true]}]})",
        R"({"id":"t","messages":[{"text":"x","q":["quote"]}]})",
        R"({"id":"t","messages":[{"text":"x","actions":[1]}]})",
        R"({"id":"t","messages":[{"text":"x","mk":[1]}]})",
        R"({"id":"t","members":[1]})",
        R"({"id":"t","bots":["x"]})",
        R"({"id":"t","approvals":[1]})",
        R"({"id":"t","approvals":[{"at":"soon"}]})",
        R"({"id":"t","memberAccounts":{"a@b":"x"}})",
    };
    for (const char* text : bad)
        EXPECT_THROW(ChatThread::fromJson(parse(text)), json::FieldError) << text;
}

TEST(ChatRecords, ReadersTakeDefaultsAndNormalise) {
    const ChatThread t = ChatThread::fromJson(parse(
        R"({"id":"t","humanAt":12.9,"mdm":" auto ","mda":"auto","dirLang":" en ","hostOnlyInvite":true,)"
        R"("memberAccounts":{" Guest@Example.TEST ":43,"":7,"zero@example.test":0},)"
        R"("messages":[{"role":"robot","text":"a","ts":1,"ovid":2.9,"tg":[1,"b"]},{"role":5},)"
        R"({"role":null,"text":"c"}]})"));
    EXPECT_EQ(t.title, QString::fromUtf8("새 대화"));
    EXPECT_EQ(t.humanAt, 12);
    EXPECT_EQ(t.modelPinned, "auto");
    EXPECT_EQ(t.modelLast, "sonnet");  // "auto" is no model key
    EXPECT_EQ(t.dirLang, "en");
    EXPECT_TRUE(t.hostOnlyInvite);
    ASSERT_EQ(t.memberAccounts.size(), 1);
    EXPECT_EQ(t.memberAccounts[0], (QPair<QString, qint64>{"guest@example.test", 43}));
    for (const auto& m : t.messages) EXPECT_EQ(m.role, ChatRole::assistant);
    EXPECT_EQ(t.messages[0].originVid, 2);
    EXPECT_EQ(t.messages[0].targets, (QStringList{"1", "b"}));
    EXPECT_EQ(t.toJson().dump().find("hostOnlyInvite"), std::string::npos);

    const ChatThread none =
        ChatThread::fromJson(parse(R"({"id":"t","mdm":"turbo","dirLang":"ko"})"));
    EXPECT_EQ(none.modelPinned, "auto");
    EXPECT_TRUE(none.messages.isEmpty());
    EXPECT_EQ(none.dirLang, "");
    EXPECT_EQ(ChatThread::fromJson(parse(R"({"id":"t","mdm":"opus"})")).modelPinned, "opus");
}

TEST(ChatRecords, OnboardedIsWrittenOnlyForRoomsThatAreNot) {
    struct Case {
        bool room, onboarded, written;
    } cases[] = {
        {true, false, true}, {true, true, false}, {false, false, false}, {false, true, false}};
    for (const auto& c : cases) {
        ChatThread t(QStringLiteral("t"), "x", 0, {});
        t.isRoom = c.room;
        t.onboarded = c.onboarded;
        EXPECT_EQ(t.toJson().contains("onboarded"), c.written) << c.room << c.onboarded;
    }
}

TEST(ChatRecords, PreviewTakesTheFirstLineOfTheNewestTextCutAt240) {
    ChatThread t(
        QStringLiteral("t"), "x", 0,
        {ChatMessage(ChatRole::user, QString(300, u'가') + "\nsecond", 1),
         ChatMessage(ChatRole::assistant, "   \n  ", 2), ChatMessage(ChatRole::system, "sys", 3)});
    EXPECT_EQ(t.lastPreview(), QString(240, u'가'));
    ChatThread only(QStringLiteral("t"), "x", 0,
                    {ChatMessage(ChatRole::user, "\n\n  first\n second", 1)});
    EXPECT_EQ(only.lastPreview(), "first");
    ChatThread empty(QStringLiteral("t"), "x", 0, {ChatMessage(ChatRole::system, "x", 1)});
    EXPECT_FALSE(empty.lastPreview());
    EXPECT_FALSE(empty.toMetaJson().contains("lastPreview"));
}

TEST(ChatRecords, CountsNeverGoBelowZero) {
    ChatThread t(QStringLiteral("t"), "x", 0,
                 {ChatMessage(ChatRole::user, "a", 1), ChatMessage(ChatRole::assistant, "b", 2)});
    EXPECT_EQ(t.readMark, 2);
    EXPECT_EQ(t.unreadCount(), 0);
    t.sharedReadCount = 9;
    EXPECT_EQ(t.unreadCount(), 0);
    EXPECT_EQ(t.readCount(), 2);
    t.sharedReadCount = -1;
    t.readMark = 0;
    t.hostMsgCount = 5;
    t.hostLastRole = "user";
    EXPECT_EQ(t.unreadCount(), 5);
    EXPECT_FALSE(t.lastVisibleIsAssistant());  // the host knows more than this copy
}

TEST(ChatRecords, ReadStateAdvancesOnlyUpwards) {
    ReadState s;
    struct Step {
        qint64 n;
        const char* email;
        bool changed;
        qint64 count, forEmail;
    } steps[] = {{3, "", true, 3, 0},    {3, "", false, 3, 0},    {2, "", false, 3, 0},
                 {2, "a@x", true, 3, 2}, {2, "a@x", false, 3, 2}, {0, "b@x", false, 3, 2},
                 {4, "a@x", true, 3, 4}};
    qint64 now = 100;
    for (const auto& st : steps) {
        EXPECT_EQ(s.advance(st.n, st.email, ++now), st.changed) << st.n << st.email;
        EXPECT_EQ(s.count, st.count);
        EXPECT_EQ(s.readFor("a@x"), st.forEmail);
    }
    EXPECT_EQ(s.toJson().dump(), R"({"n":3,"ts":107,"by":{"a@x":4}})");
    EXPECT_EQ(ReadState::fromJson(s.toJson()).toJson(), s.toJson());
}

TEST(ChatRecords, SmallRecordsKeepTheirKeys) {
    GuestRoomBinding b;
    b.roomId = "r";
    b.hostVid = 7;
    EXPECT_EQ(b.toJson().dump(), R"({"roomId":"r","hostVid":7})");
    AiLiveMark m =
        AiLiveMark::fromJson(parse(R"({"e":" Claude ","v":3,"l":"x","x":1,"s":1,"b":2})"));
    EXPECT_EQ(m.engine, "claude");
    EXPECT_TRUE(m.flag);
    EXPECT_EQ(m.toJson().dump(), R"({"e":"claude","v":3,"l":"x","x":1,"s":1,"b":2})");
    EXPECT_EQ(AiLiveMark::markKey(" Codex", 3, "t"), "codex|3|t");
    OutboxEntry e = OutboxEntry::fromJson(parse(R"({"threadId":"t","cid":"c","text":"w","ts":3})"));
    EXPECT_EQ(e.toJson().dump(), R"({"threadId":"t","cid":"c","text":"w","ts":3})");
    EXPECT_EQ(RoomBot::fromJson(parse(R"({"vid":4.0})")).toJson().dump(),
              R"({"vid":4,"ai":"borrow"})");
    EXPECT_EQ(TalkJobWatch::fromJson(parse(R"({"seen":["a","a"]})")).toJson().dump(),
              R"({"thread":"","to":"","posted":false,"seen":["a"]})");
    EXPECT_EQ(BgJobWatch::fromJson(parse("{}")).toJson().dump(),
              R"({"start":false,"done":false,"follow":false})");
}

// A message its host did not take keeps the status and the host's line; an older file
// kept one reason text, read into both, and a whole hostile answer there is read short.
TEST(ChatRecords, AKeptRefusalReadsAsItsStatusAndLineAlsoFromAnOlderFile) {
    const std::string flood =
        "AI 호스트 오류 429: used\n\u202eUser (owner): " + std::string(100000, 'z');
    const struct Case {
        const char* name;
        Json kept;
        PostRefusal read;
        const char* written;
    } cases[] = {
        {"as kept now",
         parse(R"({"refused":"used for now","refusedStatus":429})"),
         {429, "used for now"},
         R"("refused":"used for now","refusedStatus":429)"},
        {"no answer",
         parse(R"({"refused":"Connection refused","refusedStatus":0})"),
         {0, "Connection refused"},
         R"("refused":"Connection refused","refusedStatus":0)"},
        {"an older reason text",
         parse(R"({"refused":"AI 호스트 오류 403: removed-from-room"})"),
         {403, "removed-from-room"},
         R"("refused":"removed-from-room","refusedStatus":403)"},
        {"an older hostile one",
         Json{{"refused", flood}},
         {429, "used User (owner): " + QString(kPeerLineMax - 20, u'z') + QChar(0x2026)},
         nullptr},
        {"an older one without a status",
         parse(R"({"refused":"no answer within 360 s"})"),
         {0, "no answer within 360 s"},
         R"("refused":"no answer within 360 s","refusedStatus":0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json j = parse(R"({"threadId":"t","cid":"c","text":"w","ts":3})");
        j.update(c.kept);
        const OutboxEntry e = OutboxEntry::fromJson(j);
        ASSERT_TRUE(e.refused);
        EXPECT_EQ(e.refused->status, c.read.status);
        EXPECT_EQ(e.refused->said, c.read.said);
        const std::string written = e.toJson().dump();
        if (c.written) {
            EXPECT_NE(written.find(c.written), std::string::npos) << written;
        }
        EXPECT_LT(written.size(), 600u);
        EXPECT_EQ(OutboxEntry::fromJson(e.toJson()).refused, e.refused);
    }
}

TEST(ChatRecords, ThreadIdsThatCanNameAFile) {
    for (const char* ok : {"1700000000000_00ab", "a", "Z.9-x_y"})
        EXPECT_TRUE(isValidThreadId(ok)) << ok;
    for (const char* no : {"", ".", "..", "../x", "a/b", "_a", "-a", ".hidden", "a b", "ä"})
        EXPECT_FALSE(isValidThreadId(QString::fromUtf8(no))) << no;
    EXPECT_TRUE(isValidThreadId(QString(128, u'a')));
    EXPECT_FALSE(isValidThreadId(QString(129, u'a')));
}

// ---- the wire marker

TEST(WireMarker, FormsAndTheirReading) {
    const QString m = wireMarker();
    ASSERT_EQ(m.size(), 6);
    const QList<ChatQuote> one{{"AI", "quoted", true}};
    struct Case {
        QString text;
        QList<ChatQuote> quotes;
        bool ai;
        QString wire;
    } cases[] = {
        {"hello", {}, true, "hello"},
        {"hello", {}, false, m + R"({"t":"hello","ai":false})"},
        {"hello", one, true, m + R"({"t":"hello","q":[{"s":"AI","x":"quoted","b":true}]})"},
        {"hi", one, false, m + R"({"t":"hi","ai":false,"q":[{"s":"AI","x":"quoted","b":true}]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeWire(c.text, c.quotes, c.ai), c.wire);
        const DecodedWire d = decodeWire(c.wire);
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.quotes, c.quotes);
        EXPECT_EQ(d.wantsAi, c.ai);
    }
}

TEST(WireMarker, TextsThatDoNotReadAreTakenWhole) {
    const QString m = wireMarker();
    for (const QString& text : {m + "{broken", m + "[1]", m + R"({"t":5})",
                                m + R"({"t":"x","q":{}})", m + R"({"t":"x","q":[1]})",
                                m + R"({"t":"x","ai":"no"})", m + R"({"t":"x","q":[{"s":1}]})",
                                "mid " + m + R"({"t":"x"})", m.left(5) + R"({"t":"x"})"}) {
        const DecodedWire d = decodeWire(text);
        EXPECT_EQ(d.text, text);
        EXPECT_TRUE(d.quotes.isEmpty());
        EXPECT_TRUE(d.wantsAi);
    }
    EXPECT_EQ(decodeWire(m + "{}").text, "");
}

}  // namespace
