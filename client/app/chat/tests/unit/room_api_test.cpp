// The two ends of the room host's protocol agree: every request a client writes reads
// back whole through the host's reader, and requests that do not fit are refused with
// the status the host answers; every reply the host writes reads back whole through the
// client's reader, in the bytes the host has always sent, and replies that do not fit
// are refused; the lines of a streamed answer the same way.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <variant>

#include "chat/room_api/room_api.h"

using namespace vq::app::room_api;

namespace {

using AnyRequest =
    std::variant<ListThreads, GetThread, WatchThread, RoomMeta, ReadReport, NewThread,
                 RestoreThread, ImportThread, PostMessage, RenameThread, DeleteThread, BotChange,
                 RoomBind, RemoveMember, CreateInvite, RegisterInvite, ListInvites, RevokeInvite,
                 Join, MemberDir, StopTurn, RegenTurn, SetThreadModel, Compute, Dispatch, Approve,
                 Audit, AiResponse, BotReply, UploadGate, Upload, FetchFile>;

const QString kRoom = QStringLiteral("room-9a");

// Every request, its members away from their defaults (texts with what needs encoding).
std::vector<AnyRequest> everyRequest() {
    BotReply beat;
    beat.id = kRoom;
    beat.beat = true;
    beat.email = QStringLiteral("a@x.test");
    beat.lvid = 7;
    beat.dev = QStringLiteral("노트북");
    beat.job = QStringLiteral("j1");
    beat.jobLabel = QStringLiteral("빌드 & 테스트");
    beat.live = false;
    BotReply turn;
    turn.id = kRoom;
    turn.cid = QStringLiteral("c-1");
    turn.email = QStringLiteral("b@x.test");
    turn.vid = 4294967295LL;
    turn.lvid = 3;
    turn.order = QStringLiteral("q-2");
    turn.text = QStringLiteral("done \"quoted\"");
    turn.actions = {{QStringLiteral("Bash"), QStringLiteral("ls -la")}};
    return {
        ListThreads{QStringLiteral("m+1@x.test")},
        GetThread{kRoom},
        WatchThread{kRoom, 1234567890123},
        RoomMeta{kRoom, QStringLiteral("a b@x.test")},
        ReadReport{kRoom, 42, QStringLiteral("a@x.test"), true},
        NewThread{QStringLiteral(" 내 PC "), QStringLiteral("ko"), kRoom, true,
                  QStringLiteral("제목 & more")},
        RestoreThread{Json{{"id", "t1"}, {"restoredFrom", "t0"}, {"messages", Json::array()}}},
        ImportThread{Json{{"id", "t2"}, {"title", "x"}}},
        PostMessage{kRoom,
                    QStringLiteral("안녕 ?id=&"),
                    QStringLiteral("cid-1"),
                    QStringLiteral("me@x.test"),
                    77,
                    {QStringLiteral("a.png"), QStringLiteral("b")}},
        RenameThread{kRoom, QStringLiteral("새 이름")},
        DeleteThread{kRoom},
        BotChange{kRoom, QStringLiteral("remove"), 12, QStringLiteral("o@x.test"),
                  QStringLiteral("box"), QStringLiteral("theirs"), QStringLiteral("e@x.test")},
        RoomBind{kRoom, QStringLiteral("remove"), 9, QStringLiteral("host"), QStringLiteral("t"),
                 31},
        RemoveMember{kRoom, QStringLiteral("gone@x.test"), QStringLiteral("owner@x.test")},
        CreateInvite{kRoom},
        RegisterInvite{kRoom, Json{{"roomId", "room-9a"}, {"code", "ABCD1234"}}},
        ListInvites{kRoom},
        RevokeInvite{kRoom, QStringLiteral("ABCD1234")},
        Join{QStringLiteral("room-1"), QString(), QStringLiteral("laptop"),
             QStringLiteral("j@x.test"), 55},
        MemberDir{},
        StopTurn{kRoom},
        RegenTurn{kRoom},
        SetThreadModel{kRoom, QStringLiteral("switch"), QStringLiteral("opus"),
                       QStringLiteral("why not")},
        Compute{QStringLiteral("prompt\nlines"), QStringLiteral("k1"), true, true},
        Dispatch{QStringLiteral("p"), QStringLiteral("/home/u/Room"), kRoom,
                 QStringLiteral("ai_order"), QStringLiteral("q"), 5, QList<qint64>{6, 7}},
        Approve{kRoom, QStringLiteral("1700000000000_bbbb"), QStringLiteral("ap-1"), true},
        Audit{300},
        AiResponse{kRoom, QStringLiteral("q1"), QStringLiteral("a@x.test"), 8,
                   QStringLiteral("answer"), true, QStringLiteral("ai_order"), false},
        beat,
        turn,
        UploadGate{QStringLiteral("사진 1.png"), 2048, kRoom},
        Upload{QStringLiteral("a&b=c.txt"), kRoom, QStringLiteral("tok/+=")},
        FetchFile{QStringLiteral("/home/u/Room/파일 1.txt"), kRoom},
    };
}

// The received form of a hand-made request.
ReceivedRequest received(const char* method, const char* path, const char* query = "",
                         const char* body = "") {
    return ReceivedRequest{method, QString::fromLatin1(path), query, body};
}

template <class T>
std::function<void(const ReceivedRequest&)> readerOf() {
    return [](const ReceivedRequest& r) { (void)T::fromRequest(r); };
}

}  // namespace

