// The rule functions of a chat store with a real AiTurns: when the hook is installed
// (and what the audit says), the enforcement mode, approvals mirrored into threads, and
// a whole turn whose stand-in claude waits on the hook until the user answers.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include "ai/rules/chat_rules.h"
#include "ai/run/ai_result.h"
#include "i18n/tr.h"
#include "turn_test_support.h"

namespace vq::app {
namespace {

using namespace turntest;

QList<RuleAuditEvent> auditOf(TurnStore& s) {
    return s.ai->rules().audit().audit().recent(50);
}

// The hook of one run of `thread` on `engine`.
RunHook hookFor(ChatRules& rules, const char* engine, const QString& thread,
                const QString& cwd = {}, std::optional<RunGuard> guard = std::nullopt,
                bool borrowed = false) {
    HookAsk ask;
    ask.thread = thread;
    ask.cwd = cwd;
    ask.guard = std::move(guard);
    ask.borrowed = borrowed;
    return rules.installRuleHook(AiEngineSpec::byId(engine), ask);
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
        const QStringList args = hookFor(rules, c.engine, "t1", s.tmp.path()).args;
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
        hookFor(rules, c.engine, "t1", s.tmp.path());
        EXPECT_EQ(auditOf(s).size(), events.size()) << c.name;
    }
    // A guest store whose engine has no hook does not run unguarded; that is no setup
    // problem of the user's.
    TurnStore s("codex");
    s.ai->rules().guestStore = [] { return true; };
    try {
        hookFor(s.ai->rules(), "codex", "t1");
        ADD_FAILURE() << "codex ran a member's turn on a public host";
    } catch (const ChatSetupNeeded&) {
        ADD_FAILURE() << "a refusal taken for a setup problem";
    } catch (const GuardRefused& e) {
        EXPECT_TRUE(e.message().contains("(Codex CLI)")) << e.message().toStdString();
    }
}

// Where a run goes, decided once for every engine kind: another account's (guarded) run
// is hooked on claude whatever the user's mode and rules say, every tool of it, from a
// settings file of its own; a borrowed engine sends it tool-less to the lender; every
// other kind refuses it, saying why. The account's own runs keep what they had: the
// user's mode (here: let everything pass, so no hook) and no hook where none can go.
TEST(ChatRules, EveryEngineKindUnderTheGuard) {
    vq::setCurrentLang(vq::AppLang::en);
    TurnStore s;
    ChatRules& rules = s.ai->rules();
    ASSERT_TRUE(qtRun(rules.setRuleEnforceMode(RuleEnforceMode::passAll)));
    RunGuard g;
    g.roots = {s.tmp.path() + "/room"};
    g.askExec = true;
    enum Want { hookedAll, lender, refused, none };
    const struct {
        const char* engine;
        bool borrowed;
        Want guarded, own;
    } rows[] = {
        {"claude", false, hookedAll, none}, {"codex", false, refused, none},
        {"gemini", false, refused, none},   {"antigravity", false, refused, none},
        {"custom", false, refused, none},   {"claude", true, lender, none},
        {"codex", true, lender, none},      {"custom", true, lender, none},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.engine) + (r.borrowed ? " borrowed" : ""));
        for (const bool guarded : {true, false}) {
            SCOPED_TRACE(guarded ? "guarded" : "own");
            const Want want = guarded ? r.guarded : r.own;
            std::optional<RunGuard> guard;
            if (guarded) guard = g;
            try {
                const RunHook hook =
                    hookFor(rules, r.engine, "t1", s.tmp.path() + "/room", guard, r.borrowed);
                EXPECT_NE(want, refused);
                EXPECT_EQ(hook.toLender, want == lender);
                EXPECT_EQ(hook.hooked(), want == hookedAll);
                EXPECT_EQ(hook.guard.has_value(), want == hookedAll);
                if (want != hookedAll) {
                    EXPECT_TRUE(hook.args.isEmpty());
                    continue;
                }
                ASSERT_EQ(hook.args.size(), 5);
                EXPECT_EQ(hook.args.mid(2),
                          (QStringList{"--setting-sources", "user", "--strict-mcp-config"}));
                EXPECT_TRUE(hook.args[1].endsWith("/rule_hook/vq_hook_settings_all.json"))
                    << hook.args[1].toStdString();
                const auto j = nlohmann::json::parse(readAll(hook.args[1]).toStdString());
                EXPECT_EQ(j["hooks"]["PreToolUse"][0]["matcher"], "*");
                EXPECT_EQ(auditOf(s).last().note,
                          u8("member-exec-approval, public-host-path-guard · claude 훅"));
                // The run is planned under the guard it asked for, and its hook holds it
                // there: a read in its folder passes, one outside does not; once the run
                // ended, nothing of it passes.
                EXPECT_EQ(hook.guard->roots, g.roots);
                EXPECT_TRUE(hook.guard->askExec);
                const QString store = s.svc->storeFolder();
                const Json inside{{"file_path", (g.roots[0] + "/notes.md").toStdString()}};
                const Json outside{{"file_path", (s.tmp.path() + "/secret.txt").toStdString()}};
                EXPECT_EQ(hookAnswer(*hookCall(store, hook.run, "Read", inside)), "allow");
                EXPECT_EQ(hookAnswer(*hookCall(store, hook.run, "Read", outside)), "deny");
                rules.cancelApprovals(hook);
                EXPECT_EQ(hookAnswer(*hookCall(store, hook.run, "Read", inside)), "deny");
            } catch (const GuardRefused& e) {
                EXPECT_EQ(want, refused);
                const QString label = AiEngineSpec::byId(r.engine).label;
                EXPECT_EQ(e.message(),
                          "This turn did not run: a request from another account "
                          "cannot be guarded here — mac-a's AI engine (" +
                              label +
                              ") has no hook to check its tool calls. Requests "
                              "from other accounts run only on the Claude Code "
                              "engine.");
            }
        }
    }
    vq::setCurrentLang(vq::AppLang::ko);
    try {
        hookFor(rules, "gemini", "t1", {}, g);
        ADD_FAILURE() << "gemini ran a guarded run";
    } catch (const GuardRefused& e) {
        EXPECT_TRUE(
            e.message().startsWith(u8("다른 계정의 요청에 안전장치를 걸 수 없어 이번 턴을 "
                                      "실행하지 않았습니다 — mac-a의 AI 엔진(Gemini "
                                      "CLI)은")))
            << e.message().toStdString();
    }
}

