// The room host server in a private network namespace: the host's ULA on one end of a
// veth, callers' overlay and foreign addresses on the other, the server on TCP 9820 over
// a real chat service on a temporary directory with a hand-set device list and a clock
// the test moves. Callers are raw sockets bound to the address they speak from, and
// curl run as another user for loopback.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "chat/chat_service.h"
#include "chat/tests/chat_test_fakes.h"
#include "chat/wire_marker.h"
#include "netns.h"
#include "qt_testutil.h"
#include "room_host/chat_host_server.h"
#include "room_host/tests/netns/raw_call.h"
#include "util/app_time.h"
#include "util/overlay_address.h"

namespace {

using namespace vq::app;
using vq::test::qtRun;
using vq::test::qtWaitFor;
using vq::test::RawCall;
using vq::test::request;

constexpr const char* kHostUla = "fd2f:9c0a:71e4::5";          // vid 5
constexpr const char* kMirrorUla = "fd2f:9c0a:71e4::1:203";    // vid 66051, own account
constexpr const char* kStrangerUla = "fd2f:9c0a:71e4::1:204";  // vid 66052, not listed
constexpr const char* kGranteeUla = "fd2f:9c0a:71e4::1:205";   // vid 66053, reach grantee
constexpr const char* kMirrorNotice =
    "⚠️ 호스트에 연결되지 않았습니다 — "
    "이 방은 호스트가 정본입니다. "
    "이 기기에서 대신 답하지 않습니다.";
constexpr const char* kOutsideAddr = "fd00::9";  // not in the overlay

class RoomHost : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const auto ip = [](const QStringList& a) { return QProcess::execute("ip", a); };
        ASSERT_EQ(ip({"link", "add", "vrha", "type", "veth", "peer", "name", "vrhb"}), 0);
        ASSERT_EQ(ip({"addr", "add", QString(kHostUla) + "/64", "dev", "vrha", "nodad"}), 0);
        for (const char* a : {kMirrorUla, kStrangerUla, kGranteeUla, kOutsideAddr})
            ASSERT_EQ(ip({"addr", "add", QString(a) + "/64", "dev", "vrhb", "nodad"}), 0);
        ASSERT_EQ(ip({"link", "set", "vrha", "up"}), 0);
        ASSERT_EQ(ip({"link", "set", "vrhb", "up"}), 0);
    }

    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        coordinator::RemoteDevice mirror;
        mirror.virtualId = 66051;
        core.others = {mirror};
        // A device of another account that may reach this one, without the AI engine.
        coordinator::RemoteDevice self;
        self.virtualId = 5;
        coordinator::DeviceShareGrant reach;
        reach.granteeIpv4 = overlayAddressFor(66053);
        reach.capabilities = 16;
        reach.granteeAccountId = 77;
        self.shares = {reach};
        coordinator::CrossMeshPeer peer;
        peer.virtualId = 66053;
        peer.mySourceIpv4 = "100.64.9.9";
        self.crossMeshPeers = {peer};
        core.own = self;
        svc = std::make_unique<ChatService>(time, ChatService::Options{tmp.path()});
        svc->wire(&core, &starter, nullptr, &ai);
        ASSERT_TRUE(qtRun(svc->bindAccount(42)));
        ASSERT_TRUE(qtRun(svc->ensureServerForOverlay({})));
        ASSERT_EQ(svc->servingAddrs(), (QStringList{ulaForVid(5), "127.0.0.1"}));
    }
    void TearDown() override {
        if (svc) {
            time.advance(30'000);  // releases the long polls still held
            core.vidValue.reset();
            qtRun(svc->ensureServerForOverlay({}));
            qtRun(svc->settle(), 5000);
        }
    }

    std::unique_ptr<RawCall> send(const QString& from, const QByteArray& req,
                                  const QString& to = kHostUla) {
        return std::make_unique<RawCall>(from, to, req);
    }
    std::unique_ptr<RawCall> call(const QString& from, const QByteArray& req,
                                  const QString& to = kHostUla) {
        auto c = send(from, req, to);
        EXPECT_TRUE(c->waitDone());
        return c;
    }
    QString newRoom(const QByteArray& body = R"({"room":true,"title":"Plans"})") {
        auto c = call(kMirrorUla, request("POST", "/new", body));
        EXPECT_EQ(c->status(), 200);
        return QString::fromStdString(c->json()["id"].get<std::string>());
    }
    QByteArray threadFile(const QString& id) {
        QFile f(tmp.path() + "/chat/42/chat_threads/" + id + ".json");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir tmp;
    ManualAppTime time;
    vq::test::FakeChatCore core;
    vq::test::RecordingAi ai;
    ChatHostStarter starter;
    std::unique_ptr<ChatService> svc;
};

TEST_F(RoomHost, CallersByTheAddressTheySpeakFrom) {
    struct Case {
        const char* from;
        const char* to;
        int status;
        QByteArray body;
    } cases[] = {
        {kMirrorUla, kHostUla, 200, {}},
        {"", "127.0.0.1", 200, {}},  // this process: the app's own user
        {kOutsideAddr, kHostUla, 403, "not authorized to use AI on this host"},
        {kStrangerUla, kHostUla, 403, "not authorized to use AI on this host"},
        {kGranteeUla, kHostUla, 403, "cross-account borrow is limited to the AI engine (/compute)"},
    };
    for (const auto& c : cases) {
        auto r = call(c.from, request("GET", "/threads"), c.to);
        EXPECT_EQ(r->status(), c.status) << c.from;
        if (!c.body.isEmpty()) {
            EXPECT_EQ(r->body(), c.body) << c.from;
            EXPECT_TRUE(r->header("Content-Type").startsWith("text/plain")) << c.from;
        }
    }
    // The engine needs its own right; a public host names what it misses.
    EXPECT_EQ(call(kGranteeUla, request("POST", "/compute", "{}"))->body(),
              "room access does not include the AI engine on this host");
    ASSERT_TRUE(qtRun(svc->setPublicHost(true)));
    EXPECT_EQ(call(kOutsideAddr, request("GET", "/threads"))->body(),
              "public host requires an identified caller");
    EXPECT_EQ(call(kMirrorUla, request("GET", "/threads"))->status(), 200);
}

TEST_F(RoomHost, ALoopbackCallerOfAnotherUserIsRefused) {
    QStringList argv;
    for (const auto& a : vq::test::as_uid_prefix(65534, 65534)) argv << QString::fromStdString(a);
    argv << "curl"
         << "-s"
         << "-w"
         << "\n%{http_code}"
         << "http://127.0.0.1:9820/threads";
    const QString program = argv.takeFirst();
    const auto r = vq::test::qtRunProcess(program, argv);
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, "not authorized to use AI on this host\n403");
}

