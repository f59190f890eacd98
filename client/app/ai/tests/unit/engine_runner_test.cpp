// One-shot engine runs with real child processes through the real login shell: the
// stand-in engine, copied as claude, codex, gemini and agy into the HOME of the test,
// logs how it was called and plays the scenario the prompt names.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include "ai/run/engine_process.h"
#include "ai_test_support.h"
#include "util/u8.h"

namespace vq::app {
namespace {

using namespace aitest;

struct Rig {
    explicit Rig(bool withTools = true) : home(withTools) {}
    FakeHome home;
    TestCore core;
    EngineContext ctx;
    RunRegistry runs;
    EngineRunner runner{AppTime::system(), core, ctx, runs};

    RunRequest request(const QString& prompt, const QString& key = "thread-1") {
        RunRequest r;
        r.prompt = prompt;
        r.cancelKey = key;
        r.cwd = home.roomQ();
        return r;
    }
    Outcome run(const QString& engine, RunRequest req) {
        ctx.engineId = engine;
        return runToEnd(runner, std::move(req));
    }
};

// What reaches the engine: the argument list (empty elements kept, odd ones whole), the
// working folder, the borrowed-inference variables.
TEST(EngineRun, ArgumentsFolderAndEnvironmentReachTheEngine) {
    Rig rig;
    struct Case {
        const char* name;
        const char* engine;
        bool chatOnly = false;
        std::optional<QString> model = std::nullopt;
        std::optional<QString> session = std::nullopt;
        bool guestNoExec = false;
        QStringList wantArgs;
    };
    const QString evil = "$(touch pwned); `touch pwned2` 'q\" x";
    const Case cases[] = {
        {"claude tool-less: the empty --tools value arrives",
         "claude",
         true,
         std::nullopt,
         std::nullopt,
         false,
         {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
          "--tools", ""}},
        {"claude no-exec guest with a model",
         "claude",
         false,
         "opus",
         std::nullopt,
         true,
         {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
          "--dangerously-skip-permissions", "--disallowedTools",
          "Bash BashOutput KillShell KillBash Task", "--settings", "hook.json", "--model", "opus"}},
        {"codex resume: a session id is one argument, never shell text",
         "codex",
         false,
         "high",
         evil,
         false,
         {"exec", "resume", evil, "--json", "--dangerously-bypass-approvals-and-sandbox",
          "--skip-git-repo-check", "-", "-c", "model_reasoning_effort=high"}},
        {"agy conversation",
         "antigravity",
         false,
         "nope",
         "conv-7",
         false,
         {"--output-format", "stream-json", "--dangerously-skip-permissions", "--conversation",
          "conv-7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.ctx.guestStore = c.guestNoExec;
        rig.ctx.guestMayExecute = !c.guestNoExec;
        // A member store's run goes ahead only under the rule hook: its arguments follow
        // the engine's own.
        rig.ctx.installRuleHook = nullptr;
        if (c.guestNoExec)
            rig.ctx.installRuleHook = [](const AiEngineSpec&, const HookAsk&) {
                RunHook hook;
                hook.args = {"--settings", "hook.json"};
                hook.run = "run-1";
                return hook;
            };
        auto req = rig.request("hello\nlast line here\n\n");
        req.chatOnly = c.chatOnly;
        req.model = c.model;
        req.session = c.session;
        const size_t before = rig.home.calls().size();
        Outcome out = rig.run(c.engine, req);
        ASSERT_TRUE(out.result) << out.error.toStdString() << out.setup.toStdString();
        const auto calls = rig.home.calls();
        ASSERT_EQ(calls.size(), before + 1);
        const Json& call = calls.back();
        EXPECT_EQ(toQStringList(call["argv"]), c.wantArgs);
        EXPECT_EQ(call["cwd"], rig.home.room().string());
        // Its temporary folder was the user's to write in, and is gone with the run.
        const std::string tmp = call["env"]["TMPDIR"].get<std::string>();
        EXPECT_TRUE(tmp.starts_with((QDir::tempPath() + "/corvane-run-").toStdString())) << tmp;
        EXPECT_FALSE(fs::exists(tmp));
        EXPECT_EQ(call["prompt"], "hello\nlast line here\n\n");
        EXPECT_FALSE(call["env"].contains("ANTHROPIC_BASE_URL"));
        // claude never reads an "@path" of the prompt on its own.
        EXPECT_EQ(call["env"].value("CLAUDE_CODE_DISABLE_FILE_MENTIONS", ""),
                  std::string(c.engine) == "claude" ? "1" : "");
        // Tool-less and no-exec runs report no shell action.
        EXPECT_EQ(out.result->actions.isEmpty(), c.chatOnly || c.guestNoExec);
        // The engine leads a process group of its own.
        EXPECT_EQ(call["pgid"], call["pid"]);
    }
    EXPECT_FALSE(fs::exists(rig.home.room() / "pwned"));
    EXPECT_FALSE(fs::exists(rig.home.room() / "pwned2"));
    EXPECT_TRUE(rig.core.logged("runAi RESUME codex session="));

    // With no rules wired, a member store's run starts nothing and says why.
    rig.ctx.installRuleHook = nullptr;
    rig.ctx.guestStore = true;
    const size_t before = rig.home.calls().size();
    const Outcome refused = rig.run("claude", rig.request("hello"));
    EXPECT_FALSE(refused.result);
    EXPECT_TRUE(refused.setup.isEmpty());
    EXPECT_TRUE(refused.error.contains(u8("안전장치"))) << refused.error.toStdString();
    EXPECT_EQ(rig.home.calls().size(), before);
    rig.ctx.guestStore = false;

    // Borrowed inference with a local tool: its base URL is the room host, its key a
    // placeholder.
    rig.ctx.guestStore = false;
    rig.ctx.borrowed = true;
    rig.ctx.hostAuthority = [] {
        return std::optional<QString>("[fd2f:9c0a:71e4:0:0:0:0:7]:9820");
    };
    Outcome out = rig.run("claude", rig.request("borrow it"));
    ASSERT_TRUE(out.result) << out.error.toStdString();
    const Json env = rig.home.calls().back()["env"];
    EXPECT_EQ(env["ANTHROPIC_BASE_URL"], "http://[fd2f:9c0a:71e4:0:0:0:0:7]:9820");
    EXPECT_EQ(env["ANTHROPIC_API_KEY"], EngineRunner::kBorrowedApiKey);
    EXPECT_TRUE(rig.core.logged(u8("runAi → TIER-1 (local ")));
    // ... and before the device list knows the host, a clear error.
    rig.ctx.hostAuthority = [] { return std::optional<QString>(); };
    out = rig.run("claude", rig.request("borrow it"));
    EXPECT_EQ(out.error,
              u8("공유 AI 호스트의 주소를 아직 알 수 없습니다 (기기 목록 동기화 대기)."));
}

// Each run has a temporary folder of its own (the engine's TMPDIR), owner only, and what
// the engine left there goes with the run.
TEST(EngineRun, EachRunHasItsOwnTemporaryFolderThatGoesWithIt) {
    Rig rig;
    QStringList seen;
    for (int i = 0; i < 2; ++i) {
        Outcome out = rig.run("claude", rig.request("hello"));
        ASSERT_TRUE(out.result) << out.error.toStdString();
        const QString tmp =
            QString::fromStdString(rig.home.calls().back()["env"]["TMPDIR"].get<std::string>());
        EXPECT_TRUE(tmp.startsWith(QDir::tempPath() + "/corvane-run-")) << tmp.toStdString();
        EXPECT_FALSE(QFileInfo::exists(tmp)) << tmp.toStdString();
        seen << tmp;
    }
    EXPECT_NE(seen[0], seen[1]);
}

// The answer of each dialect's default turn, codex's model from its own session log.
TEST(EngineRun, AnswersOfEachDialect) {
    Rig rig;
    struct Case {
        const char* engine;
        std::optional<QString> model;
        QString reply;
        std::optional<QString> wantModel;
        bool wantSession;
    };
    const Case cases[] = {
        {"claude", std::nullopt, "fake-claude: say hi", QString("claude-fake-sonnet"), false},
        {"codex", QString("high"), "fake-codex: say hi", u8("gpt-5.5 · high"), true},
        {"antigravity", std::nullopt, "fake-agy: say hi", QString("gemini-3.8-flash-medium"), true},
        {"gemini", std::nullopt, "[Bash] ls -la\nfake-gemini: say hi", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engine);
        auto req = rig.request("please\nsay hi");
        req.model = c.model;
        Outcome out = rig.run(c.engine, req);
        ASSERT_TRUE(out.result) << out.error.toStdString() << out.setup.toStdString();
        EXPECT_EQ(out.result->text, c.reply);
        EXPECT_EQ(out.result->model, c.wantModel);
        EXPECT_EQ(out.result->sessionId.has_value(), c.wantSession);
        EXPECT_FALSE(out.result->stopped);
        if (std::string(c.engine) != "gemini") {
            EXPECT_EQ(out.result->actions, (QList<AiAction>{{"Bash", "ls -la"}}));
        }
        EXPECT_FALSE(out.progress.isEmpty());
        EXPECT_EQ(out.progress.last(), c.reply);
    }
    EXPECT_TRUE(rig.core.logged(u8("runAi codex answered model=gpt-5.5 · high session=fake-")));
}

// A missing, crashed or failing engine reads as what the user must do, or as the
// engine's own error; a custom command runs as the user wrote it.
TEST(EngineRun, FailuresReadAsSetupOrErrorTexts) {
    const auto& claude = AiEngineSpec::byId("claude");
    struct Case {
        const char* name;
        const char* engine;
        const char* prompt;
        QString custom;
        QString setup, error, reply;
    };
    const Case cases[] = {
        {"signal 4 with its hint", "claude", "SCENARIO: crash_ill", "",
         EngineRunner::crashMessage(claude, 4), "", ""},
        {"signal 11, no hint", "claude", "SCENARIO: crash_segv", "",
         EngineRunner::crashMessage(claude, 11), "", ""},
        {"exit 1 with standard error", "claude", "SCENARIO: exit1", "", "",
         u8("AI 실행 실패 (Claude Code): exit 1: fake failure: provider unreachable"), ""},
        {"command not found", "claude", "SCENARIO: missing", "",
         EngineRunner::engineMissingMessage(claude), "", ""},
        {"empty custom command", "custom", "x", "   ",
         u8("사용자 정의 AI 명령이 비어 있습니다 — \"대화 AI 설정\"에서 명령을 입력하세요."), "",
         ""},
        {"custom cat", "custom", "line one\nline two", "  cat  ", "", "", "line one\nline two"},
        {"custom exit 127 is no setup message", "custom", "x", "exit 127", "",
         u8("AI 실행 실패 (사용자 정의): exit 127"), ""},
    };
    Rig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.ctx.customCommand = c.custom;
        Outcome out = rig.run(c.engine, rig.request(c.prompt));
        ASSERT_TRUE(out.finished);
        EXPECT_EQ(out.setup, c.setup);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(out.result ? out.result->text : QString(), c.reply);
    }
    EXPECT_TRUE(EngineRunner::crashMessage(claude, 4).contains(u8("CPU 아키텍처 불일치")));
    EXPECT_FALSE(EngineRunner::crashMessage(claude, 11).contains(u8("CPU 아키텍처 불일치")));
    EXPECT_TRUE(rig.core.logged("runAi ENGINE done exit=1 replyLen=0 actions=0 errLen="));
    EXPECT_TRUE(rig.core.logged("err=\"fake failure: provider unreachable\""));
}

TEST(EngineRun, NoToolOnThePathIsTheMissingEngineMessage) {
    Rig rig(/*withTools=*/false);
    for (const char* engine : {"claude", "codex", "antigravity"}) {
        Outcome out = rig.run(engine, rig.request("hi"));
        EXPECT_EQ(out.setup, EngineRunner::engineMissingMessage(AiEngineSpec::byId(engine)));
    }
    EXPECT_TRUE(EngineRunner::engineMissingMessage(AiEngineSpec::byId("claude"))
                    .contains("npm install -g @anthropic-ai/claude-code"));
    EXPECT_TRUE(EngineRunner::engineMissingMessage(AiEngineSpec::byId("codex"))
                    .contains(u8("`codex` CLI를 로그인 셸 PATH에 설치하고 인증하세요. ")));
}

// Output bytes as they come: invalid UTF-8 becomes U+FFFD, a character split over two
// writes stays whole, "\r" and "\r\n" end lines, and a 50 MB line is read whole.
TEST(EngineRun, OutputDecodingAndHugeLines) {
    Rig rig;
    Outcome out = rig.run("gemini", rig.request("SCENARIO: broken_utf8"));
    ASSERT_TRUE(out.result) << out.error.toStdString();
    EXPECT_EQ(out.result->text, u8("abc\xEF\xBF\xBD"
                                   "de₌\ntail"));

    const std::string crlf = rig.home.writeScenario(
        "crlf", {{"steps", Json::array({{{"raw_hex", "610d0a620d63"}}, {{"raw", ""}}})}});
    {
        ScopedEnv scenario("FAKE_AI_SCENARIO", crlf);
        out = rig.run("gemini", rig.request("x"));
    }
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->text, "a\nb\nc");

    {
        RunRequest req = rig.request("SCENARIO: huge_line");
        rig.ctx.engineId = "gemini";
        qsizetype lastSize = 0;
        req.onProgress = [&](const QString& reply, const QList<AiAction>&) {
            lastSize = reply.size();
        };
        bool done = false;
        std::optional<AiResult> result;
        // A named coroutine lambda: its captures must outlive the run.
        auto body = [&]() -> QCoro::Task<> {
            result = co_await rig.runner.runAi(req);
            done = true;
        };
        auto task = body();
        ASSERT_TRUE(vq::test::qtWaitFor([&] { return done; }, 120000));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->text.size(), 50 * 1024 * 1024 + qsizetype(strlen("\nafter-huge")));
        EXPECT_TRUE(result->text.endsWith("x\nafter-huge"));
        EXPECT_EQ(lastSize, result->text.size());
    }
}

// A stop mid-run ends the engine and everything it started, and the run answers with
// what came so far, marked as stopped.
TEST(EngineRun, StopEndsTheWholeProcessGroup) {
    Rig rig;
    Outcome out;
    auto task = runInto(
        rig.runner,
        [&] {
            rig.ctx.engineId = "claude";
            return rig.request("SCENARIO: hang", "thread-9#x");
        }(),
        out);
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return !rig.home.calls().empty(); }));
    const Json call = rig.home.calls().back();
    const long pgid = call["pgid"].get<long>();
    ASSERT_EQ(call["grandchildren"].size(), 1u);
    const long grandchild = call["grandchildren"][0].get<long>();
    EXPECT_TRUE(alive(grandchild));
    // The tool says "working" before it hangs: stopped once that has come through.
    ASSERT_TRUE(vq::test::qtWaitFor(
        [&] { return !out.progress.isEmpty() && out.progress.last().contains("working"); }));
    EXPECT_TRUE(rig.runs.isRunning("thread-9#x"));
    EXPECT_FALSE(rig.runs.stopRun("thread-other"));
    ASSERT_TRUE(rig.runs.stopRun("thread-9#x"));
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return out.finished; }));
    ASSERT_TRUE(out.result) << out.error.toStdString() << out.setup.toStdString();
    EXPECT_EQ(out.result->text, u8("working\n\n⏹ 중단됨"));
    EXPECT_TRUE(out.result->stopped);
    EXPECT_TRUE(vq::test::qtWaitFor([&] { return processesInGroup(pgid).empty(); }));
    EXPECT_FALSE(alive(grandchild));
    EXPECT_FALSE(rig.runs.isRunning("thread-9#x"));
    EXPECT_FALSE(rig.runs.isStopped("thread-9#x"));
    // The next run under the same key is not taken for stopped.
    Outcome next = rig.run("claude", rig.request("again", "thread-9#x"));
    ASSERT_TRUE(next.result);
    EXPECT_FALSE(next.result->stopped);
}

