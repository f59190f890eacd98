// The rule functions of a chat store with a real AiTurns: when the hook is installed
// (and what the audit says), the enforcement mode, approvals mirrored into threads, and
// a whole turn whose stand-in claude waits on the hook until the user answers.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include "ai/rules/chat_rules.h"
#include "ai/run/ai_result.h"
#include "turn_test_support.h"

namespace vq::app {
namespace {

using namespace turntest;

QList<RuleAuditEvent> auditOf(TurnStore& s) {
    return s.ai->rules().audit().audit().recent(50);
}

TEST(ChatRules, InstallRuleHookCases) {
    struct Case {
        const char* name;
        const char* engine;
        bool guest, mayExec, passAll, mergeBase;
        bool wantHook;
        const char* wantMatcher;
        RuleAuditKind wantKind;
        const char* wantNote;
    };
    const Case cases[] = {
        {"claude with the base rules", "claude", false, true, false, true, true, "Bash|PowerShell",
         RuleAuditKind::enforce, "destructive-confirm, outbound-publish · claude 훅"},
        {"pass all", "claude", false, true, true, true, false, "", RuleAuditKind::enforceOff,
         "사용자 설정: 정지 없이 모두 통과"},
        {"codex has no hook", "codex", false, true, false, true, false, "",
         RuleAuditKind::enforceOff, "codex는 훅 미지원 — 부탁(prompt)만 적용"},
        {"guest without exec, nothing enforced", "claude", true, false, false, false, true, "*",
         RuleAuditKind::enforce, "public-host-no-exec, public-host-path-guard · claude 훅"},
    };
    for (const auto& c : cases) {
        TurnStore s(c.engine);
        ChatRules& rules = s.ai->rules();
        rules.guestStore = [&c] { return c.guest; };
        rules.guestMayExecute = [&c] { return c.mayExec; };
        if (c.passAll) {
            ASSERT_TRUE(qtRun(rules.setRuleEnforceMode(RuleEnforceMode::passAll)));
        }
        if (c.mergeBase) {
            EXPECT_FALSE(rules.mergedRules(false, {}, {}, false).isEmpty());
        }
        const auto& spec = AiEngineSpec::byId(c.engine);
        const QStringList args = rules.installRuleHook(spec, "t1", s.tmp.path());
        EXPECT_EQ(!args.isEmpty(), c.wantHook) << c.name;
        if (c.wantHook) {
            ASSERT_GE(args.size(), 2);
            EXPECT_EQ(args[0], "--settings");
            // A guarded run leaves the folder's own settings and MCP servers out.
            const QStringList guarded{"--setting-sources", "user", "--strict-mcp-config"};
            EXPECT_EQ(args.mid(2), c.guest ? guarded : QStringList()) << c.name;
            const auto j = nlohmann::json::parse(readAll(args[1]).toStdString());
            EXPECT_EQ(j["hooks"]["PreToolUse"][0]["matcher"], c.wantMatcher) << c.name;
        }
        const auto events = auditOf(s);
        ASSERT_FALSE(events.isEmpty()) << c.name;
        EXPECT_EQ(events.last().kind, c.wantKind) << c.name;
        EXPECT_EQ(events.last().note, u8(c.wantNote)) << c.name;
        // The same state again writes nothing more.
        rules.installRuleHook(spec, "t1", s.tmp.path());
        EXPECT_EQ(auditOf(s).size(), events.size()) << c.name;
    }
    // A guest store whose engine has no hook does not run unguarded.
    TurnStore s("codex");
    s.ai->rules().guestStore = [] { return true; };
    EXPECT_THROW(s.ai->rules().installRuleHook(AiEngineSpec::byId("codex"), "t1", {}),
                 ChatSetupNeeded);
}

// A turn another account asked for is hooked whatever the user's mode and rules say,
// every tool of it, from a settings file of its own; one on an engine without hooks does
// not run. Once the guard ends, the thread's next turn is the account's own again.
TEST(ChatRules, AGuardedTurnIsAlwaysHooked) {
    TurnStore s;
    ChatRules& rules = s.ai->rules();
    ASSERT_TRUE(qtRun(rules.setRuleEnforceMode(RuleEnforceMode::passAll)));
    ChatRules::TurnGuard g;
    g.roots = {s.tmp.path() + "/room"};
    g.askExec = true;
    rules.guardTurn("t1", g);
    const QStringList args = rules.installRuleHook(AiEngineSpec::byId("claude"), "t1", {});
    ASSERT_EQ(args.size(), 5);
    EXPECT_EQ(args.mid(2), (QStringList{"--setting-sources", "user", "--strict-mcp-config"}));
    EXPECT_TRUE(args[1].endsWith("/rule_hook/vq_hook_settings_all.json")) << args[1].toStdString();
    const auto j = nlohmann::json::parse(readAll(args[1]).toStdString());
    EXPECT_EQ(j["hooks"]["PreToolUse"][0]["matcher"], "*");
    EXPECT_EQ(auditOf(s).last().note,
              u8("member-exec-approval, public-host-path-guard · claude 훅"));
    // Another thread's turn (the account's own) keeps the user's mode.
    EXPECT_TRUE(rules.installRuleHook(AiEngineSpec::byId("claude"), "t2", {}).isEmpty());
    try {
        rules.installRuleHook(AiEngineSpec::byId("codex"), "t1", {});
        ADD_FAILURE() << "codex ran a guarded turn";
    } catch (const ChatSetupNeeded& e) {
        EXPECT_TRUE(e.message().startsWith(u8("다른 계정의 요청에 안전장치를 걸 수 없어")));
    }
    rules.guardTurn("t1", std::nullopt);
    EXPECT_TRUE(rules.installRuleHook(AiEngineSpec::byId("claude"), "t1", {}).isEmpty());
}

TEST(ChatRules, FailedInstallTellsTheRoomAndTheTurnGoesOn) {
    TurnStore s;
    const QString id = s.newChat();
    QFile blocker(s.svc->storeFolder() + "/rule_hook");  // a file where the folder must go
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ChatRules& rules = s.ai->rules();
    rules.mergedRules(false, {}, {}, false);
    EXPECT_TRUE(rules.installRuleHook(AiEngineSpec::byId("claude"), id, {}).isEmpty());
    EXPECT_TRUE(s.last(id).text.startsWith(
        u8("⚠️ 규칙 강제를 걸지 못했습니다 — 이번 턴은 부탁(prompt)만 "
           "적용됩니다: ")));
    EXPECT_EQ(auditOf(s).last().kind, RuleAuditKind::enforceOff);
    EXPECT_TRUE(auditOf(s).last().note.startsWith(u8("훅 설치 실패 — ")));
}

TEST(ChatRules, EnforceModeFileAndAuditReading) {
    TurnStore s;
    ChatRules& rules = s.ai->rules();
    EXPECT_EQ(rules.enforceMode(), RuleEnforceMode::ask);
    ASSERT_TRUE(qtRun(rules.setRuleEnforceMode(RuleEnforceMode::passAll)));
    EXPECT_EQ(readAll(s.svc->storeFolder() + "/rule_enforce.json"), R"({"mode":"passAll"})");
    EXPECT_EQ(ChatRules(s.time, s.svc->aiRooms()).enforceMode(), RuleEnforceMode::passAll);
    ASSERT_TRUE(qtRun(rules.setRuleEnforceMode(RuleEnforceMode::ask)));
    EXPECT_EQ(ChatRules::ruleEnforceModeFromAudit(auditOf(s)), RuleEnforceMode::ask);

    auto ev = [](RuleAuditKind k, const char* note) {
        RuleAuditEvent e;
        e.kind = k;
        e.note = u8(note);
        return e;
    };
    const RuleAuditEvent passAll =
        ev(RuleAuditKind::enforceOff, "사용자 설정: 정지 없이 모두 통과");
    const RuleAuditEvent on = ev(RuleAuditKind::enforce, "x");
    const RuleAuditEvent ask = ev(RuleAuditKind::ask, "");
    struct Case {
        QList<RuleAuditEvent> events;
        RuleEnforceMode want;
    };
    const Case cases[] = {{{passAll, on}, RuleEnforceMode::ask},
                          {{on, passAll, ask}, RuleEnforceMode::passAll},
                          {{ev(RuleAuditKind::enforceOff, "codex")}, RuleEnforceMode::ask},
                          {{}, RuleEnforceMode::ask}};
    for (const auto& c : cases) EXPECT_EQ(ChatRules::ruleEnforceModeFromAudit(c.events), c.want);
}

TEST(ChatRules, ApprovalsGoIntoTheirThreads) {
    auto t1 = std::make_shared<ChatThread>();
    t1->id = "t1";
    auto t2 = std::make_shared<ChatThread>();
    t2->id = "t2";
    t2->approvals = {ApprovalRequest{"old", {}, {}, {}, {}, {}, 0, "t2"}};
    const ApprovalRequest a{"a", "Bash", "rm x", "r", "T", "D", 1, "t1"};
    const ApprovalRequest b{"b", "Bash", "rm y", "r", "T", "D", 1, "t1"};
    RoomStore store({[] { return qint64(5); }, [](const ChatThread&) {}, {}, {}});
    auto changed = ChatRules::applyApprovalsToThreads(store, {t1, t2}, {a, b});
    EXPECT_EQ(changed.size(), 2);
    EXPECT_EQ(t1->approvals, (QList<ApprovalRequest>{a, b}));
    EXPECT_TRUE(t2->approvals.isEmpty());
    EXPECT_TRUE(ChatRules::applyApprovalsToThreads(store, {t1, t2}, {a, b}).isEmpty());
}

// A hook call that names no thread (a script written before it did) is filed under the
// thread whose hooked run started last and still runs: the approval shows in that room.
TEST(ChatRules, AHookCallWithoutItsThreadGoesToTheRunningOne) {
    TurnStore s;
    ChatRules& rules = s.ai->rules();
    EXPECT_FALSE(rules.mergedRules(false, {}, {}, false).isEmpty());
    const QString a = s.newRoom(QStringLiteral("Alpha"), s.tmp.path());
    const QString b = s.newRoom(QStringLiteral("Beta"), s.tmp.path());
    const QString script = s.svc->storeFolder() + QStringLiteral("/rule_hook/vq_rule_hook.sh");
    struct Case {
        const char* name;
        QStringList started;  // hooked runs, in the order they began
        QStringList ended;
        QString filedUnder;  // "": no thread
    };
    const QList<Case> cases = {
        {"one run", {a}, {}, a},
        {"two runs: the later", {a, b}, {}, b},
        {"the later ended", {a, b}, {b}, a},
        {"none runs", {a}, {a}, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString& id : c.started)
            ASSERT_FALSE(
                rules.installRuleHook(AiEngineSpec::byId("claude"), id, s.tmp.path()).isEmpty());
        for (const QString& id : c.ended) rules.cancelApprovals(id);
        // The script as an engine runs it, without the thread in its environment.
        QProcess hook;
        auto env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("VQ_HOOK_THREAD"));
        hook.setProcessEnvironment(env);
        hook.start(QStringLiteral("sh"), {script});
        hook.write(R"({"hook_event_name":"PreToolUse","tool_name":"Bash",)"
                   R"("tool_input":{"command":"rm -rf build"}})");
        hook.closeWriteChannel();
        ASSERT_TRUE(vq::test::qtWaitFor([&] { return rules.pendingAll().size() == 1; }, 30000));
        const ApprovalRequest req = rules.pendingAll().first();
        EXPECT_EQ(req.threadId, c.filedUnder);
        for (const QString& id : {a, b}) {
            const QList<ApprovalRequest> shown = s.thread(id)->approvals;
            EXPECT_EQ(shown.size(), id == c.filedUnder ? 1 : 0) << id.toStdString();
        }
        ASSERT_TRUE(qtRun(rules.resolveApproval(req.id, false)));
        ASSERT_TRUE(
            vq::test::qtWaitFor([&] { return hook.state() == QProcess::NotRunning; }, 30000));
        EXPECT_TRUE(hook.readAllStandardOutput().contains("deny"));
        for (const QString& id : {a, b}) rules.cancelApprovals(id);
    }
}

// A hook that could not be put in place makes no hooked run: once the run that was hooked
// after it ended, a call that names no thread is filed under none.
TEST(ChatRules, AFailedInstallMakesNoHookedRun) {
    TurnStore s;
    ChatRules& rules = s.ai->rules();
    EXPECT_FALSE(rules.mergedRules(false, {}, {}, false).isEmpty());
    const QString a = s.newRoom(QStringLiteral("Alpha"), s.tmp.path());
    const QString b = s.newRoom(QStringLiteral("Beta"), s.tmp.path());
    const QString hookDir = s.svc->storeFolder() + QStringLiteral("/rule_hook");
    QFile blocker(hookDir);  // a file where the folder must go
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_TRUE(rules.installRuleHook(AiEngineSpec::byId("claude"), a, s.tmp.path()).isEmpty());
    ASSERT_TRUE(QFile::remove(hookDir));
    ASSERT_FALSE(rules.installRuleHook(AiEngineSpec::byId("claude"), b, s.tmp.path()).isEmpty());
    rules.cancelApprovals(b);

    QProcess hook;
    auto env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("VQ_HOOK_THREAD"));
    hook.setProcessEnvironment(env);
    hook.start(QStringLiteral("sh"), {hookDir + QStringLiteral("/vq_rule_hook.sh")});
    hook.write(R"({"hook_event_name":"PreToolUse","tool_name":"Bash",)"
               R"("tool_input":{"command":"rm -rf build"}})");
    hook.closeWriteChannel();
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return rules.pendingAll().size() == 1; }, 30000));
    const ApprovalRequest req = rules.pendingAll().first();
    EXPECT_EQ(req.threadId.toStdString(), "");
    EXPECT_TRUE(s.thread(a)->approvals.isEmpty());
    ASSERT_TRUE(qtRun(rules.resolveApproval(req.id, false)));
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return hook.state() == QProcess::NotRunning; }, 30000));
}

