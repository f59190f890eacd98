// Resident engines with the stand-in as real processes through the real login shell,
// on the manual clock: turns on one process for each protocol, codex's handshake and
// its server requests, model switches, closing, crashes and what stays of stderr.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "ai/engine/stream_parsers.h"
#include "ai/engines/resident_engine.h"
#include "ai/engines/resident_protocols.h"
#include "ai_test_support.h"
#include "util/u8.h"

namespace vq::app::resident_engine_test {

using namespace aitest;
using vq::test::qtWaitFor;

// The stand-in's log lines with their keys in the order they were written.
std::vector<nlohmann::ordered_json> orderedCalls(const FakeHome& home) {
    std::vector<nlohmann::ordered_json> out;
    std::ifstream in(home.logPath());
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::ordered_json::parse(line, nullptr, false);
        if (j.is_object()) out.push_back(j);
    }
    return out;
}

// A running engine of one kind over the stand-in, and what the test needs around it.
struct Rig {
    explicit Rig(const QString& engineId) : spec(AiEngineSpec::byId(engineId)) {}
    FakeHome home;
    ManualAppTime time;
    TestCore core;
    EngineContext ctx;
    RunRegistry runs;
    EngineRunner runner{time, core, ctx, runs};
    const AiEngineSpec& spec;
    std::shared_ptr<ResidentEngine> engine;
    QString startError;

    ~Rig() {
        if (!engine || engine->exitCode()) return;
        vq::test::qtRun(engine->close(true), 20000);
        qtWaitFor([&] { return engine->exitCode().has_value(); });
    }

    // Starts the engine; false (startError says why) when the start failed.
    bool start(const std::optional<QString>& model = std::nullopt, QStringList extra = {}) {
        QStringList argv = residentArgv(spec, {});
        if (model && spec.kind != AiEngineKind::codex) argv << "--model" << *model;
        argv += extra;
        bool done = false;
        // Arguments built before the await: g++ 12 mishandles temporaries inside one.
        ResidentEngine::LogFn log = [this](const QString& l) { core.log(l); };
        ResidentEngine::SpawnFn spawn = [this, argv] {
            return runner.spawnEngine(spec, argv, {}, home.roomQ());
        };
        auto body = [&]() -> QCoro::Task<> {
            try {
                auto startTask = ResidentEngine::start(
                    time, QStringLiteral("sig"), log, spawn, QStringLiteral("t1"),
                    residentProtocolFor(spec.residentMode(), home.roomQ(), model));
                engine = co_await std::move(startTask);
            } catch (const AiError& e) {
                startError = e.message();
            }
            done = true;
        };
        auto task = body();
        EXPECT_TRUE(qtWaitFor([&] { return done; }, 60000));
        return engine != nullptr;
    }

    // One turn; the parser as it stood at the end, and the error when runTurn failed.
    struct TurnOut {
        std::unique_ptr<AiStreamParser> parser;
        QString error;
        int changes = 0;
    };
    TurnOut turn(const QString& prompt) {
        TurnOut out;
        out.parser = spec.newResidentParser();
        bool done = false;
        auto body = [&]() -> QCoro::Task<> {
            try {
                auto runTurnTask = engine->runTurn(prompt, *out.parser, [&out] { ++out.changes; });
                co_await std::move(runTurnTask);
            } catch (const AiError& e) {
                out.error = e.message();
            }
            done = true;
        };
        auto task = body();
        EXPECT_TRUE(qtWaitFor([&] { return done; }, 60000));
        return out;
    }

    void close(bool force) { EXPECT_TRUE(vq::test::qtRun(engine->close(force), 20000)); }
    int logged(const QString& part) const {
        int n = 0;
        for (const auto& l : core.lines) n += l.contains(part) ? 1 : 0;
        return n;
    }
};