// A child of this test that holds the number `wanted` and leads a session (and a group)
// of that number: the kernel's last given number is set just below it before the fork. -1 when that
// cannot be chosen here (no root) or another process took the number first every time.
pid_t forkHolding(pid_t wanted) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
        if (fd < 0) return -1;
        const std::string last = std::to_string(wanted - 1);
        const bool set = ::write(fd, last.data(), last.size()) == ssize_t(last.size());
        ::close(fd);
        if (!set) return -1;
        const pid_t child = ::fork();
        if (child == 0) {
            ::setsid();
            for (;;) ::pause();
        }
        if (child == wanted) {
            // Back once it leads its own group, as an engine would.
            vq::test::qtWaitFor([&] { return !processesInGroup(child).empty(); });
            return child;
        }
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
    return -1;
}

// Once an engine has ended, a kill reaches only what is left of its own group: when its
// number has gone to another process since (the pid space wraps fast on a busy
// machine), that process and its group are left alone.
TEST(EngineProcessKill, OnlyWhatIsLeftOfItsOwnGroupAfterTheEnd) {
    const auto env = QProcessEnvironment::systemEnvironment();
    {
        // The leader ended, its background child still runs in the group: it goes.
        EngineProcess p(AppTime::system());
        ASSERT_TRUE(p.start("/bin/sh", {"-c", "sleep 300 >/dev/null 2>&1 </dev/null & exit 0"}, env,
                            {}, false));
        const long group = p.pid();
        ASSERT_TRUE(vq::test::qtWaitFor([&] { return p.hasEnded(); }));
        ASSERT_FALSE(processesInGroup(group).empty());
        p.killTree();
        EXPECT_TRUE(vq::test::qtWaitFor([&] { return processesInGroup(group).empty(); }));
    }
    {
        // The group is gone and its number is another process's, which leads a group of
        // the same number.
        EngineProcess p(AppTime::system());
        ASSERT_TRUE(p.start("/bin/sh", {"-c", "exit 0"}, env, {}, false));
        ASSERT_TRUE(vq::test::qtWaitFor([&] { return p.hasEnded(); }));
        const pid_t stranger = forkHolding(static_cast<pid_t>(p.pid()));
        if (stranger < 0) GTEST_SKIP() << "no process number can be chosen here";
        p.killTree();
        // Our own TERM comes after whatever killTree sent: the stranger ends by the first.
        ::kill(stranger, SIGTERM);
        int status = 0;
        ASSERT_EQ(::waitpid(stranger, &status, 0), stranger);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
    }
}