// The stand-in claude runs our hook before its Bash call; the turn waits for the user.
TEST(ChatRules, TurnWaitsForTheUsersAnswer) {
    for (bool approve : {true, false}) {
        TurnStore s;
        QTemporaryDir folder;
        ASSERT_TRUE(QDir(folder.path()).mkdir("build"));
        const QString id = s.newRoom("Plans", folder.path());
        auto guard = s.scenario(
            {{"steps",
              {{{"tool", "Bash"}, {"input", {{"command", "rm -rf build"}}}}, {{"text", "done"}}}}});
        bool ended = false;
        // Named, so that the captures outlive the turn (a temporary lambda's would not).
        auto body = [&]() -> QCoro::Task<> {
            auto runTurnInThreadTask = s.svc->runTurnInThread(id, "clean up", {}, std::nullopt, 0,
                                                              QStringLiteral("owner@example.test"));
            co_await std::move(runTurnInThreadTask);
            ended = true;
        };
        auto turn = body();
        ASSERT_TRUE(
            vq::test::qtWaitFor([&] { return s.thread(id)->approvals.size() == 1; }, 60000));
        const ApprovalRequest req = s.thread(id)->approvals[0];
        EXPECT_EQ(req.tool, "Bash");
        EXPECT_EQ(req.ruleId, "destructive-confirm");
        EXPECT_EQ(req.detected, u8("파일 삭제(rm)"));
        EXPECT_EQ(req.threadId, id);
        EXPECT_FALSE(ended);
        ASSERT_TRUE(qtRun(s.ai->rules().resolveApproval(req.id, approve)));
        ASSERT_TRUE(vq::test::qtWaitFor([&] { return ended; }, 60000));
        EXPECT_TRUE(s.thread(id)->approvals.isEmpty());
        EXPECT_EQ(QDir(folder.path() + "/build").exists(), !approve);
        const auto calls = s.calls();
        ASSERT_FALSE(calls.empty());
        const auto& hooks = calls.back()["hooks"];
        ASSERT_EQ(hooks.size(), 1u);
        EXPECT_EQ(hooks[0]["decision"], approve ? "allow" : "deny");
        if (!approve) {
            EXPECT_NE(hooks[0]["reason"].get<std::string>().find("사용자가 승인하지 않았습니다"),
                      std::string::npos);
        }
        const auto events = auditOf(s);
        ASSERT_GE(events.size(), 2);
        EXPECT_EQ(events[events.size() - 2].kind, RuleAuditKind::ask);
        EXPECT_EQ(events.last().kind, RuleAuditKind::answer);
        EXPECT_EQ(events.last().outcome, approve ? "approved" : "denied");
    }
}