TEST(RoomApiRoundTrip, EveryRequestReadsBackWhole) {
    const auto requests = everyRequest();
    // Every request of the protocol has a case (the live beat and the finished turn of
    // "/botreply" one each).
    std::set<size_t> covered;
    for (const AnyRequest& r : requests) covered.insert(r.index());
    ASSERT_EQ(covered.size(), std::variant_size_v<AnyRequest>);
    for (size_t i = 0; i < requests.size(); ++i) {
        std::visit(
            [](const auto& sent) {
                using T = std::decay_t<decltype(sent)>;
                const HostRequest written = sent.toRequest();
                EXPECT_EQ(written.method, QByteArray(T::kMethod));
                EXPECT_EQ(written.path, QLatin1String(T::kPath));
                const T read = T::fromRequest(ReceivedRequest::of(written));
                EXPECT_TRUE(read == sent) << written.target().toStdString();
            },
            requests[i]);
    }
}

TEST(RoomApiRoundTrip, DefaultsReadBackFromTheShortestForm) {
    const auto roundTrip = [](const auto& sent) {
        using T = std::decay_t<decltype(sent)>;
        return T::fromRequest(ReceivedRequest::of(sent.toRequest())) == sent;
    };
    EXPECT_TRUE(roundTrip(ListThreads{}));
    ReadReport read;
    read.id = kRoom;
    EXPECT_TRUE(roundTrip(read));
    EXPECT_TRUE(roundTrip(NewThread{}));
    AiResponse response;
    response.id = kRoom;
    EXPECT_TRUE(roundTrip(response));
    BotReply reply;
    reply.id = kRoom;
    EXPECT_TRUE(roundTrip(reply));
    EXPECT_TRUE(roundTrip(UploadGate{}));
    EXPECT_TRUE(roundTrip(Approve{}));
    // What the host reads from a body that says nothing.
    EXPECT_EQ(ListThreads{}.toRequest().target(), QStringLiteral("/threads"));
    EXPECT_EQ(BotChange::fromRequest(received("POST", "/bot", "id=r1", "{}")).aiSourceOr(),
              QStringLiteral("mine"));
    EXPECT_EQ(SetThreadModel::fromRequest(received("POST", "/thread/model", "id=r1")).op,
              QStringLiteral("set"));
    EXPECT_EQ(
        Join::fromRequest(received("POST", "/join", "", R"({"deviceName":"  pc "})")).deviceName,
        QStringLiteral("pc"));
    EXPECT_EQ(Audit::fromRequest(received("GET", "/audit", "n=abc")).count, 200);
    EXPECT_EQ(Audit::fromRequest(received("GET", "/audit", "n=99999")).count, 1000);
    EXPECT_EQ(
        AiResponse::fromRequest(received("POST", "/airesponse", "id=r1", R"({"vid":-4})")).vid, 0);
    // A body that is no object asks for a plain thread.
    EXPECT_TRUE(NewThread::fromRequest(received("POST", "/new", "", "[1]")) == NewThread{});
}

