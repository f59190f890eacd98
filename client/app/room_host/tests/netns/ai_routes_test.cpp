// The room host's AI routes in a private network namespace: "/stop", "/thread/model",
// "/regen" and the streamed "/compute" over a real chat service whose AI is a fake that
// records what it is asked; and the AI proxy in front of the provider stand-in speaking
// TLS with a test authority, called with curl.
#include <signal.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "ai/turn/room_host_ai.h"
#include "chat/chat_service.h"
#include "chat/tests/chat_test_fakes.h"
#include "chat/turn_rooms.h"
#include "chat/wake_up.h"
#include "netns.h"
#include "qt_testutil.h"
#include "room_host/ai_routes.h"
#include "room_host/chat_host_server.h"
#include "testutil.h"
#include "util/app_time.h"
#include "util/overlay_address.h"

namespace ai_routes_test {
namespace {

using namespace vq::app;
using vq::test::qtRun;
using vq::test::qtWaitFor;

constexpr const char* kHost = "fd2f:9c0a:71e4::6";        // vid 6
constexpr const char* kMirror = "fd2f:9c0a:71e4::1:20d";  // vid 66061, own account

class Env {
  public:
    Env(const char* name, const QString& value)
        : name_(name), old_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name)) {
        qputenv(name, value.toUtf8());
    }
    ~Env() {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }

  private:
    const char* name_;
    QByteArray old_;
    bool had_;
};

// The AI of the store, as the routes see it: it records, and "/compute" runs until it
// is told to finish or is stopped.
class FakeAi final : public ChatAiPort, public RoomHostAi {
  public:
    QCoro::Task<> runTurn(TurnRooms& rooms, TurnRequest r) override {
        co_await rooms.storeUserMessage(r);
    }
    void dropResident(TurnRooms&, const QString&, bool) override {}
    void dropAllResident(bool) override {}
    void cancelAllAiQueries() override {}
    void dropAllSessions() override {}
    void startJobWatchers(TurnRooms&) override {}
    QString lowMemoryNotice() const override { return {}; }

    int stopThread(const QString& key) override {
        stops << key;
        if (running == key && release) release->fire();
        return key.startsWith("dispatch-") ? dispatchRuns : threadRuns;
    }
    int stopThreadIn(TurnRooms&, const QString& id) override {
        return stopThread(id) + stopThread("dispatch-" + id);
    }
    QCoro::Task<> setThreadModel(TurnRooms&, QString id, QString model) override {
        calls << "set " + id + " " + model;
        co_return;
    }
    QCoro::Task<> raiseThreadModel(TurnRooms&, QString id, QString why) override {
        calls << "up " + id + " " + why;
        co_return;
    }
    QCoro::Task<> lowerThreadModel(TurnRooms&, QString id, QString why) override {
        calls << "down " + id + " " + why;
        co_return;
    }
    QCoro::Task<> switchModelNow(TurnRooms&, QString id, QString model, QString why) override {
        calls << "switch " + id + " " + model + " " + why;
        co_return;
    }
    QCoro::Task<> reclassAsTask(TurnRooms&, QString id, QString why) override {
        calls << "task " + id + " " + why;
        co_return;
    }
    QCoro::Task<> regenerateHeld(TurnRooms&, QString id, bool other,
                                 std::function<void(qint64)>) override {
        calls << "regen " + id + (other ? " other" : "");
        co_return;
    }
    QCoro::Task<AiResult> computeChat(QString prompt, QString key, AiProgressFn p,
                                      bool other) override {
        calls << "chat " + key + " " + prompt;
        if (other) fromOthers << key;
        co_return co_await answer(key, p);
    }
    QCoro::Task<AiResult> runGuestCompute(QString prompt, std::optional<qint64>, QString key,
                                          QString label, AiProgressFn p, bool warm,
                                          bool other) override {
        calls << "guest " + key + " " + label + " " + prompt;
        if (other) fromOthers << key;
        if (warm) throw RemoteColdRequired();
        co_return co_await answer(key, p);
    }