TEST(ResidentEngine, TwoTurnsOnOneProcessForEachProtocol) {
    struct Case {
        const char* engine;
        const char* dialect;
        const char* proto;
    };
    for (const Case& c : {Case{"claude", "claude", "claude/stream-json"},
                          Case{"antigravity", "agy", "agy/stream-json"},
                          Case{"codex", "codex", "codex/app-server"}}) {
        SCOPED_TRACE(c.engine);
        Rig rig(QString::fromLatin1(c.engine));
        ASSERT_TRUE(rig.start()) << rig.startError.toStdString();
        for (int n = 1; n <= 2; ++n) {
            const auto out = rig.turn(QStringLiteral("question %1").arg(n));
            EXPECT_TRUE(out.error.isEmpty()) << out.error.toStdString();
            EXPECT_TRUE(out.parser->done());
            EXPECT_EQ(out.parser->replySoFar(),
                      QStringLiteral("fake-%1: question %2").arg(c.dialect).arg(n));
            EXPECT_GT(out.changes, 0);
        }
        EXPECT_EQ(rig.engine->turns(), 2);
        const auto calls = rig.home.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0]["pid"], calls[1]["pid"]);
        EXPECT_EQ(calls[0]["pid"].get<qint64>(), rig.engine->pid());
        EXPECT_EQ(calls[1]["turn"], 2);
        EXPECT_EQ(rig.logged(u8("엔진 기동")), 1);
        EXPECT_EQ(rig.logged(u8("resident: 스레드 t1 엔진 기동 pid=") +
                             QString::number(rig.engine->pid()) + " proto=" + c.proto),
                  1);

        // A gentle close: standard input ends, the tool leaves on its own well before
        // its 5 s (the clock never moves).
        rig.close(false);
        ASSERT_TRUE(qtWaitFor([&] { return rig.engine->exitCode().has_value(); }));
        EXPECT_EQ(*rig.engine->exitCode(), 0);
        EXPECT_EQ(rig.logged(u8("resident: 스레드 t1 엔진 종료 (force=false, turns=2)")), 1);
    }
}

TEST(ResidentEngine, CodexHandshakeInOrderAndBothThreadIdForms) {
    for (const char* form : {"thread", "threadId"}) {
        SCOPED_TRACE(form);
        Rig rig(QStringLiteral("codex"));
        ScopedEnv scenario(
            "FAKE_AI_SCENARIO",
            rig.home.writeScenario("s", Json{{"resident", {{"thread_id_form", form}}},
                                             {"steps", Json::array({{{"text", "ok"}}})}}));
        ASSERT_TRUE(rig.start(QStringLiteral("high"))) << rig.startError.toStdString();
        const auto out = rig.turn(QStringLiteral("go"));
        EXPECT_EQ(out.parser->replySoFar(), "ok");
        const auto calls = orderedCalls(rig.home);
        ASSERT_EQ(calls.size(), 1u);
        const auto& lines = calls[0]["lines"];
        ASSERT_EQ(lines.size(), 4u) << lines.dump();
        EXPECT_EQ(
            lines[0].dump(),
            R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"corvane","title":"corvane","version":"1"}}})");
        EXPECT_EQ(lines[1].dump(), R"({"method":"initialized","params":{}})");
        // The keys in their order: the folder, then the two fixed choices.
        const std::string room = rig.home.room().string();
        EXPECT_EQ(lines[2].dump(),
                  R"({"id":2,"method":"thread/start","params":{"cwd":")" + room +
                      R"(","approvalPolicy":"never","sandbox":"danger-full-access"}})");
        EXPECT_EQ(lines[3]["id"], 3);
        EXPECT_EQ(lines[3]["method"], "turn/start");
        const std::string thread = "thr-" + std::to_string(rig.engine->pid());
        EXPECT_EQ(lines[3]["params"].dump(),
                  R"({"threadId":")" + thread +
                      R"(","input":[{"type":"text","text":"go"}],"effort":"high"})");
    }
}

