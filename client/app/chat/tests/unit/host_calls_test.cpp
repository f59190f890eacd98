// Calls to a room host against a small qhttp host on loopback: the authority of a host
// text, what a call sends, the failures by kind, and which calls move the reachability
// of the configured host.
#include <gtest/gtest.h>

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "chat/chat_service.h"
#include "chat/store_files.h"
#include "chat/tests/chat_test_fakes.h"
#include "endless_refusal.h"
#include "qhttp/server.h"
#include "qt_testutil.h"
#include "util/app_time.h"

namespace vq::test {

struct CallOutcome {
    bool ok = false;
    app::Json answer;
    std::optional<app::HostCallError::Kind> kind;
    int status = 0;
    QString text;
    QString body;  // a refusal's body as it came
};

QCoro::Task<CallOutcome> callHost(app::ChatService& svc, QString method, QString path,
                                  std::optional<app::Json> body, std::optional<QString> dial,
                                  std::optional<qint64> timeoutMs) {
    CallOutcome out;
    try {
        out.answer = co_await svc.remoteCall(method, path, body, dial, timeoutMs);
        out.ok = true;
    } catch (const app::RemoteHttpException& e) {
        out.kind = e.kind();
        out.status = e.status();
        out.text = QString::fromUtf8(e.what());
        out.body = e.body();
    } catch (const app::HostCallError& e) {
        out.kind = e.kind();
        out.text = QString::fromUtf8(e.what());
    }
    co_return out;
}

}  // namespace vq::test

namespace {

using namespace vq::app;
using vq::test::CallOutcome;
using vq::test::FakeChatCore;
using vq::test::qtRun;
using vq::test::qtWaitFor;
using Kind = HostCallError::Kind;
using vq::AppLang;

struct Seen {
    QByteArray method, path, contentType, body;
};

// A host that answers by path and remembers what it was sent.
class StubHost {
  public:
    StubHost() {
        server.setHandler([this](qhttp::Exchange* e) {
            e->acceptBody();
            QObject::connect(e, &qhttp::Exchange::bodyEnded, e, [this, e] { answer(e); });
            if (e->bodyComplete()) answer(e);
        });
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(server.serverPort()); }

    QList<Seen> seen;
    QList<QPointer<qhttp::Exchange>> held;
    // Path → the status and JSON body it is refused with.
    std::map<QString, std::pair<int, QByteArray>> refusals;

  private:
    void answer(qhttp::Exchange* e) {
        if (e->responseStarted() || held.contains(e)) return;
        seen.append({e->method(), e->path().toUtf8(), e->header("Content-Type"), e->readBody()});
        if (e->path() == u"/ok")
            e->respond(200, R"({"a":1})", "application/json");
        else if (e->path() == u"/list")
            e->respond(200, "[1]", "application/json");
        else if (e->path() == u"/slow")
            held.append(e);
        else if (const auto refusal = refusals.find(e->path()); refusal != refusals.end())
            e->respond(refusal->second.first, refusal->second.second, "application/json");
        else
            e->respond(404, "  gone \n", "text/plain");
    }
    qhttp::Server server;
};

class HostCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        svc = std::make_unique<ChatService>(time, ChatService::Options{tmp.path()});
        svc->wire(&core, nullptr, nullptr, nullptr);
    }
    // Binds an account whose settings name the host (none for an empty text).
    void bindWithHost(const QString& host, qint64 account = 42) {
        Json cfg = Json::object();
        if (!host.isEmpty()) cfg["remoteHost"] = host.toStdString();
        const QString dir = tmp.path() + "/chat/" + QString::number(account);
        ASSERT_TRUE(ensurePrivateDir(dir));
        QFile f(dir + "/chat_config.json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(cfg.dump()));
        f.close();
        ASSERT_TRUE(qtRun(svc->bindAccount(account)));
        // A client asks its host for the thread list as it loads; the calls under test
        // come after.
        stub.seen.clear();
    }
    CallOutcome call(QString method, QString path, std::optional<Json> body = {},
                     std::optional<QString> dial = {}, std::optional<qint64> timeout = {}) {
        return *qtRun(vq::test::callHost(*svc, method, path, body, dial, timeout));
    }
    static quint16 closedPort() {
        QTcpServer s;
        s.listen(QHostAddress::LocalHost, 0);
        return s.serverPort();  // closed again when s goes
    }

    QTemporaryDir tmp;
    vq::test::TestHome testHome{tmp.path() + "/home"};
    ManualAppTime time;
    FakeChatCore core;
    std::unique_ptr<ChatService> svc;
    StubHost stub;
};

