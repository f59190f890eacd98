// The approval server with real clients: QNetworkAccessManager and curl for the HTTP
// rules, and the generated hook script run by sh (with curl inside) as the engine runs
// it, against the server on this event loop.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <unistd.h>

#include <csignal>
#include <memory>
#include <stdexcept>

#include "ai/rules/rule_approval.h"
#include "ai/rules/rule_hook_claude.h"
#include "qt_testutil.h"
#include "rules_test_support.h"
#include "util/app_time.h"

namespace vq::app {
namespace {

using Json = nlohmann::ordered_json;
using rulestest::u8;

GateVerdict askVerdict() {
    return {GateDecision::ask, "destructive-confirm", u8("삭제 확인"), u8("파일 삭제(rm)"),
            "rm -rf build"};
}

struct HostFixture : ::testing::Test {
    ManualAppTime time{1'700'000'000'123};
    std::function<GateVerdict(const QString&, const Json&)> judge =
        [](const QString&, const Json&) { return GateVerdict{}; };
    QList<RuleAuditEvent> audits;
    QStringList logs;
    int changes = 0;
    QString current = "turn-thread";
    QList<std::pair<QString, Json>> judged;
    std::unique_ptr<RuleApprovalHost> host;
    QTemporaryDir dir;
    QString settingsPath;

    void SetUp() override {
        RuleApprovalHost::Hooks h;
        h.judge = [this](const QString& tool, const Json& input, const QString&) {
            judged.append({tool, input});
            return judge(tool, input);
        };
        h.changed = [this] { ++changes; };
        h.currentThread = [this] { return current; };
        h.audit = [this](const RuleAuditEvent& e) { audits.append(e); };
        h.log = [this](const QString& l) { logs.append(l); };
        host = std::make_unique<RuleApprovalHost>(time, h);
        host->ensureStarted();
        const QStringList args =
            ClaudeHookAdapter::install(dir.path(), host->endpoint(), host->token());
        ASSERT_EQ(args.size(), 2);
        settingsPath = args[1];
    }

    QString scriptPath() const { return dir.path() + "/rule_hook/vq_rule_hook.sh"; }

    // The hook as the engine runs it: "sh <script>" with the event on stdin.
    std::unique_ptr<QProcess> startHook(const Json& event, const QString& thread = {}) {
        auto p = std::make_unique<QProcess>();
        auto env = QProcessEnvironment::systemEnvironment();
        if (!thread.isEmpty()) env.insert("VQ_HOOK_THREAD", thread);
        p->setProcessEnvironment(env);
        // Its own group, so that a test can kill the script together with its curl.
        p->setChildProcessModifier([] { ::setsid(); });
        p->start("sh", {scriptPath()});
        p->write(QByteArray::fromStdString(event.dump()));
        p->closeWriteChannel();
        return p;
    }
    static Json bashEvent(const char* command) {
        return {{"hook_event_name", "PreToolUse"},
                {"tool_name", "Bash"},
                {"tool_input", {{"command", command}}}};
    }
    static bool finish(QProcess& p) {
        return vq::test::qtWaitFor([&p] { return p.state() == QProcess::NotRunning; });
    }
};

QByteArray denyReasonOf(const QByteArray& answer) {
    const Json j = Json::parse(answer.toStdString());
    EXPECT_EQ(j["hookSpecificOutput"]["hookEventName"], "PreToolUse");
    EXPECT_EQ(j["hookSpecificOutput"]["permissionDecision"], "deny");
    return QByteArray::fromStdString(
        j["hookSpecificOutput"]["permissionDecisionReason"].get<std::string>());
}

TEST_F(HostFixture, RoutesAndTokenOverQtAndCurl) {
    EXPECT_TRUE(host->endpoint().startsWith("http://127.0.0.1:"));
    EXPECT_EQ(host->token().size(), 48);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{48}$").match(host->token()).hasMatch());
    for (const QString& l : logs) EXPECT_FALSE(l.contains(host->token()));

    QNetworkAccessManager nam;
    struct Case {
        const char* name;
        QByteArray method;
        QString path;
        QByteArray token;
        int status;
    };
    const QString port = QString::number(QUrl(host->endpoint()).port());
    const Case cases[] = {
        {"GET", "GET", "/hook/pretooluse", host->token().toLatin1(), 404},
        {"other path", "POST", "/hook/other", host->token().toLatin1(), 404},
        {"no token", "POST", "/hook/pretooluse", "", 403},
        {"wrong token", "POST", "/hook/pretooluse", QByteArray(48, 'a'), 403},
        {"short token", "POST", "/hook/pretooluse", host->token().left(47).toLatin1(), 403},
        {"right token", "POST", "/hook/pretooluse", host->token().toLatin1(), 200},
    };
    for (const auto& c : cases) {
        QNetworkRequest req(QUrl("http://127.0.0.1:" + port + c.path));
        if (!c.token.isEmpty()) req.setRawHeader("X-VQ-Hook-Token", c.token);
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        std::unique_ptr<QNetworkReply> reply(
            nam.sendCustomRequest(req, c.method, QByteArray(R"({"tool_name":"Read"})")));
        ASSERT_TRUE(vq::test::qtWaitFor([&] { return reply->isFinished(); })) << c.name;
        EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), c.status)
            << c.name;
        if (c.status == 200) {
            EXPECT_EQ(reply->readAll(), "{}");
            EXPECT_EQ(reply->header(QNetworkRequest::ContentTypeHeader).toString(),
                      "application/json; charset=utf-8");
        }
    }
    // Only the one good call reached the judge, with an empty input.
    ASSERT_EQ(judged.size(), 1);
    EXPECT_EQ(judged[0].first, "Read");
    EXPECT_EQ(judged[0].second, Json::object());