TEST(ChatRules, FailedInstallTellsTheRoomAndTheTurnGoesOn) {
    vq::setCurrentLang(vq::AppLang::ko);
    TurnStore s;
    const QString id = s.newChat();
    QFile blocker(s.svc->storeFolder() + "/rule_hook");  // a file where the folder must go
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ChatRules& rules = s.ai->rules();
    rules.mergedRules(false, {}, {}, false);
    EXPECT_TRUE(hookFor(rules, "claude", id).args.isEmpty());
    EXPECT_TRUE(s.last(id).text.startsWith(
        u8("⚠️ 규칙 강제를 걸지 못했습니다 — 이번 턴은 부탁(prompt)만 "
           "적용됩니다: ")));
    EXPECT_EQ(auditOf(s).last().kind, RuleAuditKind::enforceOff);
    EXPECT_TRUE(auditOf(s).last().note.startsWith(u8("훅 설치 실패 — ")));
    // A guarded run does not go on prompt-only: it is refused, saying why, and the room
    // gets no note that it ran on.
    const qsizetype notes = s.thread(id)->messages.size();
    try {
        hookFor(rules, "claude", id, {}, RunGuard{});
        ADD_FAILURE() << "a guarded run went on without its hook";
    } catch (const GuardRefused& e) {
        EXPECT_TRUE(e.message().contains(u8("도구 호출을 검사하는 훅을 설치하지 못했습니다: ")))
            << e.message().toStdString();
    }
    EXPECT_EQ(s.thread(id)->messages.size(), notes);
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
        QHash<QString, RunHook> runs;
        for (const QString& id : c.started) {
            runs[id] = hookFor(rules, "claude", id, s.tmp.path());
            ASSERT_TRUE(runs[id].hooked());
        }
        for (const QString& id : c.ended) rules.cancelApprovals(runs.take(id));
        // The script as an engine runs it, without the thread in its environment.
        auto hook =
            hookCall(s.svc->storeFolder(), QString(), "Bash", {{"command", "rm -rf build"}});
        ASSERT_TRUE(vq::test::qtWaitFor([&] { return rules.pendingAll().size() == 1; }, 30000));
        const ApprovalRequest req = rules.pendingAll().first();
        EXPECT_EQ(req.threadId, c.filedUnder);
        for (const QString& id : {a, b}) {
            const QList<ApprovalRequest> shown = s.thread(id)->approvals;
            EXPECT_EQ(shown.size(), id == c.filedUnder ? 1 : 0) << id.toStdString();
        }
        ASSERT_TRUE(qtRun(rules.resolveApproval(req.id, false)));
        EXPECT_EQ(hookAnswer(*hook), "deny");
        for (const RunHook& run : runs) rules.cancelApprovals(run);
    }
}