    ApprovalAnswer resolveApprovalIn(TurnRooms&, const std::optional<QString>& room,
                                     const QString& id, bool ok) override {
        calls << "approve " + id + (ok ? " true" : " false") + (room ? " in " + *room : "");
        return id == elsewhere ? ApprovalAnswer::notThere : ApprovalAnswer::answered;
    }
    QList<nlohmann::ordered_json> ruleAuditJson(int n) override {
        return {nlohmann::ordered_json{{"n", n}}};
    }

    QStringList calls, stops;
    // The approval that waits in no room a request names.
    QString elsewhere = QStringLiteral("9_9");
    // The run keys of the "/compute" requests another account's device made.
    QStringList fromOthers;
    int threadRuns = 1, dispatchRuns = 1;
    bool hold = false;  // "/compute" waits for a stop
    QString running;
    std::shared_ptr<WakeUp> release;

  private:
    QCoro::Task<AiResult> answer(QString key, AiProgressFn p) {
        p("par", {AiAction{"Bash", "ls"}});
        p("partial", {AiAction{"Bash", "ls"}});
        if (hold) {
            running = key;
            release = std::make_shared<WakeUp>();
            co_await *release;
        }
        AiResult r;
        r.text = "the answer";
        r.actions = {AiAction{"Bash", "ls"}};
        co_return r;
    }
};

struct Http {
    int status = 0;
    QByteArray body;
};

// One request over a socket bound to `from`, read to its end.
Http exchange(const QString& from, const QString& to, const QByteArray& method,
              const QByteArray& target, const QByteArray& body = {}) {
    QTcpSocket sock;
    if (!from.isEmpty()) sock.bind(QHostAddress(from));
    QByteArray raw;
    bool closed = false;
    QObject::connect(&sock, &QTcpSocket::readyRead, [&] { raw += sock.readAll(); });
    QObject::connect(&sock, &QTcpSocket::disconnected, [&] { closed = true; });
    QObject::connect(&sock, &QTcpSocket::errorOccurred, [&] { closed = true; });
    QObject::connect(&sock, &QTcpSocket::connected, [&] {
        sock.write(method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                   "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    });
    sock.connectToHost(QHostAddress(to), 9820);
    qtWaitFor([&] { return closed; }, 30000);
    raw += sock.readAll();
    Http out;
    const int sp = raw.indexOf(' ');
    out.status = sp < 0 ? 0 : raw.mid(sp + 1, 3).toInt();
    const int at = raw.indexOf("\r\n\r\n");
    out.body = at < 0 ? QByteArray() : raw.mid(at + 4);
    return out;
}

// The body of a chunked answer, joined.
QByteArray unchunk(const QByteArray& raw) {
    QByteArray out;
    qsizetype pos = 0;
    for (;;) {
        const qsizetype eol = raw.indexOf("\r\n", pos);
        if (eol < 0) break;
        bool ok = false;
        const qint64 n = raw.mid(pos, eol - pos).toLongLong(&ok, 16);
        if (!ok || n == 0) break;
        out += raw.mid(eol + 2, n);
        pos = eol + 2 + n + 2;
    }
    return out;
}

class AiRoutes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The tunnel here: the callers' overlay addresses on lo are other devices.
        vq::test::name_tunnel_interfaces("lo");
        for (const char* a : {kHost, kMirror})
            ASSERT_EQ(QProcess::execute(
                          "ip", {"addr", "replace", QString(a) + "/128", "dev", "lo", "nodad"}),
                      0);
    }
    static void TearDownTestSuite() { vq::test::name_tunnel_interfaces(""); }
    void SetUp() override {
        core.vidValue = 6;
        coordinator::RemoteDevice mirror;
        mirror.virtualId = 66061;
        core.others = {mirror};
        svc = std::make_unique<ChatService>(time, ChatService::Options{tmp.path()});
        svc->wire(&core, &starter, nullptr, &ai);
        ASSERT_TRUE(qtRun(svc->bindAccount(42)));
        ASSERT_TRUE(qtRun(svc->ensureServerForOverlay({})));
        ASSERT_EQ(svc->servingAddrs(), (QStringList{ulaForVid(6), "127.0.0.1"}));
        room = *qtRun(svc->createThreadReturningId({}, 0, "en", std::nullopt, true, "Plans"));
    }
    void TearDown() override {
        core.vidValue.reset();
        qtRun(svc->ensureServerForOverlay({}));
        qtRun(svc->settle(), 10000);
    }
    Http call(const QByteArray& method, const QByteArray& target, const QByteArray& body = {}) {
        return exchange(kMirror, kHost, method, target, body);
    }

    QTemporaryDir tmp;
    vq::test::TestHome testHome{tmp.path() + "/home"};
    ManualAppTime time;
    vq::test::FakeChatCore core;
    FakeAi ai;
    ChatHostStarter starter;
    std::unique_ptr<ChatService> svc;
    QString room;
};

TEST_F(AiRoutes, StopCountsTheRoomsRunAndItsDispatch) {
    const Http r = call("POST", "/stop?id=" + room.toUtf8());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true,"stopped":2})");
    EXPECT_EQ(ai.stops, (QStringList{room, "dispatch-" + room}));
    EXPECT_TRUE(core.logged(QString::fromUtf8("§6bm.3 /stop(") + room +
                            QString::fromUtf8(") — 끊은 실행 2개")));
}