    // Strict reads and broken bodies, through curl.
    struct Body {
        const char* name;
        QByteArray body;
        const char* wantTool;
        bool failed;
    };
    const Body bodies[] = {
        {"tool_name not a text", R"({"tool_name":5,"tool_input":[1]})", "", false},
        {"not json", "{nope", nullptr, true},
        {"not an object", "[1]", nullptr, true},
        {"over 1 MiB", "{\"tool_name\":\"" + QByteArray(1 << 20, 'x') + "\"}", nullptr, true},
    };
    for (const auto& b : bodies) {
        judged.clear();
        const auto r =
            vq::test::qtRunProcess("curl",
                                   {"-s", "-X", "POST", "-H", "X-VQ-Hook-Token: " + host->token(),
                                    "--data-binary", "@-", host->endpoint()},
                                   b.body);
        ASSERT_EQ(r.code, 0) << b.name;
        if (b.failed) {
            EXPECT_EQ(denyReasonOf(r.out),
                      u8("corvane 규칙 판정에 실패했습니다. 사용자에게 확인하세요.").toUtf8())
                << b.name;
            EXPECT_TRUE(judged.isEmpty()) << b.name;
        } else {
            EXPECT_EQ(r.out, "{}");
            ASSERT_EQ(judged.size(), 1);
            EXPECT_EQ(judged[0].first, u8(b.wantTool));
            EXPECT_EQ(judged[0].second, Json::object());
        }
    }
}