TEST(ResidentEngine, CodexHandshakeFailuresStopTheStart) {
    struct Case {
        const char* name;
        Json resident;
        const char* error;
    };
    const Case cases[] = {
        {"no thread id", {{"thread_id_form", "none"}}, "codex thread/start 응답에 threadId 없음"},
        {"initialize refused",
         {{"error_in", "initialize"}},
         "codex initialize 실패: fake initialize failure"},
        {"thread/start refused",
         {{"error_in", "thread/start"}},
         "codex thread/start 실패: fake thread/start failure"},
        // The exit fails the call at once: the clock never moves towards its 20 s.
        {"exit during thread/start",
         {{"exit_in", "thread/start"}, {"exit_code", 3}},
         "codex 프로세스가 thread/start 응답 전에 종료 (exit 3)"},
        {"exit during initialize",
         {{"exit_in", "initialize"}, {"exit_code", 5}},
         "codex 프로세스가 initialize 응답 전에 종료 (exit 5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(QStringLiteral("codex"));
        ScopedEnv scenario("FAKE_AI_SCENARIO",
                           rig.home.writeScenario("s", Json{{"resident", c.resident}}));
        EXPECT_FALSE(rig.start());
        EXPECT_EQ(rig.startError, u8(c.error));
        EXPECT_EQ(rig.logged(u8("resident: 스레드 t1 핸드셰이크 실패 (") + u8(c.error) + ")"), 1);
        EXPECT_EQ(rig.logged(u8("엔진 종료 (force=true, turns=0)")), 1);
    }
}

TEST(ResidentEngine, CodexServerRequestsAreAnsweredFromTheTable) {
    Rig rig(QStringLiteral("codex"));
    const Json steps = Json::array({
        {{"server_request",
          {{"method", "item/commandExecution/requestApproval"}, {"params", {{"command", "ls"}}}}}},
        {{"server_request", {{"method", "item/fileChange/requestApproval"}}}},
        {{"server_request", {{"method", "execCommandApproval"}}}},
        {{"server_request", {{"method", "applyPatchApproval"}}}},
        {{"server_request",
          {{"method", "item/permissions/requestApproval"},
           {"params", {{"permissions", {{"network", true}}}}}}}},
        {{"server_request", {{"method", "item/permissions/requestApproval"}}}},
        {{"server_request", {{"method", "mcpServer/elicitation/request"}}}},
        {{"server_request", {{"method", "item/tool/requestUserInput"}}}},
        {{"server_request", {{"method", "item/tool/call"}}}},
        {{"text", "all answered"}},
    });
    ScopedEnv scenario("FAKE_AI_SCENARIO", rig.home.writeScenario("s", Json{{"steps", steps}}));
    ASSERT_TRUE(rig.start()) << rig.startError.toStdString();
    const auto out = rig.turn(QStringLiteral("go"));
    EXPECT_EQ(out.parser->replySoFar(), "all answered");
    const auto calls = orderedCalls(rig.home);
    ASSERT_EQ(calls.size(), 1u);
    const auto& replies = calls[0]["replies"];
    const char* want[] = {
        R"({"id":1001,"result":{"decision":"acceptForSession"}})",
        R"({"id":1002,"result":{"decision":"acceptForSession"}})",
        R"({"id":1003,"result":{"decision":"approved_for_session"}})",
        R"({"id":1004,"result":{"decision":"approved_for_session"}})",
        R"({"id":1005,"result":{"permissions":{"network":true},"scope":"session"}})",
        R"({"id":1006,"result":{"permissions":{},"scope":"session"}})",
        R"({"id":1007,"result":{"action":"decline"}})",
        R"({"id":1008,"result":{"answers":{}}})",
        R"({"id":1009,"error":{"code":-32601,"message":"corvane: item/tool/call 미지원"}})",
    };
    ASSERT_EQ(replies.size(), std::size(want)) << replies.dump();
    for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(replies[i].dump(), want[i]) << i;
    EXPECT_EQ(rig.logged(u8("resident: codex 요청 item/tool/requestUserInput → 자동 승인")), 1);
    EXPECT_EQ(rig.logged(u8("resident: codex 요청 item/tool/call → 미지원 응답")), 1);
    EXPECT_EQ(rig.logged(u8("→ 자동 승인")), 8);
}

// A codex engine without a process: what it writes is kept, what codex would print is
// fed to its line router; the handshake runs against replies fed by hand.
struct DetachedCodex {
    DetachedCodex() {
        auto p = std::make_unique<CodexAppServerProtocol>(std::nullopt, std::nullopt);
        proto = p.get();
        engine = ResidentEngine::detached(
            time, QStringLiteral("t"), std::move(p), [this](const QString& l) { logs << l; },
            [this](const QByteArray& b, QString*) {
                written << b;
                return true;
            });
        bool done = false;
        auto handshake = [&]() -> QCoro::Task<> {
            co_await proto->handshake(*engine);
            done = true;
        };
        auto task = handshake();
        engine->routeLine(R"({"id":1,"result":{}})");
        EXPECT_TRUE(qtWaitFor([&] { return written.size() >= 3; }));
        engine->routeLine(R"({"id":2,"result":{"threadId":"T-9"}})");
        EXPECT_TRUE(qtWaitFor([&] { return done; }));
    }
    ManualAppTime time;
    QList<QByteArray> written;
    QStringList logs;
    CodexAppServerProtocol* proto = nullptr;
    std::shared_ptr<ResidentEngine> engine;
};

// Records what reaches it; a turn/completed ends the turn.
struct SpyParser final : AiStreamParser {
    QStringList fed;
    bool feed(const QString& line) override {
        fed << line;
        if (line.contains("turn/completed")) done_ = true;
        return true;
    }
};

TEST(ResidentEngine, CodexRouterKeepsRepliesFromTheParser) {
    DetachedCodex codex;
    ASSERT_EQ(codex.proto->threadId(), QStringLiteral("T-9"));
    SpyParser spy;
    bool done = false;
    auto turn = [&]() -> QCoro::Task<> {
        auto runTurnTask = codex.engine->runTurn(QStringLiteral("p"), spy, {});
        co_await std::move(runTurnTask);
        done = true;
    };
    auto task = turn();
    ASSERT_EQ(codex.written.size(), 4);
    EXPECT_TRUE(codex.written[3].startsWith(R"({"id":3,"method":"turn/start")"));
    struct Case {
        const char* line;
        bool reachesParser;
    };
    const Case cases[] = {
        {R"({"id":3,"result":{"turn":{"id":"u1"}}})", false},  // turn/start's answer
        {R"({"id":77,"result":{"text":"nobody waits for this"}})", false},
        {R"({"id":78,"error":{"message":"nor this"}})", false},
        {R"({"method":"item/completed","params":{"item":{"id":"x1","type":"agentMessage","text":"n"}}})",
         true},
        {R"({"method":"turn/started","params":{}})", true},  // no "id" at all
        {R"({"id":"str","result":{}})", true},               // not an integer id
        {R"({"id":79})", true},                              // neither result nor error
        {"not json \"id\"", true},
    };
    for (const Case& c : cases) {
        spy.fed.clear();
        codex.engine->routeLine(QString::fromUtf8(c.line));
        EXPECT_EQ(spy.fed.size(), c.reachesParser ? 1 : 0) << c.line;
    }
    // A server request is answered from the table and never reaches the parser.
    spy.fed.clear();
    codex.engine->routeLine(R"({"id":5,"method":"item/fileChange/requestApproval","params":{}})");
    EXPECT_TRUE(spy.fed.isEmpty());
    EXPECT_EQ(codex.written.last(), R"({"id":5,"result":{"decision":"acceptForSession"}})"
                                    "\n");
    codex.engine->routeLine(R"({"method":"turn/completed","params":{"turn":{}}})");
    EXPECT_TRUE(qtWaitFor([&] { return done; }));
    EXPECT_EQ(codex.engine->turns(), 1);
}

TEST(ResidentEngine, ACodexTurnRefusedByAnErrorEndsAtOnce) {
    DetachedCodex codex;
    CodexAppServerParser parser;
    bool done = false;
    auto turn = [&]() -> QCoro::Task<> {
        auto runTurnTask = codex.engine->runTurn(QStringLiteral("p"), parser, {});
        co_await std::move(runTurnTask);
        done = true;
    };
    auto task = turn();
    codex.engine->routeLine(R"({"id":3,"error":{"code":-32600,"message":"model not allowed"}})");
    ASSERT_TRUE(qtWaitFor([&] { return done; }));
    EXPECT_TRUE(parser.done());
    EXPECT_EQ(parser.error(), QStringLiteral("model not allowed"));
    EXPECT_FALSE(codex.engine->busy());
    EXPECT_FALSE(codex.engine->dead());
}

// An engine let go while a codex request still waits for its reply (its owner gave up
// on the start): the request fails with a clear error on a later loop turn, its wait
// and its limit end with it, and nothing of the engine is touched after it went.
TEST(ResidentEngine, ARequestWaitingWhenItsEngineGoesFailsClearly) {
    struct Case {
        const char* name;
        const char* reply;  // fed before the engine goes (none: initialize waits)
        const char* error;
    };
    const Case cases[] = {
        {"initialize waiting", nullptr, "codex initialize 응답 전에 엔진이 멈춤"},
        {"thread/start waiting", R"({"id":1,"result":{}})",
         "codex thread/start 응답 전에 엔진이 멈춤"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualAppTime time;
        QList<QByteArray> written;
        auto p = std::make_unique<CodexAppServerProtocol>(std::nullopt, std::nullopt);
        CodexAppServerProtocol* proto = p.get();
        std::shared_ptr<ResidentEngine> engine = ResidentEngine::detached(
            time, QStringLiteral("t"), std::move(p), {}, [&written](const QByteArray& b, QString*) {
                written << b;
                return true;
            });
        std::optional<QString> error;
        bool done = false;
        auto body = [&]() -> QCoro::Task<> {
            try {
                auto handshake = proto->handshake(*engine);
                co_await std::move(handshake);
            } catch (const AiError& e) {
                error = e.message();
            }
            done = true;
        };
        auto task = body();
        const qsizetype sent = c.reply ? 3 : 1;
        if (c.reply) engine->routeLine(QString::fromUtf8(c.reply));
        ASSERT_TRUE(qtWaitFor([&] { return written.size() == sent; }));
        ASSERT_EQ(time.pendingTimers(), 1);  // the request's limit
        ASSERT_FALSE(done);

        engine.reset();
        EXPECT_FALSE(done);  // never inside the engine's destruction
        ASSERT_TRUE(qtWaitFor([&] { return done; }));
        EXPECT_EQ(error, u8(c.error));
        EXPECT_EQ(time.pendingTimers(), 0);
    }
}

TEST(ResidentEngine, ClaudeModelSwitchAnsweredOrNot) {
    {
        Rig rig(QStringLiteral("claude"));
        ASSERT_TRUE(rig.start(QStringLiteral("sonnet")));
        rig.engine->recordModel(QStringLiteral("sonnet"));
        rig.turn(QStringLiteral("first"));
        EXPECT_EQ(vq::test::qtRun(rig.engine->setModel(QStringLiteral("opus"))), true);
        EXPECT_EQ(rig.logged(u8("resident: 스레드 t1 모델 → opus (set_model, 같은 pid=") +
                             QString::number(rig.engine->pid()) + ")"),
                  1);
        // The same model again asks nothing.
        EXPECT_EQ(vq::test::qtRun(rig.engine->setModel(QStringLiteral("opus"))), true);
        EXPECT_EQ(rig.logged(u8("모델 → opus")), 1);
        rig.turn(QStringLiteral("second"));
        const auto calls = orderedCalls(rig.home);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1]["model"], "opus");
        EXPECT_EQ(calls[0]["pid"], calls[1]["pid"]);
        EXPECT_EQ(
            calls[1]["lines"][0].dump(),
            R"({"type":"control_request","request_id":"vq-setmodel-1","request":{"subtype":"set_model","model":"opus"}})");
    }
    {
        Rig rig(QStringLiteral("claude"));
        ScopedEnv scenario(
            "FAKE_AI_SCENARIO",
            rig.home.writeScenario("s", Json{{"resident", {{"set_model", "ignore"}}}}));
        ASSERT_TRUE(rig.start());
        std::optional<bool> switched;
        auto body = [&]() -> QCoro::Task<> {
            auto setModelTask = rig.engine->setModel(QStringLiteral("opus"));
            switched = co_await std::move(setModelTask);
        };
        auto task = body();
        rig.time.advance(1999);
        QCoreApplication::processEvents();
        EXPECT_FALSE(switched.has_value());
        rig.time.advance(1);
        ASSERT_TRUE(qtWaitFor([&] { return switched.has_value(); }));
        EXPECT_FALSE(*switched);
        EXPECT_TRUE(rig.engine->pendingControl().isEmpty());
        EXPECT_EQ(rig.logged(u8("resident: 스레드 t1 set_model opus 실패/무응답 — 콜드로 간다")),
                  1);
        // The engine stays usable.
        const auto out = rig.turn(QStringLiteral("after"));
        EXPECT_EQ(out.parser->replySoFar(), "fake-claude: after");
        EXPECT_FALSE(rig.engine->dead());
    }
}