// A warm engine takes the rules too: turning enforcement on restarts the thread's engine
// with the hook, and the next turn on that same warm process still waits for the user.
TEST(ChatRules, ResidentEnginesRunTheHookAcrossTurns) {
    TurnStore s(QStringLiteral("claude"), true, std::nullopt, /*resident=*/true);
    QTemporaryDir folder;
    ASSERT_TRUE(QDir(folder.path()).mkdir("one"));
    ASSERT_TRUE(QDir(folder.path()).mkdir("two"));
    const QString id = s.newRoom("Plans", folder.path());
    const auto rm = [](const char* dir) {
        return aitest::Json{{"tool", "Bash"},
                            {"input", {{"command", std::string("rm -rf ") + dir}}}};
    };
    // A cold turn's prompt holds the earlier messages too: the newest case comes first.
    auto guard = s.scenario({{"cases",
                              {{{"when", "third"}, {"steps", {rm("two"), {{"text", "done"}}}}},
                               {{"when", "second"}, {"steps", {rm("one"), {{"text", "done"}}}}},
                               {{"when", "first"}, {"steps", {{{"text", "hello"}}}}}}}});
    ASSERT_TRUE(qtRun(s.ai->rules().setRuleEnforceMode(RuleEnforceMode::passAll)));
    s.post(id, QStringLiteral("first"));
    ASSERT_EQ(s.calls().size(), 1u);
    EXPECT_FALSE(argvHas(s.calls()[0], "--settings"));

    ASSERT_TRUE(qtRun(s.ai->rules().setRuleEnforceMode(RuleEnforceMode::ask)));
    const auto answerNext = [&](const QString& text, bool approve) {
        bool ended = false;
        // The coroutine holds its arguments itself; a capturing lambda's would dangle.
        auto turn = [](ChatService* svc, QString thread, QString said,
                       bool* done) -> QCoro::Task<> {
            auto runTurnInThreadTask = svc->runTurnInThread(thread, said, {}, std::nullopt, 0,
                                                            QStringLiteral("owner@example.test"));
            co_await std::move(runTurnInThreadTask);
            *done = true;
        }(s.svc.get(), id, text, &ended);
        ASSERT_TRUE(
            vq::test::qtWaitFor([&] { return s.thread(id)->approvals.size() == 1; }, 60000));
        EXPECT_EQ(s.thread(id)->approvals[0].ruleId, "destructive-confirm");
        ASSERT_TRUE(qtRun(s.ai->rules().resolveApproval(s.thread(id)->approvals[0].id, approve)));
        ASSERT_TRUE(vq::test::qtWaitFor([&] { return ended; }, 60000));
    };
    answerNext(QStringLiteral("second"), true);
    answerNext(QStringLiteral("third"), false);
    EXPECT_FALSE(QDir(folder.path() + "/one").exists());
    EXPECT_TRUE(QDir(folder.path() + "/two").exists());

    const auto calls = s.calls();
    ASSERT_EQ(calls.size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_TRUE(calls[i].contains("turn"));
        EXPECT_TRUE(argvHas(calls[i], "--settings"));
        ASSERT_EQ(calls[i]["hooks"].size(), 1u) << i;
        EXPECT_EQ(calls[i]["hooks"][0]["decision"], i == 1 ? "allow" : "deny");
    }
    // The hook came with a new engine; the turn after it stayed on that one.
    EXPECT_NE(calls[1]["pid"], calls[0]["pid"]);
    EXPECT_EQ(calls[2]["pid"], calls[1]["pid"]);
}