TEST_F(HostFixture, ScriptAllowDenyAndAsk) {
    // allow
    auto allow = startHook(bashEvent("ls"));
    ASSERT_TRUE(finish(*allow));
    EXPECT_EQ(allow->exitCode(), 0);
    EXPECT_EQ(allow->readAllStandardOutput(), "{}");

    // deny at once, recorded
    judge = [](const QString&, const Json&) {
        return GateVerdict{GateDecision::deny, "outbound-publish", u8("외부 발행"), "git push",
                           "git push"};
    };
    auto denied = startHook(bashEvent("git push"));
    ASSERT_TRUE(finish(*denied));
    EXPECT_EQ(denied->exitCode(), 0);
    EXPECT_EQ(denyReasonOf(denied->readAllStandardOutput()),
              u8("corvane 규칙 \"외부 발행\"이 이 호출을 막았습니다(git push).").toUtf8());
    ASSERT_EQ(audits.size(), 1);
    EXPECT_EQ(audits[0].kind, RuleAuditKind::deny);
    EXPECT_EQ(audits[0].tool, "Bash");

    // ask, approved and refused
    judge = [](const QString&, const Json&) { return askVerdict(); };
    for (bool ok : {true, false}) {
        audits.clear();
        auto asked = startHook(bashEvent("rm -rf build"), "room-1");
        ASSERT_TRUE(vq::test::qtWaitFor([&] { return host->pending().size() == 1; }));
        const ApprovalRequest req = host->pending()[0];
        // 128 random bits, never the clock.
        EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(req.id).hasMatch())
            << req.id.toStdString();
        EXPECT_EQ(req.threadId, "room-1");
        EXPECT_EQ(req.at, 1'700'000'000);
        EXPECT_EQ(req.tool, "Bash");
        EXPECT_EQ(req.detected, u8("파일 삭제(rm)"));
        EXPECT_EQ(asked->state(), QProcess::Running);
        host->resolve(req.id, ok);
        ASSERT_TRUE(finish(*asked));
        EXPECT_EQ(asked->exitCode(), 0);
        const QByteArray out = asked->readAllStandardOutput();
        if (ok) {
            EXPECT_EQ(out, "{}");
        } else {
            EXPECT_EQ(denyReasonOf(out), u8("사용자가 승인하지 않았습니다 — corvane 규칙 \"삭제 "
                                            "확인\"(파일 삭제(rm)). 실행하지 "
                                            "말고, 무엇을 하려 했는지 대화로 설명하라.")
                                             .toUtf8());
        }
        EXPECT_TRUE(host->pending().isEmpty());
        ASSERT_EQ(audits.size(), 2);
        EXPECT_EQ(audits[0].kind, RuleAuditKind::ask);
        EXPECT_EQ(audits[1].kind, RuleAuditKind::answer);
        EXPECT_EQ(audits[1].outcome, ok ? "approved" : "denied");
    }
}

TEST_F(HostFixture, SeveralAsksAtOnceCancelAndStaleResolve) {
    judge = [](const QString&, const Json&) { return askVerdict(); };
    // Three open at once in one millisecond: distinct ids, each filed under its thread;
    // a call that names no thread lands in the current one.
    auto a = startHook(bashEvent("rm a"), "t1");
    auto b = startHook(bashEvent("rm b"), "t1");
    auto c = startHook(bashEvent("rm c"));
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return host->pending().size() == 3; }));
    QSet<QString> ids;
    QStringList threads;
    for (const auto& r : host->pending()) {
        ids.insert(r.id);
        threads << r.threadId;
    }
    EXPECT_EQ(ids.size(), 3);
    threads.sort();
    EXPECT_EQ(threads, (QStringList{"t1", "t1", "turn-thread"}));

    // While they wait, the token is in no process's arguments.
    const QByteArray token = host->token().toLatin1();
    QDirIterator procs("/proc", {"[0-9]*"}, QDir::Dirs);
    while (procs.hasNext()) {
        QFile cmdline(procs.next() + "/cmdline");
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        EXPECT_FALSE(cmdline.readAll().contains(token)) << cmdline.fileName().toStdString();
    }

    host->cancelAll("t1");
    ASSERT_TRUE(finish(*a) && finish(*b));
    for (auto* p : {a.get(), b.get()})
        EXPECT_FALSE(denyReasonOf(p->readAllStandardOutput()).isEmpty());
    ASSERT_EQ(host->pending().size(), 1);
    EXPECT_EQ(c->state(), QProcess::Running);

    // The script gives up (killed with its curl): a later answer still clears the entry.
    const QString id = host->pending()[0].id;
    ::kill(-static_cast<pid_t>(c->processId()), SIGKILL);
    ASSERT_TRUE(finish(*c));
    host->resolve(id, true);
    EXPECT_TRUE(host->pending().isEmpty());
    host->resolve("no-such-id", true);  // nothing to do, nothing logged
    EXPECT_TRUE(host->pending().isEmpty());
}

