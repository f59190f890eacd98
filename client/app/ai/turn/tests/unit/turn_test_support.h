#pragma once
// Shared by the turn tests: text helpers, and a chat store on a temporary directory
// whose AI is a real AiTurns running the stand-in engine under a temporary HOME.
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <vector>

#include "ai/tests/unit/ai_test_support.h"
#include "ai/turn/ai_turns.h"
#include "chat/chat_service.h"
#include "chat/tests/chat_test_fakes.h"
#include "qt_testutil.h"
#include "util/app_time.h"
#include "util/u8.h"

namespace vq::app::turntest {

using vq::app::u8;
using vq::test::arrange;
using vq::test::qtRun;

inline QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class FakeFacts final : public TurnDeviceFacts {
  public:
    QString ipv4 = QStringLiteral("100.64.0.5");
    QList<TurnShare> list;
    QString overlayIpv4() const override { return ipv4; }
    QList<TurnShare> shares() const override { return list; }
};

// A chat store on a temporary directory with a real AiTurns as its AI, the stand-in
// engine as every tool under a temporary HOME (none with `tools` false), a small
// harness (or the given one; "" for none) and the manual clock.
class TurnStore {
  public:
    // Turns run one-shot unless `resident` keeps the thread's engine between them.
    explicit TurnStore(const QString& engine = QStringLiteral("claude"), bool tools = true,
                       std::optional<QString> harness = std::nullopt, bool resident = false)
        : home(tools) {
        harnessPath = QString::fromStdString((home.home() / "harness.md").string());
        QFile h(harnessPath);
        // An empty harness text stands for a missing harness file.
        if ((!harness || !harness->isEmpty()) && h.open(QIODevice::WriteOnly))
            h.write(harness
                        .value_or(QStringLiteral("TEST HARNESS on {{DEVICE_NAME}} "
                                                 "({{PLATFORM}}, {{ENGINE}})\n"
                                                 "<!--VQ:VOLATILE-->\nnow: {{OVERLAY_IP}}\n"
                                                 "<!--/VQ:VOLATILE-->\n"))
                        .toUtf8());
        h.close();
        svc = std::make_unique<ChatService>(time, ChatService::Options{tmp.path()});
        AiTurns::Options opt;
        opt.harnessPath = harnessPath;
        opt.residentEngines = resident;
        opt.memoryBytes = [] { return std::optional<qint64>(4LL << 30); };
        opt.memoryLow = [this] { return lowMemory; };
        ai = std::make_unique<AiTurns>(time, svc->aiRooms(), &facts, opt);
        svc->wire(&core, nullptr, nullptr, ai.get());
        qtRun(svc->bindAccount(42));
        qtRun(svc->setEngine(engine, {}));
    }
    ~TurnStore() { qtRun(svc->settle(), 10000); }

    QString newChat() {
        return *qtRun(svc->createThreadReturningId({}, 0, {}, std::nullopt, false, std::nullopt));
    }
    // A named (onboarded) room, with `folder` as its folder when given.
    QString newRoom(const QString& title = QStringLiteral("Plans"),
                    const std::optional<QString>& folder = std::nullopt) {
        const QString id =
            *qtRun(svc->createThreadReturningId({}, 0, "en", std::nullopt, true, title));
        if (folder) arrange(svc->findThread(id)).folder = folder;
        return id;
    }
    // A message posted to this host that asks for the AI; returns when the turn ended.
    void post(const QString& id, const QString& text, int limitMs = 60000) {
        ASSERT_TRUE(qtRun(svc->runTurnInThread(id, text, {}, std::nullopt, 0,
                                               QStringLiteral("owner@example.test")),
                          limitMs));
    }
    ThreadPtr thread(const QString& id) { return svc->findThread(id); }
    const ChatMessage& last(const QString& id) { return thread(id)->messages.last(); }
    QString appFile(const QString& name) { return tmp.path() + u'/' + name; }
    std::vector<aitest::Json> calls() const { return home.calls(); }
    // Runs the scenario for the scope of the returned guard.
    std::unique_ptr<aitest::ScopedEnv> scenario(const aitest::Json& s) {
        return std::make_unique<aitest::ScopedEnv>("FAKE_AI_SCENARIO",
                                                   home.writeScenario("scenario", s));
    }

    aitest::FakeHome home;
    // What the machine says of its memory: too low for another resident engine.
    bool lowMemory = false;
    QString harnessPath;
    QTemporaryDir tmp;
    ManualAppTime time;
    vq::test::FakeChatCore core;
    FakeFacts facts;
    std::unique_ptr<ChatService> svc;
    std::unique_ptr<AiTurns> ai;
};

// One tool call as a run's engine makes it: the store's hook script with the run's name
// in its environment ("" for none); its answer is read once the process ends.
inline std::unique_ptr<QProcess> hookCall(const QString& storeDir, const QString& run,
                                          const char* tool, const aitest::Json& input) {
    auto hook = std::make_unique<QProcess>();
    auto env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("VQ_HOOK_THREAD"));
    if (!run.isEmpty()) env.insert(QStringLiteral("VQ_HOOK_THREAD"), run);
    hook->setProcessEnvironment(env);
    hook->start(QStringLiteral("sh"), {storeDir + QStringLiteral("/rule_hook/vq_rule_hook.sh")});
    hook->write(QByteArray::fromStdString(aitest::Json{
        {"hook_event_name", "PreToolUse"},
        {"tool_name", tool},
        {"tool_input", input}}.dump()));
    hook->closeWriteChannel();
    return hook;
}
// What the hook answered a call: "allow", "deny", or "?" for anything else.
inline std::string hookAnswer(QProcess& p) {
    EXPECT_TRUE(vq::test::qtWaitFor([&] { return p.state() == QProcess::NotRunning; }, 30000));
    const QByteArray out = p.readAllStandardOutput();
    return out.contains("\"deny\"") ? "deny" : out == "{}" ? "allow" : "?";
}
// The name an engine's tool calls were filed under (its hook's run), "" without a hook.
inline QString hookRunOf(const aitest::Json& call) {
    const auto env = call.find("env");
    if (env == call.end() || !env->contains("VQ_HOOK_THREAD")) return {};
    return QString::fromStdString((*env)["VQ_HOOK_THREAD"].get<std::string>());
}

// The settings file a run's hook was given ("" without one).
inline std::string hookOf(const aitest::Json& run) {
    const aitest::Json& argv = run["argv"];
    for (size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == "--settings") {
            const std::string path = argv[i + 1].get<std::string>();
            return path.substr(path.rfind('/') + 1);
        }
    return {};
}

inline bool argvHas(const aitest::Json& call, const std::string& word) {
    for (const auto& a : call["argv"])
        if (a.get<std::string>() == word) return true;
    return false;
}
inline QString promptOf(const aitest::Json& call) {
    return QString::fromStdString(call["prompt"].get<std::string>());
}

}  // namespace vq::app::turntest