TEST(EngineRun, ScriptQuotesEveryArgumentThatIsNotPlain) {
    const auto& claude = AiEngineSpec::byId("claude");
    EXPECT_EQ(shellQuote(""), "''");
    EXPECT_EQ(shellQuote("--model"), "--model");
    EXPECT_EQ(shellQuote("a b"), "'a b'");
    EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
    EXPECT_EQ(shellQuote("$(x)"), "'$(x)'");
    const QString script = EngineRunner::engineScript(claude, {"claude", "--tools", ""}, "",
                                                      {{"ANTHROPIC_BASE_URL", "http://[::1]:1"}});
    EXPECT_EQ(script, QString::fromLatin1(kEnginePathPrefix) +
                          "export ANTHROPIC_BASE_URL='http://[::1]:1'; exec claude --tools ''");
    EXPECT_TRUE(QString::fromLatin1(kEnginePathPrefix)
                    .startsWith("export PATH=\"$HOME/.local/bin:$HOME/bin:/opt/homebrew/bin:"
                                "/usr/local/bin:$HOME/.npm-global/bin:$HOME/.bun/bin:$PATH\"; "));
    EXPECT_EQ(EngineRunner::engineScript(AiEngineSpec::byId("custom"), {}, "  my-ai | tee x ", {}),
              QString::fromLatin1(kEnginePathPrefix) + "my-ai | tee x");
}