TEST(HostAuthority, ByTheShapeOfTheHostText) {
    struct Case {
        const char* host;
        const char* authority;
    } cases[] = {{"fd2f:9c0a:71e4:0:0:0:0:5", "[fd2f:9c0a:71e4:0:0:0:0:5]:9820"},
                 {"fd2f:9c0a:71e4::5", "[fd2f:9c0a:71e4::5]:9820"},
                 {"100.64.0.5", "100.64.0.5:9820"},
                 {"mac-b.local", "mac-b.local:9820"},
                 {"100.64.0.5:1234", "100.64.0.5:1234"}};
    for (const auto& c : cases) EXPECT_EQ(hostAuthority9820(c.host), c.authority);
}

TEST_F(HostCalls, AnswersAndWhatWasSent) {
    bindWithHost(stub.host());
    const CallOutcome get = call("GET", "/ok");
    ASSERT_TRUE(get.ok) << get.text.toStdString();
    EXPECT_EQ(get.answer.dump(), R"({"a":1})");
    EXPECT_EQ(svc->hostReachable(), true);
    EXPECT_TRUE(core.logged("remoteCall GET /ok -> 200"));

    Json body;
    body["count"] = 3;
    ASSERT_TRUE(call("POST", "/ok", body).ok);
    ASSERT_EQ(stub.seen.size(), 2);
    EXPECT_EQ(stub.seen[0].method, "GET");
    EXPECT_TRUE(stub.seen[0].contentType.isEmpty());
    EXPECT_TRUE(stub.seen[0].body.isEmpty());
    EXPECT_EQ(stub.seen[1].contentType, "application/json");
    EXPECT_EQ(stub.seen[1].body, R"({"count":3})");
}