TEST_F(HostFixture, ThrowingJudgeAsksAsGateError) {
    judge = [](const QString&, const Json&) -> GateVerdict { throw std::runtime_error("boom"); };
    auto p = startHook(bashEvent("make"));
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return host->pending().size() == 1; }));
    const auto req = host->pending()[0];
    EXPECT_EQ(req.ruleId, "gate-error");
    EXPECT_EQ(req.ruleTitle, u8("판정 오류"));
    EXPECT_EQ(req.detected, u8("판정기 오류"));
    EXPECT_EQ(req.subject, "make");
    EXPECT_TRUE(logs.contains(u8("rule gate: 판정 오류 → 승인 요청으로 처리 (boom)")));
    host->resolve(req.id, true);
    ASSERT_TRUE(finish(*p));
    EXPECT_EQ(p->readAllStandardOutput(), "{}");
}

TEST_F(HostFixture, NoServerMeansTheScriptRefuses) {
    host.reset();  // the app is gone; the files still point at its port
    auto p = startHook(bashEvent("ls"));
    ASSERT_TRUE(finish(*p));
    EXPECT_EQ(p->exitCode(), 2);
    EXPECT_TRUE(p->readAllStandardOutput().isEmpty());
    EXPECT_EQ(QString::fromUtf8(p->readAllStandardError()),
              u8("corvane 규칙: 승인 창을 띄울 수 없어 이 호출을 막았습니다(호스트 응답 없음). "
                 "사용자에게 "
                 "직접 확인한 뒤 다시 시도하세요."));
}

TEST_F(HostFixture, HookFilesArePrivateAndQuoted) {
    const QString hookDir = dir.path() + "/rule_hook";
    for (const char* name : {"", "vq_rule_hook.sh", "vq_hook_settings.json", "vq_hook_token.hdr"}) {
        const QFileInfo f(*name ? hookDir + "/" + name : hookDir);
        EXPECT_TRUE(f.exists()) << name;
        EXPECT_EQ(f.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup |
                                     QFile::WriteOther | QFile::ExeGroup | QFile::ExeOther),
                  0)
            << name;
    }
    QFile script(scriptPath());
    ASSERT_TRUE(script.open(QIODevice::ReadOnly));
    const QByteArray text = script.readAll();
    EXPECT_FALSE(text.contains(host->token().toLatin1()));
    EXPECT_TRUE(text.startsWith("#!/bin/sh\n"));
    EXPECT_TRUE(text.contains("curl -s -m 86340 -X POST"));

    QFile settings(settingsPath);
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    const QByteArray raw = settings.readAll();
    EXPECT_TRUE(raw.contains("\n  \"hooks\": {\n    \"PreToolUse\": ["));
    const Json j = Json::parse(raw.toStdString());
    const Json& entry = j["hooks"]["PreToolUse"][0];
    EXPECT_EQ(entry["matcher"], "Bash|PowerShell");
    EXPECT_EQ(entry["hooks"][0]["type"], "command");
    EXPECT_EQ(entry["hooks"][0]["timeout"], 86400);
    EXPECT_EQ(entry["hooks"][0]["command"], ("sh '" + scriptPath() + "'").toStdString());

    // A folder name with quotes, blanks and $ survives the shell both in the settings'
    // command and in the script's header file path; every tool is hooked for a guest.
    QTemporaryDir odd;
    const QString weird = odd.path() + "/a'b $(x) `y`@c.d";
    ASSERT_TRUE(QDir().mkpath(weird));
    const auto args = ClaudeHookAdapter::install(weird, host->endpoint(), host->token(), true);
    QFile guestSettings(args[1]);
    ASSERT_TRUE(guestSettings.open(QIODevice::ReadOnly));
    const Json g = Json::parse(guestSettings.readAll().toStdString());
    EXPECT_EQ(g["hooks"]["PreToolUse"][0]["matcher"], "*");
    const auto run = vq::test::qtRunProcess(
        "sh",
        {"-c", QString::fromStdString(
                   g["hooks"]["PreToolUse"][0]["hooks"][0]["command"].get<std::string>())},
        QByteArray::fromStdString(bashEvent("ls").dump()));
    EXPECT_EQ(run.code, 0) << run.err.toStdString();
    EXPECT_EQ(run.out, "{}");
}

}  // namespace
}  // namespace vq::app