// As root, with the app itself under sudo: the engine runs as SUDO_USER through sudo,
// gets the borrowed-inference variables although sudo resets the environment, and a
// stop leaves nothing of that user running. "nobody" has no home, so the stand-in sits
// in a folder bound over /usr/local/bin (on the fixed PATH prefix) in a private mount
// namespace: the test runs itself again inside one.
TEST(EngineRunSudo, RunsAsSudoUserAndStopsEverything) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!qEnvironmentVariableIsSet("VQ_AI_IN_MOUNT_NS")) {
        const QString self = QCoreApplication::applicationFilePath();
        auto r = vq::test::qtRunProcess("/usr/bin/env",
                                        {"VQ_AI_IN_MOUNT_NS=1", "unshare", "-m", "--propagation",
                                         "private", self, "--gtest_filter=EngineRunSudo.*"},
                                        {}, 180000);
        EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
        EXPECT_TRUE(r.out.contains("[  PASSED  ] 1 test")) << r.out.toStdString();
        return;
    }
    vq::test::TempDir bin;
    fs::permissions(bin.path(), fs::perms::all);
    fs::copy_file(fakeAiPath(), bin.path() / "claude");
    ASSERT_EQ(::mount(bin.path().c_str(), "/usr/local/bin", nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);
    Rig rig;
    fs::permissions(rig.home.home(), fs::perms::all);
    fs::permissions(rig.home.room(), fs::perms::all);
    rig.core.sudo = "nobody";
    rig.ctx.borrowed = true;
    rig.ctx.hostAuthority = [] { return std::optional<QString>("127.0.0.1:9"); };
    // The engine's log: beside the program, since sudo drops FAKE_AI_LOG.
    const fs::path log = bin.path() / "fake_ai.log";
    auto calls = [&] {
        std::vector<Json> out;
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line)) out.push_back(Json::parse(line, nullptr, false));
        return out;
    };
    Outcome done = rig.run("claude", rig.request("as nobody"));
    ASSERT_TRUE(done.result) << done.error.toStdString() << done.setup.toStdString();
    ASSERT_EQ(calls().size(), 1u);
    const Json call = calls().back();
    EXPECT_EQ(call["uid"], 65534);
    EXPECT_EQ(call["env"]["ANTHROPIC_BASE_URL"], "http://127.0.0.1:9");
    EXPECT_EQ(call["env"]["ANTHROPIC_API_KEY"], EngineRunner::kBorrowedApiKey);
    EXPECT_EQ(call["cwd"], rig.home.room().string());

    Outcome out;
    auto task = runInto(
        rig.runner,
        [&] {
            rig.ctx.engineId = "claude";
            return rig.request("SCENARIO: hang", "t-sudo");
        }(),
        out);
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return calls().size() == 2; }));
    const long grandchild = calls().back()["grandchildren"][0].get<long>();
    const long engine = calls().back()["pid"].get<long>();
    ASSERT_TRUE(rig.runs.stopRun("t-sudo"));
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return out.finished; }, 30000));
    ASSERT_TRUE(out.result);
    EXPECT_TRUE(out.result->stopped);
    EXPECT_TRUE(vq::test::qtWaitFor([&] { return !alive(engine) && !alive(grandchild); }));
    // Nothing of nobody's is left working in the room folder (other programs of the
    // machine may run as nobody too).
    auto r = vq::test::qtRunProcess("pgrep", {"-u", "nobody"});
    for (const QByteArray& pid : r.out.split('\n')) {
        if (pid.trimmed().isEmpty()) continue;
        std::error_code ec;
        const fs::path cwd = fs::read_symlink("/proc/" + pid.trimmed().toStdString() + "/cwd", ec);
        EXPECT_NE(cwd, rig.home.room()) << "left running as nobody: " << pid.toStdString();
    }
}

}  // namespace
}  // namespace vq::app