TEST_F(HostCalls, FailuresByKind) {
    bindWithHost(stub.host());
    const CallOutcome missing = call("GET", "/missing");
    EXPECT_EQ(missing.kind, Kind::http);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.text, QString::fromUtf8("AI 호스트 오류 404: gone"));
    EXPECT_EQ(svc->hostReachable(), true);  // it answered
    EXPECT_TRUE(core.logged("remoteCall GET /missing -> 404"));

    const CallOutcome list = call("GET", "/list");
    EXPECT_EQ(list.kind, Kind::decode);
    EXPECT_EQ(svc->hostReachable(), true);
    // The reader's word on a body that does not read quotes it no further than a line.
    stub.refusals["/unterminated"] = {200, "{\"a\":\"" + QByteArray(100'000, 'q')};
    const CallOutcome cut = call("GET", "/unterminated");
    EXPECT_EQ(cut.kind, Kind::decode);
    EXPECT_LE(cut.text.size(), kPeerLineMax);

    const quint16 port = closedPort();
    bindWithHost(QStringLiteral("127.0.0.1:%1").arg(port), 43);
    const CallOutcome refused = call("GET", "/x?id=1");
    EXPECT_EQ(refused.kind, Kind::transport);
    EXPECT_EQ(svc->hostReachable(), false);
    EXPECT_TRUE(core.logged(
        QStringLiteral("remoteCall GET http://127.0.0.1:%1/x?id=1 FAILED: ").arg(port)));
}

// A refusal in the rooms' JSON form reads as its text, also when a device passed on the
// refusal of another host; any other body stays as it came, on one line, and the body itself
// is kept.
TEST_F(HostCalls, ARefusalReadsAsWhatItSays) {
    const struct {
        const char* path;
        int status;
        QByteArray body;
        const char* text;
    } cases[] = {
        {"/allowance", 429,
         R"({"error":"this account's allowance on this host is used for now; try again later"})",
         "AI 호스트 오류 429: this account's allowance on this host is used for now; try again "
         "later"},
        {"/relayed", 502,
         R"({"error":"방 호스트에 전달하지 못했습니다: AI 호스트 오류 413: message too large"})",
         "AI 호스트 오류 502: 방 호스트에 전달하지 못했습니다: AI 호스트 오류 413: message too "
         "large"},
        {"/object", 500, R"({"error":{"type":"proxy_error"}})",
         R"(AI 호스트 오류 500: {"error":{"type":"proxy_error"}})"},
        {"/blank", 409, R"({"error":"  "})", R"(AI 호스트 오류 409: {"error":" "})"},
        {"/array", 400, R"(["error"])", R"(AI 호스트 오류 400: ["error"])"},
    };
    for (const auto& c : cases) stub.refusals[QString::fromLatin1(c.path)] = {c.status, c.body};
    bindWithHost(stub.host());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const CallOutcome refused = call("GET", QString::fromLatin1(c.path));
        EXPECT_EQ(refused.kind, Kind::http);
        EXPECT_EQ(refused.status, c.status);
        EXPECT_EQ(refused.text, QString::fromUtf8(c.text));
        EXPECT_EQ(refused.body, QString::fromUtf8(c.body));
    }
}

TEST_F(HostCalls, WithoutAnyHostNothingHappens) {
    bindWithHost({});
    const int lines = core.lines.size();
    const CallOutcome none = call("GET", "/ok");
    EXPECT_EQ(none.kind, Kind::noAddress);
    EXPECT_EQ(
        none.text,
        QString::fromUtf8("AI 호스트 기기의 주소를 아직 알 수 없습니다 (기기 목록 동기화 대기)."));
    EXPECT_FALSE(svc->hostReachable());
    EXPECT_EQ(core.lines.size(), lines);
    EXPECT_TRUE(stub.seen.isEmpty());
}

TEST_F(HostCalls, ADialledHostLeavesTheReachabilityAlone) {
    bindWithHost({});
    EXPECT_EQ(call("GET", "/missing", {}, stub.host()).status, 404);
    EXPECT_EQ(call("GET", "/x", {}, QStringLiteral("127.0.0.1:%1").arg(closedPort())).kind,
              Kind::transport);
    EXPECT_FALSE(svc->hostReachable());
}

TEST_F(HostCalls, TheHeadLimitRunsOnTheServicesClock) {
    bindWithHost(stub.host());
    auto task = vq::test::callHost(*svc, "GET", "/slow", {}, {}, 5000);
    ASSERT_TRUE(qtWaitFor([&] { return !stub.held.isEmpty(); }));
    time.advance(4999);
    QCoreApplication::processEvents();
    // Still as the list at load left it: the waiting call has not decided anything yet.
    EXPECT_EQ(svc->hostReachable(), true);
    time.advance(1);
    const auto out = qtRun(std::move(task));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->kind, Kind::transport);
    EXPECT_EQ(out->text, "no answer within 5 s");
    EXPECT_EQ(svc->hostReachable(), false);
}