TEST(ResidentEngine, ClosingEndsTheGroupAtOnceOrAfterTheGrace) {
    {
        // Force: the group goes at once, the tool's background child with it.
        Rig rig(QStringLiteral("claude"));
        ScopedEnv scenario(
            "FAKE_AI_SCENARIO",
            rig.home.writeScenario(
                "s", Json{{"steps", Json::array({{{"grandchild", true}}, {{"result", "bg"}}})}}));
        ASSERT_TRUE(rig.start());
        rig.turn(QStringLiteral("start a job"));
        // The stand-in records the turn just after its answer's last line.
        EXPECT_TRUE(qtWaitFor([&] { return !rig.home.calls().empty(); }));
        const auto calls = rig.home.calls();
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_EQ(calls[0]["grandchildren"].size(), 1u);
        const long child = calls[0]["grandchildren"][0].get<long>();
        const long group = rig.engine->pid();
        EXPECT_TRUE(alive(child));
        rig.close(true);
        EXPECT_TRUE(qtWaitFor([&] { return processesInGroup(group).empty(); }));
        EXPECT_FALSE(alive(child));
        EXPECT_EQ(rig.logged(u8("엔진 종료 (force=true, turns=1)")), 1);
    }
    {
        // Gentle: a tool that no longer listens gets its 5 s, then the kill.
        Rig rig(QStringLiteral("claude"));
        ScopedEnv scenario(
            "FAKE_AI_SCENARIO",
            rig.home.writeScenario(
                "s",
                Json{{"steps", Json::array({{{"close_stdin", true}}, {{"result", "deaf"}}})}}));
        ASSERT_TRUE(rig.start());
        rig.turn(QStringLiteral("go deaf"));
        rig.close(false);
        rig.time.advance(ResidentEngine::kCloseGraceMs - 1);
        QCoreApplication::processEvents();
        EXPECT_TRUE(alive(rig.engine->pid()));
        rig.time.advance(1);
        EXPECT_TRUE(qtWaitFor([&] { return rig.engine->exitCode().has_value(); }));
        EXPECT_EQ(*rig.engine->exitCode(), -9);
    }
}

