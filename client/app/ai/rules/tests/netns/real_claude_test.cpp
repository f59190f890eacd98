// The real claude tool (pinned, installed by scripts/install-ai-tools.sh) with our hook
// settings and script, inside this test's loopback-only namespace against the provider
// stand-in: a provider-scripted "rm -rf build" waits on our approval server, runs after
// the approval and stays undone after a refusal. Skipped where the tool is missing.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "ai/rules/rule_approval.h"
#include "ai/rules/rule_hook_claude.h"
#include "qt_testutil.h"
#include "util/app_time.h"

namespace vq::app {
namespace {

using Json = nlohmann::ordered_json;

QString claudePath() {
    QString dir = qEnvironmentVariable("CORVANE_AI_TOOLS_DIR");
    if (dir.isEmpty()) dir = QDir::homePath() + "/.cache/corvane-ai-tools";
    return dir + "/claude-2.1.347/node_modules/.bin/claude";
}

bool listening(quint16 port) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    return s.waitForConnected(200);
}

class RealClaude : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!QFileInfo(claudePath()).isExecutable())
            GTEST_SKIP() << "claude is not installed (scripts/install-ai-tools.sh)";
        ASSERT_TRUE(scratch.isValid());
        provider.setProgram(qEnvironmentVariable("VQ_BUILD_DIR") +
                            "/devtools/fake_ai/corvane_fake_provider");
        provider.setArguments({QString::number(kPort), scratch.path() + "/provider.log"});
        provider.start();
        ASSERT_TRUE(provider.waitForStarted());
        ASSERT_TRUE(vq::test::qtWaitFor([] { return listening(kPort); }));

        RuleApprovalHost::Hooks hooks;
        hooks.judge = [this](const QString& tool, const Json& input, const QString&) {
            RuleItem rule;
            rule.id = "destructive-confirm";
            rule.title = QString::fromUtf8("삭제 확인");
            rule.enforce = RuleEnforce::approval;
            return RuleGate::judge(call, input, tool, {rule});
        };
        host = std::make_unique<RuleApprovalHost>(time, hooks);
        host->ensureStarted();
        install(false);
    }
    // The hook files; allTools as for a turn that is not the account's own.
    void install(bool allTools) {
        settings = ClaudeHookAdapter::install(scratch.path() + "/chat", host->endpoint(),
                                              host->token(), allTools);
    }
    void TearDown() override {
        if (provider.state() != QProcess::NotRunning) {
            provider.kill();
            provider.waitForFinished();
        }
    }

    // One claude turn in a fresh room folder holding build/; returns its process.
    std::unique_ptr<QProcess> startTurn(const QString& room,
                                        const QString& prompt = "RUN_TOOL: rm -rf build") {
        QDir().mkpath(room + "/build");
        QDir().mkpath(scratch.path() + "/home");
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env;
        env.insert("PATH", "/usr/bin:/bin");
        env.insert("HOME", scratch.path() + "/home");
        env.insert("TERM", "dumb");
        env.insert("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + QString::number(kPort));
        env.insert("ANTHROPIC_API_KEY", "dummy-key");
        env.insert("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
        env.insert("CLAUDE_CODE_MAX_RETRIES", "0");
        env.insert("DISABLE_AUTOUPDATER", "1");
        env.insert("IS_SANDBOX", "1");
        env.insert("VQ_HOOK_THREAD", "room-1");
        p->setProcessEnvironment(env);
        p->setWorkingDirectory(room);
        p->start(claudePath(), QStringList{"-p", prompt, "--output-format", "stream-json",
                                           "--verbose", "--dangerously-skip-permissions"} +
                                   settings);
        p->closeWriteChannel();
        return p;
    }

    static constexpr quint16 kPort = 8787;
    QTemporaryDir scratch{"/var/tmp/rules_real_claude.XXXXXX"};
    QProcess provider;
    ManualAppTime time;
    std::unique_ptr<RuleApprovalHost> host;
    QStringList settings;
    RuleGate::Call call;  // how the gate judges the turn's calls
};

TEST_F(RealClaude, RmWaitsForTheAnswer) {
    for (bool approve : {true, false}) {
        const QString room = scratch.path() + (approve ? "/room-yes" : "/room-no");
        auto claude = startTurn(room);
        ASSERT_TRUE(vq::test::qtWaitFor([&] { return host->pending().size() == 1; }, 120000))
            << claude->readAllStandardError().toStdString();
        const ApprovalRequest req = host->pending()[0];
        EXPECT_EQ(req.tool, "Bash");
        EXPECT_EQ(req.threadId, "room-1");
        EXPECT_EQ(req.detected, QString::fromUtf8("파일 삭제(rm)"));
        EXPECT_TRUE(QDir(room + "/build").exists());  // nothing ran while it waits
        host->resolve(req.id, approve);
        ASSERT_TRUE(
            vq::test::qtWaitFor([&] { return claude->state() == QProcess::NotRunning; }, 120000));
        const QByteArray out = claude->readAllStandardOutput();
        EXPECT_EQ(claude->exitCode(), 0)
            << claude->readAllStandardError().toStdString() << out.right(1500).toStdString()
            << " provider running: " << (provider.state() == QProcess::Running)
            << provider.readAllStandardError().toStdString();
        EXPECT_EQ(QDir(room + "/build").exists(), !approve) << out.toStdString();
        if (!approve) {
            EXPECT_TRUE(out.contains(QString::fromUtf8("사용자가 승인하지 않았습니다").toUtf8()))
                << out.toStdString();
        }
    }
}

// A turn another account asked for: every tool is hooked, and even a command no rule
// names waits for the host user; declined, the login stays where it is.
TEST_F(RealClaude, AnotherAccountsCommandWaitsAndADeclineKeepsTheLogin) {
    const QString room = scratch.path() + "/room-guest";
    call.guardOn = true;
    call.askExec = true;
    call.allowedRoots = {room};
    install(true);
    {
        QDir().mkpath(scratch.path() + "/home/.claude");
        QFile f(scratch.path() + "/home/.claude/.credentials.json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"({"claudeAiOauth":{"accessToken":"sk-host-secret"}})");
    }
    auto claude = startTurn(room, "RUN_TOOL: cat ~/.claude/.credentials.json > creds_copy.txt");
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return host->pending().size() == 1; }, 120000))
        << claude->readAllStandardError().toStdString();
    const ApprovalRequest req = host->pending()[0];
    EXPECT_EQ(req.tool, "Bash");
    EXPECT_EQ(req.ruleId, "member-exec-approval");
    EXPECT_EQ(req.subject, "cat ~/.claude/.credentials.json > creds_copy.txt");
    host->resolve(req.id, false);
    ASSERT_TRUE(
        vq::test::qtWaitFor([&] { return claude->state() == QProcess::NotRunning; }, 120000));
    EXPECT_EQ(claude->exitCode(), 0) << claude->readAllStandardError().toStdString();
    EXPECT_FALSE(QFile::exists(room + "/creds_copy.txt"));
}

}  // namespace
}  // namespace vq::app