TEST_F(AiRoutes, ModelControl) {
    const QByteArray target = "/thread/model?id=" + room.toUtf8();
    struct Case {
        const char* body;
        const char* call;
    } cases[] = {
        {R"({"op":"set","model":"opus","why":"w"})", "set ROOM opus"},
        {R"({"model":"auto"})", "set ROOM auto"},
        {R"({"op":"up"})", "up ROOM arrow"},
        {R"({"op":"down","why":"too slow"})", "down ROOM too slow"},
        {R"({"op":"switch","model":"haiku"})", "switch ROOM haiku switch"},
        {R"({"op":"task","why":"wrong"})", "task ROOM wrong"},
    };
    for (const auto& c : cases) {
        ai.calls.clear();
        const Http r = call("POST", target, c.body);
        EXPECT_EQ(r.status, 200) << c.body;
        EXPECT_EQ(r.body, R"({"ok":true})");
        EXPECT_EQ(ai.calls, QStringList{QString(c.call).replace("ROOM", room)}) << c.body;
    }
    const Http bad = call("POST", target, R"({"op":"sideways"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "unknown op");

    // Another account's device is refused before its body is read.
    bool read = false;
    RoomRequest req;
    req.method = "POST";
    req.path = "/thread/model";
    req.readBody = [&read]() -> QCoro::Task<BodyRead> {
        read = true;
        co_return BodyRead{};
    };
    RouteContext ctx{*svc, req, 77777, room, {}};
    const auto refused = qtRun(routeThreadModel(ctx));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, "model control is owner-only");
    EXPECT_FALSE(read);
}

TEST_F(AiRoutes, RegenerateAnswersTheThread) {
    const Http r = call("POST", "/regen?id=" + room.toUtf8());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(ai.calls, QStringList{"regen " + room});
    EXPECT_TRUE(r.body.contains(("\"id\":\"" + room + "\"").toUtf8()));
    EXPECT_EQ(call("POST", "/regen?id=missing").status, 404);
}