TEST(ResidentEngine, ATurnNeverOutlivesItsProcess) {
    {
        // Killed mid-turn: the turn ends with what arrived; the engine is dead.
        Rig rig(QStringLiteral("claude"));
        ScopedEnv scenario(
            "FAKE_AI_SCENARIO",
            rig.home.writeScenario(
                "s", Json{{"steps", Json::array({{{"text", "partial"}, {"form", "block"}}})},
                          {"signal", 9}}));
        ASSERT_TRUE(rig.start());
        const auto out = rig.turn(QStringLiteral("crash"));
        EXPECT_TRUE(out.error.isEmpty());
        EXPECT_FALSE(out.parser->done());
        EXPECT_EQ(out.parser->replySoFar(), "partial");
        EXPECT_TRUE(rig.engine->dead());
        EXPECT_EQ(rig.engine->exitCode(), -9);
        EXPECT_EQ(rig.turn(QStringLiteral("again")).error, "resident engine is dead");
    }
    {
        // A tool that stopped reading: the next prompt cannot be written, the turn
        // ends, and no SIGPIPE takes this process down.
        Rig rig(QStringLiteral("claude"));
        ScopedEnv scenario(
            "FAKE_AI_SCENARIO",
            rig.home.writeScenario(
                "s",
                Json{{"steps", Json::array({{{"close_stdin", true}}, {{"result", "deaf"}}})}}));
        ASSERT_TRUE(rig.start());
        EXPECT_EQ(rig.turn(QStringLiteral("one")).parser->replySoFar(), "deaf");
        const auto out = rig.turn(QString(200000, u'x'));
        EXPECT_FALSE(out.parser->done());
        EXPECT_TRUE(rig.engine->dead());
        EXPECT_EQ(rig.turn(QStringLiteral("three")).error, "resident engine is dead");
        rig.close(true);
    }
}