TEST(RoomApiRoundTrip, ABotReplysMalformedActionsAreLeftOutAndSaid) {
    const BotReply b = BotReply::fromRequest(
        received("POST", "/botreply", "id=r1",
                 R"({"email":"b@x.test","actions":[{"tool":"Bash","detail":"ls"},7,{"tool":3}]})"));
    ASSERT_EQ(b.actions.size(), 1);
    EXPECT_EQ(b.actions.first().tool, QStringLiteral("Bash"));
    ASSERT_EQ(b.malformedActions.size(), 2);
    EXPECT_EQ(b.malformedActions.first(), QStringLiteral("action is not an object"));
}

TEST(RoomApiRoundTrip, RequestsThatDoNotFitAreRefused) {
    struct Case {
        const char* what;
        std::function<void(const ReceivedRequest&)> read;
        ReceivedRequest request;
        int status;
    };
    const Case cases[] = {
        {"wrong method", readerOf<GetThread>(), received("POST", "/thread", "id=r1"), 404},
        {"wrong path", readerOf<GetThread>(), received("GET", "/threads", "id=r1"), 404},
        {"id missing", readerOf<WatchThread>(), received("GET", "/watch", "since=3"), 404},
        {"id names no file", readerOf<GetThread>(), received("GET", "/thread", "id=..%2Fx"), 404},
        {"id empty", readerOf<StopTurn>(), received("POST", "/stop", "id="), 404},
        {"optional id unusable", readerOf<FetchFile>(), received("GET", "/file", "path=a&id=a/b"),
         404},
        {"body not JSON", readerOf<PostMessage>(), received("POST", "/message", "id=r1", "{"), 400},
        {"body not an object", readerOf<RenameThread>(), received("POST", "/rename", "id=r1", "[]"),
         400},
        {"body blank", readerOf<Join>(), received("POST", "/join", "", ""), 400},
        {"number out of range", readerOf<Compute>(),
         received("POST", "/compute", "", R"({"prompt":"p","x":1e999})"), 400},
        {"reply body not an object", readerOf<BotReply>(),
         received("POST", "/botreply", "id=r1", "\"live\""), 400},
        {"import not an object", readerOf<ImportThread>(), received("POST", "/import", "", "5"),
         400},
    };
    for (const Case& c : cases) {
        try {
            c.read(c.request);
            ADD_FAILURE() << c.what << ": read";
        } catch (const RequestError& e) {
            EXPECT_EQ(e.status(), c.status) << c.what;
        }
    }
    // A member of the wrong type in a strict body: the lenient field readers' error,
    // answered 400 as well.
    EXPECT_ANY_THROW(BotChange::fromRequest(received("POST", "/bot", "id=r1", R"({"op":5})")));
    EXPECT_ANY_THROW(
        PostMessage::fromRequest(received("POST", "/message", "id=r1", R"({"text":[1]})")));
}

namespace {

using AnyReply = std::variant<NewThreadReply, AuditReply, UploadGateReply, UploadReply, JoinReply>;

template <class T>
std::function<void(const Json&)> replyReaderOf() {
    return [](const Json& j) { (void)T::fromJson(j); };
}

}  // namespace

TEST(RoomApiRoundTrip, EveryReplyReadsBackWhole) {
    struct Case {
        AnyReply reply;
        const char* wire;  // what the host sends
    };
    const Case cases[] = {
        {NewThreadReply{QStringLiteral("1741350000000_0101")}, R"({"id":"1741350000000_0101"})"},
        {AuditReply{{Json{{"k", "enforce"}, {"at", 1700000100}}, Json{{"k", "ask"}}}},
         R"({"events":[{"k":"enforce","at":1700000100},{"k":"ask"}]})"},
        {AuditReply{}, R"({"events":[]})"},
        {UploadGateReply{}, R"({"ok":true})"},
        {UploadGateReply{QStringLiteral("00ff")}, R"({"ok":true,"token":"00ff"})"},
        {UploadReply{QStringLiteral("/home/u/Room/사진 1.png")},
         "{\"path\":\"/home/u/Room/\xec\x82\xac\xec\xa7\x84 1.png\"}"},
        {JoinReply{QStringLiteral("room-9a"), QStringLiteral("Ops & \"builds\"")},
         R"({"roomId":"room-9a","title":"Ops & \"builds\""})"},
        {JoinReply{QStringLiteral("room-9a"), QString()}, R"({"roomId":"room-9a","title":""})"},
    };
    std::set<size_t> covered;
    for (const Case& c : cases) {
        covered.insert(c.reply.index());
        std::visit(
            [&c](const auto& sent) {
                using T = std::decay_t<decltype(sent)>;
                const Json written = sent.toJson();
                EXPECT_EQ(written.dump(), std::string(c.wire));
                EXPECT_TRUE(T::fromJson(Json::parse(c.wire)) == sent) << c.wire;
            },
            c.reply);
    }
    EXPECT_EQ(covered.size(), std::variant_size_v<AnyReply>);
}