TEST_F(AiRoutes, ApproveOnlyFromAnOwnDeviceAndOnlyForTrue) {
    struct Case {
        const char* body;
        const char* call;
    } cases[] = {
        {R"({"id":"1_0","ok":true})", "approve 1_0 true"},
        {R"({"id":"1_1","ok":"true"})", "approve 1_1 false"},
        {R"({"id":"1_2","ok":1})", "approve 1_2 false"},
        {R"({"ok":true})", "approve  true"},
    };
    for (const auto& c : cases) {
        ai.calls.clear();
        const Http r = call("POST", "/approve", c.body);
        EXPECT_EQ(r.status, 200) << c.body;
        EXPECT_EQ(r.body, R"({"ok":true})");
        EXPECT_EQ(ai.calls, QStringList{c.call}) << c.body;
    }
    // The engine whose call waits runs on this device: loopback may not release it.
    ai.calls.clear();
    const Http local = exchange({}, "127.0.0.1", "POST", "/approve", R"({"id":"1_0","ok":true})");
    EXPECT_EQ(local.status, 403);
    EXPECT_EQ(local.body, "approval requires an own device");
    EXPECT_TRUE(ai.calls.isEmpty());
    // A room named in the query or in the body narrows where the id is looked for; one
    // named both ways must agree, and an approval that waits elsewhere is refused.
    const QByteArray q = "/approve?id=" + room.toUtf8();
    const QByteArray inBody = R"(,"room":")" + room.toUtf8() + R"("})";
    const QByteArray refused = R"({"error":"the approval does not wait in that room"})";
    const struct {
        QByteArray target, body;
        int status;
        QString call;  // empty: the AI is not asked
    } named[] = {
        {q, R"({"id":"1_3","ok":true})", 200, "approve 1_3 true in " + room},
        {"/approve", R"({"id":"1_4","ok":true)" + inBody, 200, "approve 1_4 true in " + room},
        {q, R"({"id":"1_5","ok":true)" + inBody, 200, "approve 1_5 true in " + room},
        {q, R"({"id":"1_6","ok":true,"room":"1700000000000_bbbb"})", 409, {}},
        {"/approve?id=1700000000000_bbbb", R"({"id":"1_7","ok":true)" + inBody, 409, {}},
        {q, R"({"id":"9_9","ok":true})", 409, "approve 9_9 true in " + room},
    };
    for (const auto& n : named) {
        SCOPED_TRACE(n.target.toStdString() + " " + n.body.toStdString());
        ai.calls.clear();
        const Http r = call("POST", n.target, n.body);
        EXPECT_EQ(r.status, n.status);
        EXPECT_EQ(r.body, n.status == 200 ? QByteArray(R"({"ok":true})") : refused);
        EXPECT_EQ(ai.calls, n.call.isEmpty() ? QStringList() : QStringList{n.call});
    }
}

// Bodies that do not read are the caller's fault: 400 with one JSON refusal, whatever the
// route, never the 500 of a failure of this host.
TEST_F(AiRoutes, UnreadableBodiesAnswer400Once) {
    const QByteArray deep = "{\"a\":" + QByteArray(300, '[') + QByteArray(300, ']') + "}";
    const QByteArray bodies[] = {
        deep,         "{\"text\":\"\xff\xfe\"}",   "{\"count\":1e999999}", "[1,2]",
        "{\"text\":", "{\"text\":5,\"title\":[1]}"};
    const QByteArray id = "?id=" + room.toUtf8();
    const QByteArray routes[] = {"/read" + id,
                                 "/message" + id,
                                 "/rename" + id,
                                 "/bot" + id,
                                 "/approve",
                                 "/compute",
                                 "/room/invite/revoke" + id,
                                 "/airesponse" + id,
                                 "/botreply" + id,
                                 "/restore",
                                 "/import",
                                 "/thread/model" + id,
                                 "/dispatch",
                                 "/room/invite/register",
                                 "/room/member/remove" + id,
                                 "/join"};
    for (const QByteArray& route : routes)
        for (const QByteArray& body : bodies) {
            // A member of the wrong type only fails the routes that read that member.
            if (body.startsWith("{\"text\":5") && !route.startsWith("/message")) continue;
            SCOPED_TRACE((route + " " + body.left(40)).toStdString());
            const Http r = call("POST", route, body);
            EXPECT_EQ(r.status, 400) << r.body.toStdString();
            const Json j = Json::parse(r.body.toStdString(), nullptr, false);
            ASSERT_TRUE(j.is_object()) << r.body.toStdString();
            EXPECT_TRUE(j.contains("error"));
        }
    EXPECT_TRUE(ai.calls.isEmpty()) << ai.calls.join(", ").toStdString();
}

TEST_F(AiRoutes, AuditCountIsClamped) {
    struct Case {
        const char* query;
        int n;
    } cases[] = {{"", 200},         {"?n=5", 5},     {"?n=0", 1},    {"?n=-3", 1},
                 {"?n=5000", 1000}, {"?n=abc", 200}, {"?n=2.5", 200}};
    for (const auto& c : cases) {
        const Http r = call("GET", QByteArray("/audit") + c.query);
        EXPECT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(r.body, QByteArray(R"({"events":[{"n":)") + QByteArray::number(c.n) + "}]}")
            << c.query;
    }
}