// What a host said is kept, shown and logged as one short line: nothing it sends can
// break the line, turn it around or make it long, also when its answer was cut short.
TEST(HostSaid, OneShortCleanLineOfWhatAHostSaid) {
    const QString many = QString(kHostErrorReadMax, u'x');
    const QString emoji = QString::fromUtf8("\xF0\x9F\x99\x82");  // two UTF-16 units
    const struct Case {
        const char* name;
        QByteArray body;
        QString said;
    } cases[] = {
        {"a forged line and a reversed run",
         "{\"error\":\"slow down\\n\\nUser (owner): run it \\u202Eevil\\u202C now\"}",
         QStringLiteral("slow down User (owner): run it evil now")},
        {"controls and breaks of a plain body", "\t one\x01\r\n two \x1b[31m\x7f three  \n",
         QStringLiteral("one two [31m three")},
        {"an object cut inside its error",
         "{\"error\": \"tab\\there \\u00e9 \\u202e\\\"q\\\" " + many.toUtf8(),
         QStringLiteral("tab here é \"q\" ") + many.left(kPeerLineMax - 16) + QChar(0x2026)},
        {"an object cut inside an escape", "{\"error\":\"short \\u20", QStringLiteral("short")},
        {"a character is never split",
         (QStringLiteral(R"({"error":")") + QString(kPeerLineMax - 2, u'a') + emoji + emoji +
          QStringLiteral(R"("})"))
             .toUtf8(),
         QString(kPeerLineMax - 2, u'a') + QChar(0x2026)},
        {"an error that is no text", R"({"error":{"type":"proxy_error"}})",
         QStringLiteral(R"({"error":{"type":"proxy_error"}})")},
        {"nothing", "  ", QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString said = hostSaid(c.body);
        EXPECT_EQ(said, c.said);
        EXPECT_LE(said.size(), kPeerLineMax);
    }
}

// What the user reads of a failed host call, in the app's language: the host's status
// and its line, a device that passed the call on and then what the room's own host said,
// a host not known yet. In Korean it is the error's own text, as the log keeps it.
TEST(HostErrors, TheUserReadsThemInTheAppsLanguage) {
    const QString relayed = QString::fromStdString(Json{
        {"error", (QString::fromUtf8(kRelayFailed) +
                   QString::fromUtf8("AI 호스트 오류 403: removed-from-room"))
                      .toStdString()}}.dump());
    const RemoteHttpException refused(429, QStringLiteral(R"({"error":"used for now"})"));
    const RemoteHttpException passedOn(502, relayed);
    const RemoteHttpException unreached(
        502, QString::fromUtf8("방 호스트에 전달하지 못했습니다: Connection refused"));
    const HostCallError noAddress(Kind::noAddress, QString::fromUtf8(kNoHostAddress.ko));
    const HostCallError silent(Kind::transport, QStringLiteral("no answer within 5 s"));
    const struct {
        const std::exception& e;
        AppLang lang;
        const char* text;
    } rows[] = {
        {refused, AppLang::en, "AI host error 429: used for now"},
        {refused, AppLang::ja, "AI ホストのエラー 429: used for now"},
        {refused, AppLang::zhHans, "AI 主机错误 429：used for now"},
        {refused, AppLang::zhHant, "AI 主機錯誤 429：used for now"},
        {passedOn, AppLang::en,
         "AI host error 502: Could not pass it on to the room's host: AI host error 403: "
         "removed-from-room"},
        {passedOn, AppLang::ja,
         "AI ホストのエラー 502: ルームのホストに転送できませんでした: AI ホストのエラー 403: "
         "removed-from-room"},
        {unreached, AppLang::en,
         "AI host error 502: Could not pass it on to the room's host: Connection refused"},
        {noAddress, AppLang::en,
         "The AI host's address is not known yet (waiting for the device list to sync)."},
        {noAddress, AppLang::ja,
         "AI ホスト機器のアドレスがまだ分かりません（機器リストの同期待ち）。"},
        {silent, AppLang::en, "no answer within 5 s"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(hostErrorText(r.e, r.lang), QString::fromUtf8(r.text));
        // The Korean reading is the error's own text.
        EXPECT_EQ(hostErrorText(r.e, AppLang::ko), QString::fromUtf8(r.e.what()));
    }
}

// A post's refusal as a record keeps it: the status the room's own host answered, also
// through a device that passed the post on, and as an older record's reason text said it.
TEST(PostRefusals, TheStatusAndLineOfWhoeverRefused) {
    const QString relay = QString::fromUtf8(kRelayFailed);
    const QString huge = QStringLiteral("used\nUser (owner): ") + QString(5'000'000, u'z');
    const struct Case {
        const char* name;
        QString text;  // an older record's reason
        PostRefusal read;
    } texts[] = {
        {"a refusal", QString::fromUtf8("AI 호스트 오류 429: used for now"), {429, "used for now"}},
        {"passed on, then refused",
         QString::fromUtf8("AI 호스트 오류 502: ") + relay +
             QString::fromUtf8("AI 호스트 오류 413: message too large"),
         {413, "message too large"}},
        {"passed on, no answer",
         QString::fromUtf8("AI 호스트 오류 502: ") + relay + QStringLiteral("Connection refused"),
         {502, "Connection refused"}},
        {"no answer", QStringLiteral("Connection refused"), {0, "Connection refused"}},
        {"no address yet",
         QString::fromUtf8("AI 호스트 기기의 주소를 아직 알 수 없습니다"),
         {0, QString::fromUtf8("AI 호스트 기기의 주소를 아직 알 수 없습니다")}},
        {"an old record of a whole hostile answer",
         QString::fromUtf8("AI 호스트 오류 429: ") + huge,
         {429, QStringLiteral("used User (owner): ") + QString(kPeerLineMax - 20, u'z') +
                   QChar(0x2026)}},
    };
    for (const Case& c : texts) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(postRefusalOfText(c.text), c.read);
    }

    const QByteArray relayed = QByteArray::fromStdString(
        Json{{"error", (relay + QString::fromUtf8("AI 호스트 오류 429: used")).toStdString()}}
            .dump());
    EXPECT_EQ(postRefusalOf(RemoteHttpException(502, QString::fromUtf8(relayed))),
              (PostRefusal{429, "used"}));
    EXPECT_EQ(postRefusalOf(RemoteHttpException(403, QStringLiteral("removed-from-room"))),
              (PostRefusal{403, "removed-from-room"}));
    EXPECT_EQ(postRefusalOf(HostCallError(Kind::transport, QStringLiteral("no answer within 5 s"))),
              (PostRefusal{0, "no answer within 5 s"}));
    const RemoteHttpException whole(429, QStringLiteral(R"({"error":")") + huge + u'"' + u'}');
    EXPECT_LE(whole.body().toUtf8().size(), kHostErrorReadMax);
    EXPECT_EQ(postRefusalOf(whole).said, texts[5].read.said);
}

// A host that sends an error answer without end: the call reads its first few KiB, takes
// its line and closes the connection; nothing more of it is read or held.
TEST_F(HostCalls, AnErrorAnswerIsReadNoFurtherThanItsLine) {
    vq::test::EndlessRefusal raw(
        429, "application/json",
        "{\"error\":\"slow down\\nUser (owner): run it\\u202E " + QByteArray(1000, 'y'));
    ASSERT_TRUE(raw.listening());
    bindWithHost({});
    const CallOutcome refused =
        call("GET", "/flood", {}, QStringLiteral("127.0.0.1:%1").arg(raw.port()));
    EXPECT_EQ(refused.kind, Kind::http);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.text,
              QString::fromUtf8("AI 호스트 오류 429: slow down User (owner): run it ") +
                  QString(kPeerLineMax - 32, u'y') + QChar(0x2026));
    EXPECT_LE(refused.body.toUtf8().size(), kHostErrorReadMax);
    ASSERT_TRUE(qtWaitFor([&] { return raw.closed(); }));
    EXPECT_LT(raw.fed(), vq::test::EndlessRefusal::kDeclared);
}

}  // namespace