TEST_F(RoomHost, StartSkipsBlanksRepeatsAndAddressesInUse) {
    auto other =
        ChatHostServer::start({"127.0.0.1", "", "0.0.0.0", "127.0.0.2", "127.0.0.2", "nonsense"},
                              *svc, ChatHostServer::Options{});
    // 127.0.0.1:9820 is the service's own server already.
    EXPECT_EQ(other->boundAddrs(), QStringList{"127.0.0.2"});
    struct Case {
        QStringList addrs;
        bool same;
    } cases[] = {{{"127.0.0.2"}, true},
                 {{"127.0.0.2", "", "0.0.0.0", "127.0.0.2"}, true},
                 {{"127.0.0.1", "127.0.0.2"}, false},
                 {{}, false}};
    for (const auto& c : cases)
        EXPECT_EQ(other->sameAddrs(c.addrs), c.same) << c.addrs.join(",").toStdString();

    // Once the address is free again, only the missing listener is bound.
    core.vidValue.reset();
    ASSERT_TRUE(qtRun(svc->ensureServerForOverlay({})));
    EXPECT_TRUE(svc->servingAddrs().isEmpty());
    ASSERT_TRUE(qtRun(other->rebind({"127.0.0.2", "127.0.0.1"})));
    EXPECT_EQ(other->boundAddrs(), (QStringList{"127.0.0.2", "127.0.0.1"}));
    EXPECT_TRUE(other->sameAddrs({"127.0.0.1", "127.0.0.2"}));
    ASSERT_TRUE(qtRun(other->stop()));
    EXPECT_TRUE(other->boundAddrs().isEmpty());
}