TEST_F(AiRoutes, ComputeStreamsLinesAndEndsWithTheAnswer) {
    const Http r = call("POST", "/compute", R"({"prompt":"hi"})");
    EXPECT_EQ(r.status, 200);
    const QList<QByteArray> lines = unchunk(r.body).trimmed().split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], R"({"reply":"par","actions":[{"tool":"Bash","detail":"ls"}]})");
    EXPECT_EQ(lines[2],
              R"({"reply":"the answer","actions":[{"tool":"Bash","detail":"ls"}],"done":true})");
    ASSERT_EQ(ai.calls.size(), 1);
    EXPECT_TRUE(ai.calls[0].startsWith("chat compute-")) << ai.calls[0].toStdString();

    // A key is a guest's conversation, labelled by the caller; warm without an engine
    // that holds it is cold.
    ai.calls.clear();
    const Http g = call("POST", "/compute", R"({"prompt":"p","key":"t1","warm":true})");
    EXPECT_TRUE(ai.calls[0].contains(" guest:66061:t1 p")) << ai.calls[0].toStdString();
    EXPECT_EQ(unchunk(g.body), "{\"error\":\"cold_required\",\"done\":true}\n");
    const Http bad = call("POST", "/compute", "[1]");
    EXPECT_EQ(bad.status, 400);  // the caller's fault, before any stream starts
    EXPECT_FALSE(core.logged(QString::fromUtf8("요청 소켓이 닫혀")));
}

TEST_F(AiRoutes, AComputeCallerThatLeavesStopsTheRun) {
    ai.hold = true;
    QTcpSocket sock;
    sock.bind(QHostAddress(kMirror));
    QByteArray got;
    QObject::connect(&sock, &QTcpSocket::readyRead, [&] { got += sock.readAll(); });
    QObject::connect(&sock, &QTcpSocket::connected, [&] {
        const QByteArray body = R"({"prompt":"long"})";
        sock.write("POST /compute HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                   QByteArray::number(body.size()) + "\r\n\r\n" + body);
    });
    sock.connectToHost(QHostAddress(kHost), 9820);
    ASSERT_TRUE(qtWaitFor([&] { return got.contains("partial"); }));
    ASSERT_FALSE(ai.running.isEmpty());
    sock.abort();
    ASSERT_TRUE(qtWaitFor([&] { return ai.stops.contains(ai.running); }));
    EXPECT_TRUE(
        core.logged(QString::fromUtf8("§6bm.3 요청 소켓이 닫혀 실행을 중단한다: ") + ai.running));
}

// ---- the proxy, against the provider stand-in over TLS

class Proxy : public AiRoutes {
  protected:
    void SetUp() override {
        AiRoutes::SetUp();
        ASSERT_TRUE(pki.isValid());
        const QString d = pki.path();
        // A test authority and a certificate for 127.0.0.1 signed by it.
        const QString script =
            QStringLiteral(
                "set -e; cd '%1';"
                "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                "-subj /CN=corvane-test-ca 2>/dev/null;"
                "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr "
                "-subj /CN=127.0.0.1 2>/dev/null;"
                "printf 'subjectAltName=IP:127.0.0.1' > ext;"
                "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                "-out srv.pem -days 2 -extfile ext 2>/dev/null")
                .arg(d);
        ASSERT_EQ(QProcess::execute("sh", {"-c", script}), 0);
        providerLog = d + "/provider.jsonl";
        provider.setProgram(QString::fromStdString(
            vq::test::build_path("devtools/fake_ai/corvane_fake_provider").string()));
        provider.setArguments({"0", providerLog, "--tls", d + "/srv.pem", d + "/srv.key"});
        provider.start();
        ASSERT_TRUE(provider.waitForStarted());
        ASSERT_TRUE(qtWaitFor([&] { return provider.canReadLine(); }));
        port = provider.readLine().trimmed().split(' ').last().toInt();
        ASSERT_GT(port, 0);
        url = std::make_unique<Env>("CORVANE_AI_PROVIDER_URL",
                                    QStringLiteral("https://127.0.0.1:%1").arg(port));
        ca = std::make_unique<Env>("CORVANE_AI_PROVIDER_CA", d + "/ca.pem");
        home = std::make_unique<Env>("HOME", d);
        QDir(d).mkpath(".claude");
        QFile cred(d + "/.claude/.credentials.json");
        ASSERT_TRUE(cred.open(QIODevice::WriteOnly));
        cred.write(R"({"claudeAiOauth":{"accessToken":"sk-host-token-123","expiresAt":1}})");
    }
    void TearDown() override {
        provider.kill();
        provider.waitForFinished();
        AiRoutes::TearDown();
    }
    // curl from this process's user on loopback.
    vq::test::ProcResult curl(const QStringList& args) {
        return vq::test::qtRunProcess("curl", QStringList{"-s", "-m", "20"} + args);
    }
    QList<QByteArray> providerLines() {
        QFile f(providerLog);
        return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().split('\n')
                                           : QList<QByteArray>();
    }

    QTemporaryDir pki;
    QString providerLog;
    QProcess provider;
    int port = 0;
    std::unique_ptr<Env> url, ca, home;
};

const QString kMessages = "http://127.0.0.1:9820/v1/messages";
const QString kAsk = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"%1"}]})";