// A run whose engine never started is no running run: a later hook call that names no
// thread is filed under no thread, not under the room of the failed start. The engine
// fails to start because its tool is missing, or a turn another account asked for finds
// no folder to work in (a file stands where the room's folder must go), or the app is
// stopping and no engine starts any more; one-shot, and with a resident engine (whose
// start fails before its one-shot fallback fails too).
TEST(ChatRules, AFailedEngineStartLeavesNoCurrentThread) {
    struct Case {
        const char* name;
        bool tools;     // the stand-in engine is installed
        bool resident;  // the thread keeps a resident engine
        bool guarded;   // another account asked, in a room whose folder cannot be made
        bool stopping;  // the app's runs ended before the turn was asked for
    };
    const Case cases[] = {
        {"missing tool, one-shot", false, false, false, false},
        {"missing tool, resident", false, true, false, false},
        {"no folder for a guarded turn, one-shot", true, false, true, false},
        {"no folder for a guarded turn, resident", true, true, true, false},
        {"the app is stopping, resident", true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TurnStore s(QStringLiteral("claude"), c.tools, std::nullopt, c.resident);
        ChatRules& rules = s.ai->rules();
        QFile blocker(s.tmp.path() + QStringLiteral("/blocked"));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString folder =
            c.guarded ? blocker.fileName() + QStringLiteral("/Plans") : s.tmp.path();
        const QString id = s.newRoom(QStringLiteral("Plans"), folder);
        if (c.stopping) s.ai->endRuns();
        const QString sender = c.guarded ? QStringLiteral("guest@elsewhere.test")
                                         : QStringLiteral("owner@example.test");
        ASSERT_TRUE(qtRun(s.svc->runTurnInThread(id, QStringLiteral("clean up"), {}, std::nullopt,
                                                 0, sender, c.guarded),
                          60000));
        // The turn went as far as the hook, and failed (or answered as stopped).
        const QString script = s.svc->storeFolder() + QStringLiteral("/rule_hook/vq_rule_hook.sh");
        ASSERT_TRUE(QFile::exists(script));
        EXPECT_EQ(s.last(id).role, c.stopping ? ChatRole::assistant : ChatRole::system)
            << s.last(id).text.toStdString();
        EXPECT_TRUE(s.calls().empty());

        QProcess hook;
        auto env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("VQ_HOOK_THREAD"));
        hook.setProcessEnvironment(env);
        hook.start(QStringLiteral("sh"), {script});
        hook.write(R"({"hook_event_name":"PreToolUse","tool_name":"Bash",)"
                   R"("tool_input":{"command":"rm -rf build"}})");
        hook.closeWriteChannel();
        ASSERT_TRUE(vq::test::qtWaitFor([&] { return rules.pendingAll().size() == 1; }, 30000));
        const ApprovalRequest req = rules.pendingAll().first();
        EXPECT_EQ(req.threadId.toStdString(), "");
        EXPECT_TRUE(s.thread(id)->approvals.isEmpty());
        ASSERT_TRUE(qtRun(rules.resolveApproval(req.id, false)));
        ASSERT_TRUE(
            vq::test::qtWaitFor([&] { return hook.state() == QProcess::NotRunning; }, 30000));
    }
}
}  // namespace
}  // namespace vq::app