// Three runs in one room at once, each with a call waiting for the user: the owner's turn,
// a synthesis and a bot's guarded answer. Each keeps its own approvals, folder and guard:
// whichever ends first, the others' waits stay open, their folders still read relative
// paths, and the answer's guard still holds; a call that names an ended run is refused.
TEST(ChatRules, RunsOfOneRoomKeepTheirOwnApprovalsFolderAndGuard) {
    TurnStore s;
    ChatRules& rules = s.ai->rules();
    EXPECT_FALSE(rules.mergedRules(false, {}, {}, false).isEmpty());
    QTemporaryDir turnDir, botDir;
    const QString room = s.newRoom(QStringLiteral("Plans"), turnDir.path());
    const QString store = s.svc->storeFolder();
    RunGuard guard;
    guard.roots = {botDir.path()};
    guard.askExec = true;
    const nlohmann::json inBot{{"file_path", "notes.md"}};
    const nlohmann::json outside{{"file_path", turnDir.path().toStdString() + "/secret.txt"}};
    const auto answerOf = [](QProcess& p) { return hookAnswer(p); };
    for (const int first : {0, 1, 2}) {
        SCOPED_TRACE(first);
        const RunHook runs[] = {hookFor(rules, "claude", room, turnDir.path()),
                                hookFor(rules, "claude", room, turnDir.path()),
                                hookFor(rules, "claude", room, botDir.path(), guard)};
        // The owner's two runs are planned unguarded, the answer's under its guard.
        EXPECT_FALSE(runs[0].guard);
        EXPECT_FALSE(runs[1].guard);
        ASSERT_TRUE(runs[2].guard);
        EXPECT_EQ(runs[2].guard->roots, guard.roots);
        std::vector<std::unique_ptr<QProcess>> waits;
        for (const RunHook& r : runs) {
            ASSERT_TRUE(r.hooked());
            waits.push_back(hookCall(store, r.run, "Bash", {{"command", "rm -rf build"}}));
        }
        ASSERT_TRUE(vq::test::qtWaitFor([&] { return s.thread(room)->approvals.size() == 3; }));
        const QList<ApprovalRequest> asked = rules.pendingAll();
        rules.cancelApprovals(runs[first]);
        EXPECT_EQ(answerOf(*waits[first]), std::string("deny"));
        for (int i = 0; i < 3; ++i) {
            if (i == first) continue;
            EXPECT_EQ(waits[i]->state(), QProcess::Running) << i;
        }
        EXPECT_EQ(s.thread(room)->approvals.size(), 2);
        // The answer's guard and folder, and the owner's runs' freedom, as they were.
        if (first != 2) {
            auto read = hookCall(store, runs[2].run, "Read", inBot);
            EXPECT_EQ(answerOf(*read), std::string("allow"));
            auto out = hookCall(store, runs[2].run, "Read", outside);
            EXPECT_EQ(answerOf(*out), std::string("deny"));
        }
        for (int i : {0, 1}) {
            if (i == first) continue;
            auto out = hookCall(store, runs[i].run, "Read", outside);
            EXPECT_EQ(answerOf(*out), std::string("allow")) << i;
        }
        // An ended run's engine gets nothing more through.
        auto late = hookCall(store, runs[first].run, "Read", inBot);
        EXPECT_EQ(answerOf(*late), std::string("deny"));
        // The rest answered on the screen, each to its own call.
        for (const ApprovalRequest& r : asked) {
            EXPECT_EQ(r.threadId, room);
            rules.resolveApprovalLocal(r.id, true);
        }
        for (int i = 0; i < 3; ++i) {
            if (i == first) continue;
            EXPECT_EQ(answerOf(*waits[i]), std::string("allow")) << i;
            rules.cancelApprovals(runs[i]);
        }
        // All three ended: nothing of any of them passes any more.
        for (const RunHook& r : runs) {
            auto after = hookCall(store, r.run, "Read", inBot);
            EXPECT_EQ(answerOf(*after), std::string("deny")) << r.run.toStdString();
        }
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
    EXPECT_FALSE(hookFor(rules, "claude", a, s.tmp.path()).hooked());
    ASSERT_TRUE(QFile::remove(hookDir));
    const RunHook run = hookFor(rules, "claude", b, s.tmp.path());
    ASSERT_TRUE(run.hooked());
    rules.cancelApprovals(run);

    auto hook = hookCall(s.svc->storeFolder(), QString(), "Bash", {{"command", "rm -rf build"}});
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return rules.pendingAll().size() == 1; }, 30000));
    const ApprovalRequest req = rules.pendingAll().first();
    EXPECT_EQ(req.threadId.toStdString(), "");
    EXPECT_TRUE(s.thread(a)->approvals.isEmpty());
    ASSERT_TRUE(qtRun(rules.resolveApproval(req.id, false)));
    EXPECT_EQ(hookAnswer(*hook), "deny");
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