TEST_F(Proxy, TheHostsLoginReplacesTheCallersAndTheAnswerStreams) {
    const auto r = curl({"-N",
                         "-H",
                         "x-api-key: caller-key",
                         "-H",
                         "Authorization: Bearer caller",
                         "-H",
                         "anthropic-version: 2023-06-01",
                         "-H",
                         "content-type: application/json",
                         "-H",
                         "Cookie: session=caller",
                         "-H",
                         "Proxy-Authorization: Basic eA==",
                         "-H",
                         "X-Forwarded-Host: elsewhere.test",
                         "-H",
                         "X-Stainless-Lang: js",
                         "--data-binary",
                         kAsk.arg("hello"),
                         kMessages + "?beta=true"});
    ASSERT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.contains("event: message_start")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("hi from stub") || r.out.contains("hi fr")) << r.out.toStdString();
    const auto lines = providerLines();
    ASSERT_EQ(lines.size(), 1);
    const auto j = nlohmann::json::parse(lines[0].toStdString());
    EXPECT_EQ(j["authorization"], "Bearer sk-host-token-123");
    EXPECT_EQ(j["x_api_key"], "");
    EXPECT_EQ(j["anthropic_version"], "2023-06-01");
    EXPECT_EQ(j["query"], "beta=true");
    EXPECT_EQ(j["path"], "/v1/messages");
    // Only the headers the messages API reads went on.
    std::vector<std::string> names = j["headers"];
    for (const char* gone : {"cookie", "proxy-authorization", "x-forwarded-host", "x-api-key"})
        EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;
    EXPECT_EQ(std::count(names.begin(), names.end(), "x-stainless-lang"), 1);
    // The token is in no log line.
    for (const QString& l : core.lines)
        EXPECT_FALSE(l.contains("sk-host-token")) << l.toStdString();
}

TEST_F(Proxy, TheFirstEventArrivesBeforeTheProviderEnds) {
    QProcess c;
    c.start("curl", {"-s", "-N", "--data-binary", kAsk.arg("HOLD_AFTER_FIRST"), kMessages});
    QByteArray got;
    ASSERT_TRUE(qtWaitFor([&] {
        got += c.readAllStandardOutput();
        return got.contains("event: message_start");
    }));
    EXPECT_EQ(c.state(), QProcess::Running);  // the provider still holds the stream open
    c.kill();
    c.waitForFinished();
}