TEST_F(RoomHost, TheServiceBindsWhatIsMissingAndKeepsWhatServes) {
    const QString id = newRoom();
    // Another listener holds the host's loopback port: the ULA alone serves.
    core.vidValue.reset();
    ASSERT_TRUE(qtRun(svc->ensureServerForOverlay({})));
    auto squatter = ChatHostServer::start({"127.0.0.1"}, *svc, ChatHostServer::Options{});
    core.vidValue = 5;
    ASSERT_TRUE(qtRun(svc->ensureServerForOverlay({})));
    EXPECT_EQ(svc->servingAddrs(), QStringList{ulaForVid(5)});
    auto held = send(kMirrorUla, request("GET", "/watch?id=" + id.toUtf8() + "&since=999"));
    ASSERT_TRUE(qtWaitFor([&] { return svc->waitingWatchers(id) == 1; }));
    ASSERT_TRUE(qtRun(squatter->stop()));
    ASSERT_TRUE(qtRun(svc->ensureServerForOverlay({})));
    EXPECT_EQ(svc->servingAddrs(), (QStringList{ulaForVid(5), "127.0.0.1"}));
    EXPECT_EQ(call("", request("GET", "/threads"), "127.0.0.1")->status(), 200);
    // The held request on the ULA lived through binding loopback.
    time.advance(25'000);
    ASSERT_TRUE(held->waitDone());
    EXPECT_EQ(held->status(), 200);
}

TEST_F(RoomHost, WhatMatchesNoRouteIsNotFound) {
    const QString id = newRoom();
    struct Case {
        QByteArray method, target, body;
    } cases[] = {{"GET", "/nowhere", {}},
                 {"POST", "/thread?id=" + id.toUtf8(), "{}"},
                 {"GET", "/thread", {}},
                 {"GET", "/thread?id=missing", {}},
                 {"GET", "/roommeta?id=..%2Fx", {}},
                 {"POST", "/message?id=..%2Fx", R"({"text":"x"})"},
                 {"POST", "/message?id=.", R"({"text":"x"})"}};
    for (const auto& c : cases) {
        auto r = call(kMirrorUla, request(c.method, c.target, c.body));
        EXPECT_EQ(r->status(), 404) << c.target.toStdString();
        EXPECT_TRUE(r->body().isEmpty()) << c.target.toStdString();
    }
    // Nothing was written for the ids that could have named a file elsewhere.
    QStringList files;
    QDirIterator it(tmp.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) files << QDir(tmp.path()).relativeFilePath(it.next());
    files.sort();
    // (The configuration holds the vid the bot heal last ran under.)
    EXPECT_EQ(files, (QStringList{"chat/.migrated", "chat/42/chat_config.json",
                                  "chat/42/chat_threads/" + id + ".json"}));
}

TEST_F(RoomHost, ARouteThatThrowsAnswers500WithItsText) {
    const QString id = newRoom();
    auto r = call(kMirrorUla, request("POST", "/message?id=" + id.toUtf8(), "not json"));
    EXPECT_EQ(r->status(), 500);
    EXPECT_TRUE(r->body().startsWith("request body is not JSON")) << r->body().toStdString();
}

TEST_F(RoomHost, TheLongPoll) {
    const QString id = newRoom();
    const qint64 seq = svc->findThread(id)->seq;
    const QByteArray watch = "/watch?id=" + id.toUtf8() + "&since=" + QByteArray::number(seq);

    // Nothing new: held for 25 s of the service's clock, then the thread as it is.
    auto held = send(kMirrorUla, request("GET", watch));
    ASSERT_TRUE(qtWaitFor([&] { return svc->waitingWatchers(id) == 1; }));
    time.advance(24'999);
    QCoreApplication::processEvents();
    EXPECT_FALSE(held->closed);
    time.advance(1);
    ASSERT_TRUE(held->waitDone());
    EXPECT_EQ(held->status(), 200);
    EXPECT_EQ(held->json()["seq"], seq);
    EXPECT_EQ(svc->waitingWatchers(id), 0);

    // Something newer than `since`: at once.
    auto at = call(kMirrorUla, request("GET", "/watch?id=" + id.toUtf8() +
                                                  "&since=" + QByteArray::number(seq - 1)));
    EXPECT_EQ(at->status(), 200);

    // A message wakes the waiter.
    auto woken = send(kMirrorUla, request("GET", watch));
    ASSERT_TRUE(qtWaitFor([&] { return svc->waitingWatchers(id) == 1; }));
    auto posted =
        call(kMirrorUla,
             request("POST", "/message?id=" + id.toUtf8(),
                     R"({"text":"hello","client_msg_id":"c1","sender":"owner@example.test"})"));
    EXPECT_EQ(posted->status(), 200);
    ASSERT_TRUE(woken->waitDone());
    EXPECT_EQ(woken->status(), 200);
    EXPECT_GT(woken->json()["seq"].get<qint64>(), seq);
    EXPECT_EQ(woken->json()["messages"].back()["text"], "hello");

    // Stopping the server drops a held one without an answer.
    auto dropped = send(kMirrorUla, request("GET", "/watch?id=" + id.toUtf8() + "&since=999"));
    ASSERT_TRUE(qtWaitFor([&] { return svc->waitingWatchers(id) == 1; }));
    core.vidValue.reset();
    ASSERT_TRUE(qtRun(svc->ensureServerForOverlay({})));
    ASSERT_TRUE(dropped->waitDone());
    EXPECT_TRUE(dropped->raw.isEmpty());
}

TEST_F(RoomHost, PostedMessages) {
    const QString id = newRoom();
    const QByteArray path = "/message?id=" + id.toUtf8();
    const QByteArray once =
        R"({"text":"once","client_msg_id":"cid-7","sender":"owner@example.test"})";
    EXPECT_EQ(call(kMirrorUla, request("POST", path, once))->status(), 200);
    auto again = call(kMirrorUla, request("POST", path, once));
    EXPECT_EQ(again->status(), 200);
    EXPECT_EQ(threadFile(id).count("cid-7"), 1);
    ASSERT_EQ(ai.turns.size(), 1);  // the first asked for an AI turn
    EXPECT_EQ(ai.turns[0].sender, "owner@example.test");

    // Quotes and "no AI" travel in the marked text; no turn for it.
    const QString marked = encodeWire("just a note", {{"AI", "quoted", true}}, false);
    Json body;
    body["text"] = marked.toStdString();
    body["attachments"] = Json::array({"xilshare://5/docs/a.txt", "/home/other/secret.txt"});
    auto noted = call(kMirrorUla, request("POST", path, QByteArray::fromStdString(body.dump())));
    ASSERT_EQ(noted->status(), 200);
    EXPECT_EQ(ai.turns.size(), 1);
    const Json last = noted->json()["messages"].back();
    EXPECT_EQ(last["text"], "just a note");
    EXPECT_EQ(last["q"][0]["x"], "quoted");
    EXPECT_EQ(last["attachments"], Json::array({"xilshare://5/docs/a.txt"}));
    const Json notice = noted->json()["messages"][noted->json()["messages"].size() - 2];
    EXPECT_EQ(notice["role"], "system");
    EXPECT_NE(notice["text"].get<std::string>().find("secret.txt"), std::string::npos);
    EXPECT_TRUE(core.logged(
        "§6bz-73 attachment not on host — dropped: /home/other/secret.txt (room " + id + ")"));
}

TEST_F(RoomHost, AMirroredRoomGetsTheNoticeAndNoTurn) {
    ChatThread room("mirrored1", "Theirs", 10, {});
    room.isRoom = true;
    room.hostVid = 9;  // held by another device
    QFile f(tmp.path() + "/chat/42/chat_threads/mirrored1.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromStdString(room.toJson().dump()));
    f.close();
    ASSERT_TRUE(qtRun(svc->bindAccount(43)));
    ASSERT_TRUE(qtRun(svc->bindAccount(42)));
    ASSERT_TRUE(qtRun(svc->ensureServerForOverlay({})));
    auto r = call(kMirrorUla, request("POST", "/message?id=mirrored1", R"({"text":"answer me"})"));
    ASSERT_EQ(r->status(), 200);
    EXPECT_TRUE(ai.turns.isEmpty());
    const Json msgs = r->json()["messages"];
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["role"], "system");
    EXPECT_EQ(msgs[0]["text"], kMirrorNotice);
    EXPECT_TRUE(
        core.logged("§6bb.1 runTurnInThread: 방 mirrored1의 정본은 vid 9 — 이 기기(5)는 미러다. "
                    "로컬 실행 거부"));
}

TEST_F(RoomHost, TheOtherRoutes) {
    // /new: defaults for a body that is not an object, a room for one that says so.
    auto plain = call(kMirrorUla, request("POST", "/new", "garbage"));
    ASSERT_EQ(plain->status(), 200);
    const QString plainId = QString::fromStdString(plain->json()["id"].get<std::string>());
    EXPECT_FALSE(svc->findThread(plainId)->isRoom);
    const QString room =
        newRoom(R"({"room":true,"title":"  Trip  ","dirLang":"en","deviceName":"mac-b"})");
    EXPECT_EQ(svc->findThread(room)->title, "Trip");

    auto list = call(kMirrorUla, request("GET", "/threads?email=owner%40example.test"));
    ASSERT_EQ(list->status(), 200);
    EXPECT_TRUE(list->header("Content-Type").startsWith("application/json"));
    EXPECT_EQ(list->json()["engine"], "Claude Code");
    EXPECT_EQ(list->json()["engineId"], "claude");
    bool listed = false;
    const Json answer = list->json();
    for (const auto& e : answer["threads"])
        if (e["id"] == room.toStdString()) listed = e["hostVid"] == 5 && e.contains("read");
    EXPECT_TRUE(listed);

    // Answers are kept between changes; a read count is a change of the list.
    auto readOf = [&] {
        const Json all = call(kMirrorUla, request("GET", "/threads?email=b%40x"))->json();
        for (const auto& e : all["threads"])
            if (e["id"] == room.toStdString()) return e["read"].get<qint64>();
        return qint64(-1);
    };
    EXPECT_EQ(readOf(), 0);
    EXPECT_TRUE(
        call(kMirrorUla, request("GET", "/thread?id=" + room.toUtf8()))->body().contains("Trip"));

    // /read: a blank body is an empty object.
    auto read = call(kMirrorUla, request("POST", "/read?id=" + room.toUtf8(), "", true));
    EXPECT_EQ(read->body(), R"({"ok":true,"changed":false,"read":0})");
    read = call(kMirrorUla, request("POST", "/read?id=" + room.toUtf8(),
                                    R"({"count":1.9,"email":"b@x","open":true})"));
    EXPECT_EQ(read->body(), R"({"ok":true,"changed":true,"read":1})");

    EXPECT_EQ(readOf(), 1);
    EXPECT_EQ(call(kMirrorUla, request("GET", "/roommeta?id=" + room.toUtf8() + "&email=b%40x"))
                  ->json()["read"],
              1);
    EXPECT_EQ(call(kMirrorUla, request("GET", "/roommeta?id=" + plainId.toUtf8()))->status(), 404);
    EXPECT_EQ(
        call(kMirrorUla, request("POST", "/rename?id=" + room.toUtf8(), R"({"title":"Journey"})"))
            ->body(),
        R"({"ok":true})");
    EXPECT_EQ(svc->findThread(room)->title, "Journey");
    EXPECT_TRUE(call(kMirrorUla, request("GET", "/thread?id=" + room.toUtf8()))
                    ->body()
                    .contains("Journey"));
    EXPECT_EQ(call(kMirrorUla, request("POST", "/delete?id=" + room.toUtf8()))->body(),
              R"({"ok":true})");
    EXPECT_FALSE(svc->findThread(room));
    EXPECT_EQ(call(kMirrorUla, request("GET", "/thread?id=" + room.toUtf8()))->status(), 404);
}

}  // namespace