TEST(RoomApiRoundTrip, RepliesThatDoNotFitAreRefused) {
    struct Case {
        const char* what;
        std::function<void(const Json&)> read;
        const char* wire;
    };
    const auto created = replyReaderOf<NewThreadReply>();
    const auto audit = replyReaderOf<AuditReply>();
    const auto gate = replyReaderOf<UploadGateReply>();
    const auto upload = replyReaderOf<UploadReply>();
    const auto joined = replyReaderOf<JoinReply>();
    const Case cases[] = {
        {"new thread's id missing", created, R"({"ok":true})"},
        {"new thread's id not a text", created, R"({"id":42})"},
        {"not an object", audit, "[]"},
        {"events missing", audit, "{}"},
        {"events not a list", audit, R"({"events":{"k":"ask"}})"},
        {"gate answer not an object", gate, R"("ok")"},
        {"token not a text", gate, R"({"ok":true,"token":7})"},
        {"ok not a boolean", gate, R"({"ok":"yes"})"},
        {"path missing", upload, R"({"ok":true})"},
        {"path not a text", upload, R"({"path":null})"},
        {"join answer not an object", joined, R"("room-9a")"},
        {"joined room missing", joined, R"({"title":"t"})"},
        {"joined room not a text", joined, R"({"roomId":7,"title":"t"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(c.read(Json::parse(c.wire)), ReplyError);
    }
    // A gate answer that says nothing more lets the upload come without a token.
    EXPECT_FALSE(UploadGateReply::fromJson(Json::object()).token.has_value());
    // A join answer without a title, or with one of another type, names the room alone;
    // a guest's join takes the title from whatever its host answered.
    const JoinReply roomAlone{QStringLiteral("r1"), QString()};
    EXPECT_TRUE(JoinReply::fromJson(Json{{"roomId", "r1"}}) == roomAlone);
    EXPECT_TRUE(JoinReply::fromJson(Json{{"roomId", "r1"}, {"title", 5}}) == roomAlone);
    EXPECT_EQ(JoinReply::titleOf(Json{{"title", "t"}}), QStringLiteral("t"));
    EXPECT_EQ(JoinReply::titleOf(Json::array()), QString());
}

// The lines of a streamed "/compute" or "/dispatch": each line the host writes reads
// back whole, in the bytes the host has always sent.
TEST(RoomApiStreamLines, EveryLineReadsBackWhole) {
    const QList<AiAction> ls{{QStringLiteral("Bash"), QStringLiteral("ls -la")}};
    const auto progress = [](QString reply, QList<AiAction> actions) {
        StreamLine s;
        s.reply = reply;
        s.actions = actions;
        return s;
    };
    const auto last = [&](QString reply, QList<AiAction> actions, std::optional<QString> cwd) {
        StreamLine s = progress(reply, actions);
        s.cwd = cwd;
        s.done = true;
        return s;
    };
    const auto failed = [](QString error) {
        StreamLine s;
        s.error = error;
        s.done = true;
        return s;
    };
    struct Case {
        StreamLine line;
        const char* wire;  // what the host sends, without its newline
    };
    const Case cases[] = {
        {progress(QStringLiteral("so far"), ls),
         R"({"reply":"so far","actions":[{"tool":"Bash","detail":"ls -la"}]})"},
        {progress(QString(), {}), R"({"reply":"","actions":[]})"},
        {last(QStringLiteral("done"), ls, std::nullopt),
         R"({"reply":"done","actions":[{"tool":"Bash","detail":"ls -la"}],"done":true})"},
        {last(QStringLiteral("ok"), {}, QStringLiteral("/home/u/방")),
         "{\"reply\":\"ok\",\"actions\":[],\"cwd\":\"/home/u/\xeb\xb0\xa9\",\"done\":true}"},
        {last(QStringLiteral("ok"), {}, QString()),
         R"({"reply":"ok","actions":[],"cwd":"","done":true})"},
        {failed(QStringLiteral("engine \"crashed\"")),
         R"({"error":"engine \"crashed\"","done":true})"},
        {failed(QString::fromLatin1(kColdRequired)), R"({"error":"cold_required","done":true})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        EXPECT_EQ(c.line.toLine(), QByteArray(c.wire) + '\n');
        const std::optional<StreamLine> read = StreamLine::fromLine(c.line.toLine());
        ASSERT_TRUE(read.has_value());
        EXPECT_TRUE(*read == c.line);
    }
}

// What a line holds that does not fit is said, and the rest of it still read.
TEST(RoomApiStreamLines, LinesThatDoNotFitSayWhy) {
    const auto line = [](auto fill) {
        StreamLine s;
        fill(s);
        return std::optional<StreamLine>(s);
    };
    struct Case {
        const char* what;
        QByteArray wire;
        std::optional<StreamLine> read;
    };
    const Case cases[] = {
        {"blank", " \t\r", std::nullopt},
        {"not JSON", "not json", std::nullopt},
        {"not an object", "[1]", std::nullopt},
        {"bad UTF-8", "{\"reply\":\"\xff\"}", std::nullopt},
        {"blanks around", "  {\"reply\":\"r\"}\r",
         line([](StreamLine& s) { s.reply = QStringLiteral("r"); })},
        {"malformed actions left out", R"({"reply":"r","actions":[{"tool":"Bash"},7,{"tool":3}]})",
         line([](StreamLine& s) {
             s.reply = QStringLiteral("r");
             s.actions = QList<AiAction>{{QStringLiteral("Bash"), QString()}};
             s.unreadActions = {QStringLiteral("action is not an object"),
                                QStringLiteral("\"tool\" is not a text")};
         })},
        {"actions not a list", R"({"reply":"r","actions":{"tool":"Bash"}})",
         line([](StreamLine& s) {
             s.reply = QStringLiteral("r");
             s.actionsNotAList = true;
         })},
        {"nulls are absent", R"({"actions":null,"error":null})", line([](StreamLine&) {})},
        {"error not a text", R"({"error":{"code":5},"done":true})", line([](StreamLine& s) {
             s.error = QStringLiteral(R"({"code":5})");
             s.errorNotText = true;
             s.done = true;
         })},
        {"other members of another type", R"({"reply":5,"cwd":[],"done":"yes"})",
         line([](StreamLine&) {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<StreamLine> read = StreamLine::fromLine(c.wire);
        ASSERT_EQ(read.has_value(), c.read.has_value());
        if (read) {
            EXPECT_TRUE(*read == *c.read) << read->toJson().dump();
            EXPECT_EQ(read->unreadActions, c.read->unreadActions);
        }
    }
}

// Lines come out whole however the bytes were cut into reads.
TEST(RoomApiStreamLines, LinesComeWholeFromAnyReads) {
    struct Case {
        const char* what;
        std::optional<qsizetype> cap;
        QList<QByteArray> reads;
        QList<QByteArray> lines;
        qsizetype dropped = 0;
    };
    const QByteArray han("\xed\x95\x9c");  // one character, three bytes
    const Case cases[] = {
        {"a character cut between reads",
         64,
         {"{\"reply\":\"" + han.left(1), han.mid(1) + "\"}\n"},
         {"{\"reply\":\"" + han + "\"}"}},
        {"blank lines, the last without newline", 64, {"\n\na\nb"}, {"", "", "a", "b"}},
        {"a long line dropped whole", 8, {"12345", "6789", "0\nok\n"}, {"ok"}, 1},
        {"a long last line dropped", 4, {"abcdef"}, {}, 1},
        {"no cap", std::nullopt, {QByteArray(100, 'x'), "\n"}, {QByteArray(100, 'x')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamLineSplitter split(c.cap);
        QList<QByteArray> got;
        for (const QByteArray& r : c.reads) got += split.feed(r);
        got += split.finish();
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(split.dropped(), c.dropped);
    }
}