// An engine that ends between turns with no close asking for it says so once, with how
// it ended, how long it had been idle and what it last wrote on standard error; an end
// that a close asked for says only the close's line.
TEST(ResidentEngine, AnEndNobodyAskedForIsSaidOnceWithItsCause) {
    struct Case {
        const char* name;
        int signal;  // sent by this test; 0: the engine is closed instead
        QString said;
        QString err;  // the end of the line ("" for none)
    };
    const QString self = QString::number(::getpid());
    const Case cases[] = {
        {"a TERM", SIGTERM, u8("signal=15, turns=1, 유휴 61s)"),
         " err=\"corvane_fake_ai: signal 15 from pid " + self + u'"'},
        {"a KILL", SIGKILL, u8("signal=9, turns=1, 유휴 61s)"), {}},
        {"a close", 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(QStringLiteral("claude"));
        ASSERT_TRUE(rig.start());
        EXPECT_EQ(rig.turn(QStringLiteral("one")).parser->replySoFar(), "fake-claude: one");
        const qint64 pid = rig.engine->pid();
        rig.time.advance(61000);
        if (c.signal)
            ::kill(static_cast<pid_t>(pid), c.signal);
        else
            rig.close(false);
        ASSERT_TRUE(qtWaitFor([&] { return rig.engine->exitCode().has_value(); }));
        // Its process is gone, and no later close says anything more.
        rig.close(true);
        const QString prefix =
            u8("resident: 스레드 t1 엔진 종료 (요청 없이, pid=") + QString::number(pid) + u8(", ");
        QStringList said;
        for (const QString& l : rig.core.lines)
            if (l.startsWith(prefix)) said << l;
        if (!c.signal) {
            EXPECT_TRUE(said.isEmpty()) << said.join('\n').toStdString();
            EXPECT_EQ(rig.logged(u8("엔진 종료 (force=false, turns=1)")), 1);
            continue;
        }
        ASSERT_EQ(said.size(), 1) << rig.core.lines.join('\n').toStdString();
        EXPECT_EQ(said[0], prefix + c.said + c.err);
        EXPECT_EQ(rig.logged(u8("엔진 종료")), 1);
    }
}

TEST(ResidentEngine, StderrKeepsItsTailAndAFailedStartQuotesLittle) {
    const std::string noise = std::string(1000, 'a') + std::string(4000, 'b');
    {
        Rig rig(QStringLiteral("claude"));
        ScopedEnv scenario("FAKE_AI_SCENARIO",
                           rig.home.writeScenario("s", Json{{"resident", {{"stderr", noise}}}}));
        ASSERT_TRUE(rig.start());
        EXPECT_TRUE(qtWaitFor([&] { return rig.engine->stderrText().endsWith("bbbb"); }));
        // The last 4000 characters: 3999 "b" and the line feed (trimmed away).
        EXPECT_EQ(rig.engine->stderrText(), QString(3999, u'b'));
        rig.close(true);
    }
    {
        Rig rig(QStringLiteral("codex"));
        ScopedEnv scenario(
            "FAKE_AI_SCENARIO",
            rig.home.writeScenario(
                "s", Json{{"resident", {{"stderr", noise}, {"exit_in", "initialize"}}}}));
        EXPECT_FALSE(rig.start());
        const QString line = [&] {
            for (const auto& l : rig.core.lines)
                if (l.contains(u8("핸드셰이크 실패"))) return l;
            return QString();
        }();
        ASSERT_FALSE(line.isEmpty());
        // Started within the last 200 characters of the 4000 kept: all of them "b".
        EXPECT_TRUE(line.endsWith(" err=\"" + QString(200, u'b') + "\"")) << line.toStdString();
    }
}

}  // namespace vq::app::resident_engine_test