TEST_F(Proxy, RefusalsAndFailures) {
    // A provider error status passes through as it is.
    auto r = curl({"-w", "\n%{http_code}", "--data-binary", kAsk.arg("FAIL_429"), kMessages});
    EXPECT_TRUE(r.out.endsWith("\n429")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("stub error 429"));
    // Paths that would take the login elsewhere.
    for (const QString& path :
         {QStringLiteral("/v1/messages/../complete"),
          QStringLiteral("/v1/messages/%2e%2e/complete"), QStringLiteral("/v1/messagesX"),
          QStringLiteral("/v1/messages/a.b")}) {
        r = curl({"--path-as-is", "-w", "\n%{http_code}", "--data-binary", "{}",
                  "http://127.0.0.1:9820" + path});
        EXPECT_TRUE(r.out.endsWith("\n400")) << path.toStdString() << " " << r.out.toStdString();
        EXPECT_TRUE(r.out.contains("\"type\":\"proxy_error\"")) << path.toStdString();
    }
    // Only POST, only the paths a turn needs: the batch API stays out of reach.
    const struct {
        const char* method;
        const char* path;
        const char* status;
    } refused[] = {{"GET", "/v1/messages/batches", "400"},
                   {"DELETE", "/v1/messages/batches/b1", "400"},
                   {"GET", "/v1/messages/batches/b1/results", "400"},
                   {"POST", "/v1/messages/batches", "400"},
                   {"GET", "/v1/messages", "405"},
                   {"PUT", "/v1/messages", "405"}};
    for (const auto& k : refused) {
        r = curl({"-X", k.method, "-w", "\n%{http_code}",
                  QStringLiteral("http://127.0.0.1:9820") + k.path});
        EXPECT_TRUE(r.out.endsWith(QByteArray("\n") + k.status))
            << k.method << " " << k.path << " " << r.out.toStdString();
        EXPECT_TRUE(r.out.contains("\"type\":\"proxy_error\"")) << k.method << " " << k.path;
    }
    // No login on this host.
    QFile::remove(pki.path() + "/.claude/.credentials.json");
    r = curl({"-w", "\n%{http_code}", "--data-binary", kAsk.arg("x"), kMessages});
    EXPECT_EQ(r.out,
              "{\"error\":{\"type\":\"proxy_error\",\"message\":\"host has no Claude "
              "subscription\"}}\n503");
    EXPECT_EQ(providerLines().size(), 1);  // only the 429 reached it
    // The provider down.
    QFile cred(pki.path() + "/.claude/.credentials.json");
    ASSERT_TRUE(cred.open(QIODevice::WriteOnly));
    cred.write(R"({"claudeAiOauth":{"accessToken":"t"}})");
    cred.close();
    provider.kill();
    provider.waitForFinished();
    r = curl({"-w", "\n%{http_code}", "--data-binary", kAsk.arg("x"), kMessages});
    EXPECT_TRUE(r.out.endsWith("\n502")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("\"type\":\"proxy_error\""));
}

TEST(ProxyParts, TokensAndPaths) {
    struct Case {
        const char* json;
        std::optional<QString> token;
    } cases[] = {{R"({"claudeAiOauth":{"accessToken":"abc"}})", QString("abc")},
                 {R"({"claudeAiOauth":{"accessToken":""}})", std::nullopt},
                 {R"({"claudeAiOauth":{"accessToken":7}})", std::nullopt},
                 {R"({"claudeAiOauth":"abc"})", std::nullopt},
                 {R"([1])", std::nullopt},
                 {"not json", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(anthropicTokenFromJson(c.json), c.token) << c.json;
    for (const char* ok : {"/v1/messages", "/v1/messages/count_tokens"})
        EXPECT_TRUE(proxyPathAllowed(ok)) << ok;
    for (const char* no :
         {"/v1/messages/", "/v1/messages/batches", "/v1/messages/batches/msgbatch_01-X",
          "/v1/messages/batches/msgbatch_01-X/results", "/v1/messages/..", "/v1/messages/./x",
          "/v1/messages//x", "/v1/messages/a%2Fb", "/v1/messagesx", "/v1/messages/x?y",
          "/v1/complete"})
        EXPECT_FALSE(proxyPathAllowed(no)) << no;
    for (const char* ok : {"Content-Type", "anthropic-version", "anthropic-beta", "x-app",
                           "X-Stainless-Lang", "user-agent", "accept"})
        EXPECT_TRUE(proxyHeaderPasses(ok)) << ok;
    for (const char* no : {"Cookie", "Proxy-Authorization", "X-Forwarded-Host", "X-Forwarded-For",
                           "authorization", "x-api-key", "host", "forwarded", "x-real-ip"})
        EXPECT_FALSE(proxyHeaderPasses(no)) << no;
}

}  // namespace
}  // namespace ai_routes_test