// One room's warm engine between the owner's turns and a member's of another account,
// with the owner's rules hooked or not: a member's turn never runs on the engine the
// owner's turn started (its tools unhooked or hooked on the shell only), nor the owner's
// on the member's; two turns of the same kind share one engine.
TEST(ChatRules, AWarmEngineServesOnlyTurnsOfItsOwnKind) {
    for (const RuleEnforceMode mode : {RuleEnforceMode::passAll, RuleEnforceMode::ask}) {
        SCOPED_TRACE(int(mode));
        TurnStore s(QStringLiteral("claude"), true, std::nullopt, /*resident=*/true);
        QTemporaryDir folder;
        const QString id = s.newRoom("Plans", folder.path());
        arrange(s.thread(id)).members = {"owner@example.test", "mia@other.test"};
        ASSERT_TRUE(qtRun(s.ai->rules().setRuleEnforceMode(mode)));
        auto guard = s.scenario({{"steps", {{{"text", "ok"}}}}});
        const struct {
            const char* sender;
            bool member;
        } turns[] = {{"owner@example.test", false}, {"mia@other.test", true},
                     {"mia@other.test", true},      {"owner@example.test", false},
                     {"owner@example.test", false}, {"mia@other.test", true}};
        for (const auto& t : turns)
            ASSERT_TRUE(qtRun(
                s.svc->runTurnInThread(id, "go", {}, std::nullopt, 0, QString::fromUtf8(t.sender)),
                60000));
        const auto calls = s.calls();
        ASSERT_EQ(calls.size(), std::size(turns));
        const std::string own = mode == RuleEnforceMode::ask ? "vq_hook_settings.json" : "";
        for (size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(calls[i].contains("turn")) << calls[i].dump();
            EXPECT_EQ(hookOf(calls[i]), turns[i].member ? "vq_hook_settings_all.json" : own);
            if (i == 0) continue;
            // The same engine exactly when the turn before was of the same kind.
            const bool same = turns[i].member == turns[i - 1].member;
            EXPECT_EQ(calls[i]["pid"] == calls[i - 1]["pid"], same) << calls[i]["pid"];
        }
        EXPECT_EQ(s.last(id).text, "ok");
    }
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

        auto hook =
            hookCall(s.svc->storeFolder(), QString(), "Bash", {{"command", "rm -rf build"}});
        ASSERT_TRUE(vq::test::qtWaitFor([&] { return rules.pendingAll().size() == 1; }, 30000));
        const ApprovalRequest req = rules.pendingAll().first();
        EXPECT_EQ(req.threadId.toStdString(), "");
        EXPECT_TRUE(s.thread(id)->approvals.isEmpty());
        ASSERT_TRUE(qtRun(rules.resolveApproval(req.id, false)));
        EXPECT_EQ(hookAnswer(*hook), "deny");
    }
}
}  // namespace
}  // namespace vq::app
