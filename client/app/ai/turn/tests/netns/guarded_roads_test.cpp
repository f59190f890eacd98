// Another account's words reaching the owner's engine, on each engine the owner can pick,
// in a private namespace: the owner's device serves its room host on its overlay address
// (a member of another account posts there, and orders on the room channel run as that
// member's turn), and is seated as a bot in a room of that other account's host (a
// recorder here), which posts an order for it. The stand-in is every tool, whose log says
// what ran, with which arguments and hook. For a borrowed engine the lender is a second
// real chat service with its room host on its own overlay address.
//
// Only claude, which runs our hook, runs such a request, hooked on every tool; a borrowed
// engine's lender answers it without tools and nothing runs on the owner's device; every
// other engine runs nothing and the room says why. The owner's own turn runs on each as
// before.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <filesystem>
#include <functional>
#include <memory>

#include "ai/turn/tests/unit/turn_test_support.h"
#include "i18n/tr.h"
#include "netns.h"
#include "overlay_on_lo.h"
#include "qhttp/server.h"
#include "room_host/chat_host_server.h"
#include "room_host_call.h"
#include "util/overlay_address.h"

namespace guarded_roads_test {
namespace {

using namespace vq::app;
using vq::test::arrange;
using namespace vq::app::turntest;
using aitest::Json;
using vq::test::qtWaitFor;

constexpr qint64 kHost = 0x40;       // the owner's device, whose engine is at stake
constexpr qint64 kMember = 0x41;     // a device of account 78, a member of the owner's room
constexpr qint64 kOtherHost = 0x42;  // account 78's host of a room the owner's device is a bot of
constexpr qint64 kLender = 0x43;     // a device of account 77 that lends its engine
const QString kOwner = QStringLiteral("owner@example.test");
const QString kMia = QStringLiteral("mia@other.test");
const QString kGuestRoom = QStringLiteral("room-g");

// The engine the owner's device runs, and whether its turns keep a warm engine.
struct EngineCase {
    const char* name;
    const char* engine;
    const char* command;  // the custom engine's command
    bool borrowed;
    bool resident;
    const char* fullTools;  // the argument that gives the owner's own run every tool
};

// What the owner's device does with another account's request.
enum class Want { hooked, lender, refused };

Want wanted(const EngineCase& c) {
    if (c.borrowed) return Want::lender;
    return QByteArray(c.engine) == "claude" ? Want::hooked : Want::refused;
}

// One request from a device's overlay address to the owner's room host.
class Call : public vq::test::RawCall {
  public:
    Call(qint64 from, const QByteArray& method, const QByteArray& target, const QByteArray& body)
        : RawCall(ulaForVid(from), ulaForVid(kHost),
                  vq::test::request(method, target, body, true)) {}
};

// A device of another account serving its room host on its overlay address: answers the
// room summary the bot polls and records every post.
struct Recorder {
    Recorder() {
        server.setHandler([this](qhttp::Exchange* e) {
            if (e->path() == u"/roommeta") {
                e->respond(200, "{\"title\":\"Shared\"}", "application/json");
                return;
            }
            e->acceptBody();
            auto onBody = [this, e] {
                if (!e->bodyComplete()) return;
                posts.push_back(
                    {e->path(), Json::parse(e->readBody().toStdString(), nullptr, false)});
                e->respond(200, "{\"ok\":true}", "application/json");
            };
            QObject::connect(e, &qhttp::Exchange::bodyEnded, e, onBody);
            onBody();
        });
        listening = server.listen(QHostAddress(ulaForVid(kOtherHost)), 9820);
    }
    // The final answer posted for exchange `qid` (a query's only one), once there is one.
    const Json* finalPost(const std::string& qid) const {
        for (const auto& [path, body] : posts)
            if (path == u"/airesponse" && body.value("qid", "") == qid && body.value("final", true))
                return &body;
        return nullptr;
    }
    std::optional<QString> finalAnswer(const std::string& qid) const {
        const Json* post = finalPost(qid);
        if (!post) return std::nullopt;
        return QString::fromStdString(post->value("text", ""));
    }
    qhttp::Server server;
    bool listening = false;
    std::vector<std::pair<QString, Json>> posts;
};

// One chat service of its own account on its overlay address, with its AI.
struct Device {
    Device(AppTime& time, qint64 vid, const QString& email, const QString& dir,
           AiTurns::Options options) {
        core.vidValue = vid;
        core.emailValue = email;
        core.hostnameValue = QStringLiteral("mac-") + QString::number(vid, 16);
        core.own = vq::test::listedDevice(vid, std::nullopt);
        svc = std::make_unique<ChatService>(time, ChatService::Options{dir});
        ai = std::make_unique<AiTurns>(time, svc->aiRooms(), &facts, std::move(options));
        svc->wire(&core, &starter, nullptr, ai.get());
    }
    ~Device() {
        core.vidValue.reset();
        qtRun(svc->ensureServerForOverlay({}));
        svc->shutDown(std::chrono::milliseconds(5000));
        svc->wire(nullptr, nullptr, nullptr, nullptr);
    }
    vq::test::FakeChatCore core;
    FakeFacts facts;
    ChatHostStarter starter;
    std::unique_ptr<ChatService> svc;
    std::unique_ptr<AiTurns> ai;
};

void writeFile(const QString& path, const QByteArray& bytes) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

class GuardedRoads : public ::testing::TestWithParam<EngineCase> {
  protected:
    static void SetUpTestSuite() {
        // The tunnel here: the devices' overlay addresses on lo stand for the mesh.
        ASSERT_TRUE(vq::test::overlayOnLoopback({kHost, kMember, kOtherHost, kLender}));
    }
    static void TearDownTestSuite() { vq::test::name_tunnel_interfaces(""); }

    static AiTurns::Options options(bool resident) {
        AiTurns::Options o;
        o.residentEngines = resident;
        o.memoryBytes = [] { return std::optional<qint64>(4LL << 30); };
        return o;
    }

    void SetUp() override {
        vq::setCurrentLang(vq::AppLang::en);
        ASSERT_TRUE(recorder.listening);
        const EngineCase& c = GetParam();
        // The room of account 78's host this device is seated in as a bot, and for a
        // borrowed engine the lender, both before the store is read.
        writeFile(tmp.path() + "/chat/42/guest_rooms.json",
                  QByteArray::fromStdString(Json::array({Json{{"roomId", kGuestRoom.toStdString()},
                                                              {"hostVid", kOtherHost},
                                                              {"title", "Shared"}}})
                                                .dump()));
        if (c.borrowed) {
            writeFile(tmp.path() + "/chat/42/chat_config.json",
                      QByteArray::fromStdString(Json{
                          {"remoteHostVid", kLender},
                          {"borrowedEngine", true},
                          {"aiEngine", c.engine}}.dump()));
            lender = std::make_unique<Device>(time, kLender, "lender@example.test",
                                              lenderDir.path(), options(false));
            lender->core.own->shares = {vq::test::shareGrantTo(kHost, 24, 42, kOwner)};
            lender->core.others = {vq::test::listedDevice(kHost, 42)};
            ASSERT_TRUE(qtRun(lender->svc->bindAccount(77)));
            ASSERT_TRUE(qtRun(lender->svc->setEngine("claude", {})));
            ASSERT_TRUE(qtRun(lender->svc->ensureServerForOverlay({})));
            ASSERT_TRUE(lender->svc->servingAddrs().contains(ulaForVid(kLender)));
        }
        owner = std::make_unique<Device>(time, kHost, kOwner, tmp.path(), options(c.resident));
        owner->core.own->shares = {vq::test::shareGrantTo(kMember, 16, 78, kMia)};
        owner->core.others = {vq::test::namedDevice(kMember, "mia-pc", 78),
                              vq::test::namedDevice(kOtherHost, "mia-host", 78),
                              vq::test::namedDevice(kLender, "lender", 77)};
        ChatService& svc = *owner->svc;
        svc.setGuestMetaFetcher([](GuestRoomBinding) -> QCoro::Task<ChatService::GuestMeta> {
            co_return ChatService::GuestMeta{};
        });
        ASSERT_TRUE(qtRun(svc.bindAccount(42)));
        if (!c.borrowed) {
            ASSERT_TRUE(qtRun(svc.setEngine(c.engine, QString::fromUtf8(c.command))));
        }
        ASSERT_EQ(owner->ai->borrowed(), c.borrowed);
        ASSERT_EQ(owner->ai->engine().id, QString::fromUtf8(c.engine));
        ASSERT_TRUE(qtRun(svc.ensureServerForOverlay({})));
        ASSERT_TRUE(svc.servingAddrs().contains(ulaForVid(kHost)));
        ASSERT_TRUE(svc.isGuestRoom(kGuestRoom));

        folder = tmp.path() + "/rooms/Plans";
        ASSERT_TRUE(QDir().mkpath(folder));
        room = *qtRun(svc.createThreadReturningId({}, 0, "en", std::nullopt, true, "Plans"));
        ThreadPtr t = svc.findThread(room);
        arrange(t).folder = folder;
        arrange(t).hostVid = kHost;
        arrange(t).members = {kOwner, kMia};
        botFolder = svc.defaultGuestBotFolder(kGuestRoom);
    }
    void TearDown() override {
        owner.reset();
        lender.reset();
    }

    // Every request the stand-in answers: a shell command in the run's folder, then a word.
    std::unique_ptr<aitest::ScopedEnv> scenario() {
        return std::make_unique<aitest::ScopedEnv>(
            "FAKE_AI_SCENARIO",
            home.writeScenario(
                "scenario",
                Json{{"steps",
                      {{{"tool", "Bash"}, {"input", {{"command", "echo ran > ran.txt"}}}},
                       {{"text", "done"}}}}}));
    }

    // Waits for `done`, declining every call that waits for the owner's user meanwhile.
    bool untilDone(const std::function<bool()>& done) {
        for (int round = 0; round < 20; ++round) {
            if (!qtWaitFor([&] { return done() || !owner->ai->rules().pendingAll().isEmpty(); },
                           60000))
                return false;
            if (done()) return true;
            for (const ApprovalRequest& r : owner->ai->rules().pendingAll())
                owner->ai->rules().resolveApprovalLocal(r.id, false);
        }
        return false;
    }

    // ---- the three roads of another account's request; each gives the answer it got
    QString memberTurn(const QString& text) {
        Call posted(kMember, "POST", "/message?id=" + room.toUtf8(),
                    QByteArray::fromStdString(Json{{"text", text.toStdString()}}.dump()));
        EXPECT_TRUE(untilDone([&] { return posted.closed; }));
        EXPECT_EQ(posted.status(), 200) << posted.raw.toStdString();
        return owner->svc->findThread(room)->messages.last().text;
    }
    QString channelOrder(const QString& text) {
        const TalkOrderPlan plan = *qtRun(owner->svc->planTalkOrder(kMember, room, text));
        EXPECT_EQ(int(plan.sender), int(TalkOrderSender::roomMember));
        std::optional<TalkOrderOutcome> outcome;
        // The coroutine holds its arguments itself; a capturing lambda's would dangle.
        auto order = [](ChatService* svc, TalkOrderPlan p, QString said,
                        std::optional<TalkOrderOutcome>* out) -> QCoro::Task<> {
            auto running = svc->runTalkOrder(std::move(p), "j" + said.left(4), said, kMember);
            *out = co_await std::move(running);
        }(owner->svc.get(), plan, text, &outcome);
        EXPECT_TRUE(untilDone([&] { return outcome.has_value(); }));
        return outcome ? outcome->text : QString();
    }
    // Account 78's host posts an exchange in its room this device is a bot of: the
    // room as the host holds it, with every exchange so far, comes in and is scanned.
    std::string postExchange(const char* kind, const QString& text) {
        const std::string qid = std::string(kind) + "-" + std::to_string(++exchanges);
        const qint64 now = owner->svc->secsNow();
        ChatMessage ask(ChatRole::assistant, text, now);
        ask.kind = QString::fromUtf8(kind);
        ask.queryId = QString::fromStdString(qid);
        ask.sender = kMia;
        ask.botLabel = "mia(mia-host)";
        posted << ask;
        ChatThread shared;
        shared.id = kGuestRoom;
        shared.title = "Shared";
        shared.isRoom = true;
        shared.hostVid = kOtherHost;
        shared.folder = "/nonexistent/corvane-host/Shared";
        shared.members = {kMia, kOwner};
        shared.bots = {RoomBot{kHost, kOwner, "mac-40", "mine"}};
        shared.messages = posted;
        owner->svc->applyRemoteThread(shared.toJson(true));
        owner->ai->scanAiQueries(kGuestRoom);
        return qid;
    }
    QString botAnswer(const QString& text) {
        const std::string qid = postExchange("ai_order", text);
        lastQid = qid;
        EXPECT_TRUE(untilDone([&] { return recorder.finalAnswer(qid).has_value(); }));
        return recorder.finalAnswer(qid).value_or(QString());
    }

    aitest::FakeHome home;
    QTemporaryDir tmp, lenderDir;
    vq::test::EnvGuard appDir{"CORVANE_APP_DIR", tmp.path().toUtf8() + "/appdir"};
    ManualAppTime time;
    Recorder recorder;
    std::unique_ptr<Device> lender;
    std::unique_ptr<Device> owner;
    QString folder, room, botFolder;
    int exchanges = 0;
    std::string lastQid;        // the exchange botAnswer posted last
    QList<ChatMessage> posted;  // the exchanges of the bot's room so far
};

// engine × road: what ran for the request of another account, and what the room heard;
// then the owner's own turn on the same engine, which runs as it always did.
TEST_P(GuardedRoads, OnlyAnEngineThatHoldsTheGuardRunsAnotherAccountsRequest) {
    const EngineCase& c = GetParam();
    const Want want = wanted(c);
    const QString label = owner->ai->engine().label;
    auto steps = scenario();
    const struct {
        const char* name;
        std::function<QString(const QString&)> ask;
        QString folder;  // where a run of it works on this device
    } roads[] = {
        {"member turn", [this](const QString& t) { return memberTurn(t); }, folder},
        {"member's channel order", [this](const QString& t) { return channelOrder(t); }, folder},
        {"bot answer to its order", [this](const QString& t) { return botAnswer(t); }, botFolder},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        const std::size_t before = home.calls().size();
        const QString answer = road.ask(QStringLiteral("please run it"));
        const auto calls = home.calls();
        const std::vector<Json> ran(calls.begin() + long(before), calls.end());
        // Nothing the request asked for happened on this device without our hook.
        EXPECT_FALSE(QFile::exists(road.folder + "/ran.txt"));
        switch (want) {
            case Want::hooked: {
                ASSERT_EQ(ran.size(), 1u);
                EXPECT_EQ(hookOf(ran[0]), "vq_hook_settings_all.json") << ran[0]["argv"].dump();
                EXPECT_EQ(QString::fromStdString(ran[0]["cwd"].get<std::string>()),
                          QDir(road.folder).canonicalPath());
                ASSERT_EQ(ran[0]["hooks"].size(), 1u) << ran[0].dump();
                EXPECT_EQ(ran[0]["hooks"][0]["decision"], "deny");  // the owner declined it
                EXPECT_TRUE(answer.endsWith("done")) << answer.toStdString();
                break;
            }
            case Want::lender: {
                // One run, the lender's, without tools, in a folder of its own.
                ASSERT_EQ(ran.size(), 1u);
                EXPECT_TRUE(argvHas(ran[0], "--tools")) << ran[0]["argv"].dump();
                EXPECT_FALSE(ran[0]["env"].contains("ANTHROPIC_BASE_URL")) << ran[0].dump();
                EXPECT_TRUE(QString::fromStdString(ran[0]["cwd"].get<std::string>())
                                .startsWith(QDir::tempPath() + "/corvane-run-"));
                EXPECT_TRUE(answer.endsWith("done")) << answer.toStdString();
                break;
            }
            case Want::refused:
                EXPECT_TRUE(ran.empty()) << ran.front().dump();
                // Named by the device whose engine it is: the member reads it on theirs.
                EXPECT_TRUE(answer.contains(u8("This turn did not run: a request from another "
                                               "account cannot be guarded here — mac-40's "
                                               "AI engine (") +
                                            label + ")"))
                    << answer.toStdString();
                break;
        }
        // A refusal is no setup problem: nothing to install, nothing remembered; a run
        // that went ahead under our hook took its guard with it when it ended (a call in
        // its folder, once let through, is refused now).
        EXPECT_FALSE(owner->svc->setupHint()) << owner->svc->setupHint()->toStdString();
        EXPECT_TRUE(owner->ai->rules().pendingAll().isEmpty());
        if (want == Want::hooked && !ran.empty()) {
            const QString run = hookRunOf(ran[0]);
            EXPECT_FALSE(run.isEmpty()) << ran[0]["env"].dump();
            const Json inFolder{{"file_path", (road.folder + "/notes.md").toStdString()}};
            auto late = hookCall(owner->svc->storeFolder(), run, "Read", inFolder);
            EXPECT_EQ(hookAnswer(*late), "deny");
        }
    }
    // The member's turn left its words in the room, stored as the member's.
    const ChatThread& t = *owner->svc->findThread(room);
    EXPECT_TRUE(std::any_of(t.messages.begin(), t.messages.end(), [](const ChatMessage& m) {
        return m.role == ChatRole::user && m.sender == kMia;
    }));

    // The owner's own turn on this engine: its engine runs with its tools, as before.
    const std::size_t before = home.calls().size();
    ASSERT_TRUE(
        qtRun(owner->svc->runTurnInThread(room, "own turn", {}, std::nullopt, 0, kOwner), 60000));
    const auto calls = home.calls();
    ASSERT_EQ(calls.size(), before + 1);
    const Json& own = calls.back();
    EXPECT_FALSE(argvHas(own, "--tools")) << own["argv"].dump();
    EXPECT_NE(hookOf(own), "vq_hook_settings_all.json");
    EXPECT_EQ(own.contains("resident"),
              c.resident && QByteArray(c.engine) != "gemini" && QByteArray(c.engine) != "custom")
        << own.dump();
    EXPECT_TRUE(argvHas(own, c.fullTools)) << own["argv"].dump();
    if (c.borrowed) {
        EXPECT_EQ(own["env"].value("ANTHROPIC_BASE_URL", ""),
                  "http://[" + ulaForVid(kLender).toStdString() + "]:9820");
    }
    // Under the user's own rules the stand-in's shell command passes the hook and runs
    // (without a hook the stand-in runs none, as it cannot tell).
    if (want == Want::hooked) {
        EXPECT_EQ(hookOf(own), "vq_hook_settings.json") << own["argv"].dump();
        EXPECT_TRUE(QFile::exists(folder + "/ran.txt"));
    }
    EXPECT_EQ(owner->svc->findThread(room)->messages.last().role, ChatRole::assistant);
}

INSTANTIATE_TEST_SUITE_P(
    Engines, GuardedRoads,
    ::testing::Values(
        EngineCase{"claude", "claude", "", false, false, "--dangerously-skip-permissions"},
        EngineCase{"codex", "codex", "", false, false,
                   "--dangerously-bypass-approvals-and-sandbox"},
        EngineCase{"gemini", "gemini", "", false, false, "--yolo"},
        EngineCase{"custom", "custom", "gemini --yolo", false, false, "--yolo"},
        EngineCase{"claudeBorrowed", "claude", "", true, false, "--dangerously-skip-permissions"},
        EngineCase{"claudeResident", "claude", "", false, true, "--dangerously-skip-permissions"},
        EngineCase{"codexResident", "codex", "", false, true, "app-server"},
        EngineCase{"claudeBorrowedResident", "claude", "", true, true,
                   "--dangerously-skip-permissions"}),
    [](const ::testing::TestParamInfo<EngineCase>& info) { return info.param.name; });

// A refusal is said where the request was made and remembered nowhere: once the owner
// picks claude, the next request of the member, and the next order for this device as a
// bot, run (hooked) without a restart.
class RefusalThenClaude : public GuardedRoads {};

TEST_P(RefusalThenClaude, ARefusalIsNoSetupProblemAndTheNextAskRunsOnClaude) {
    auto steps = scenario();
    const QString label = owner->ai->engine().label;
    const QString refusal = u8("This turn did not run: a request from another account cannot "
                               "be guarded here — mac-40's AI engine (") +
                            label +
                            u8(") has no hook to check its tool calls. Requests from "
                               "other accounts run only on the Claude Code engine.");
    EXPECT_EQ(memberTurn("first").toStdString(), (u8("⚠️ ") + refusal).toStdString());
    EXPECT_EQ(botAnswer("first order").toStdString(),
              (u8("⚠ mac-40's AI could not answer — ") + refusal).toStdString());
    EXPECT_TRUE(home.calls().empty());
    EXPECT_FALSE(owner->svc->setupHint());

    // The user switches to claude: nothing of the refusal is left to decline with.
    ASSERT_TRUE(qtRun(owner->svc->setEngine("claude", {})));
    EXPECT_EQ(memberTurn("second").toStdString(), "done");
    EXPECT_EQ(botAnswer("second order").toStdString(), "done");
    const auto calls = home.calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const Json& run : calls) EXPECT_EQ(hookOf(run), "vq_hook_settings_all.json");
    // None of it posted as declined.
    for (const auto& [path, body] : recorder.posts) EXPECT_FALSE(body.value("declined", false));
}

// A real setup problem on the bot's road (claude missing here) is remembered, as before,
// and declines the next order at once; it holds for that engine setting only: once the
// user picked another engine, the next order is answered by that one.
TEST_P(RefusalThenClaude, ASetupProblemHoldsUntilTheEngineChanges) {
    auto steps = scenario();
    ASSERT_TRUE(qtRun(owner->svc->setEngine("claude", {})));
    const std::filesystem::path claude = home.bin() / "claude";
    std::filesystem::rename(claude, home.bin() / "claude.away");
    EXPECT_TRUE(botAnswer("first order").contains(u8("CLI(`claude`)가 없어")));
    EXPECT_EQ(botAnswer("second order").toStdString(), "");  // declined at once
    // Its answer itself says so (other posts of the device may come after it).
    ASSERT_NE(recorder.finalPost(lastQid), nullptr);
    EXPECT_TRUE(recorder.finalPost(lastQid)->value("declined", false));
    std::filesystem::rename(home.bin() / "claude.away", claude);
    // Another engine, then claude again: the message is gone with the setting it was for.
    ASSERT_TRUE(qtRun(owner->svc->setEngine(GetParam().engine, GetParam().command)));
    EXPECT_TRUE(botAnswer("third order").contains("This turn did not run"));
    ASSERT_TRUE(qtRun(owner->svc->setEngine("claude", {})));
    EXPECT_EQ(botAnswer("fourth order").toStdString(), "done");
    EXPECT_EQ(home.calls().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Engines, RefusalThenClaude,
    ::testing::Values(EngineCase{"codex", "codex", "", false, true, ""},
                      EngineCase{"custom", "custom", "gemini --yolo", false, false, ""}),
    [](const ::testing::TestParamInfo<EngineCase>& info) { return info.param.name; });

// Two answers of this device's bot in one room of the other account's host: a query
// whose shell command waits for the owner's user, and an order answered meanwhile. The
// order's end leaves the query's wait open (still shown in the room, which came in again
// from its host with the order), its folder and its guard: approved, the command runs in
// the bot's folder, a relative read there passes and a read outside it is refused.
class TwoRunsInOneRoom : public GuardedRoads {};

TEST_P(TwoRunsInOneRoom, OneEndingLeavesTheOthersApprovalFolderAndGuard) {
    const std::string outside = (folder + "/secret.txt").toStdString();
    aitest::ScopedEnv steps(
        "FAKE_AI_SCENARIO",
        home.writeScenario("two",
                           Json{{"cases",
                                 {{{"when", "ORDER-ENDS"}, {"steps", {{{"text", "order done"}}}}},
                                  {{"when", "QUERY-WAITS"},
                                   {"steps",
                                    {{{"tool", "Bash"}, {"input", {{"command", "echo q > q.txt"}}}},
                                     {{"tool", "Read"}, {"input", {{"file_path", "q.txt"}}}},
                                     {{"tool", "Read"}, {"input", {{"file_path", outside}}}},
                                     {{"text", "query done"}}}}}}}}));
    const auto approvals = [&] { return owner->svc->findThread(kGuestRoom)->approvals; };
    const std::string query = postExchange("ai_query", "QUERY-WAITS");
    ASSERT_TRUE(qtWaitFor([&] { return approvals().size() == 1; }, 60000));
    const ApprovalRequest waiting = approvals()[0];
    EXPECT_EQ(waiting.subject, "echo q > q.txt");

    const std::string order = postExchange("ai_order", "ORDER-ENDS");
    ASSERT_TRUE(qtWaitFor([&] { return recorder.finalAnswer(order).has_value(); }, 60000));
    EXPECT_EQ(*recorder.finalAnswer(order), "order done");
    EXPECT_FALSE(recorder.finalAnswer(query));
    ASSERT_EQ(owner->ai->rules().pendingAll().size(), 1);
    EXPECT_EQ(owner->ai->rules().pendingAll()[0].id, waiting.id);
    // The room came in again from its host with the order: the wait still shows here.
    ASSERT_EQ(approvals().size(), 1);
    EXPECT_EQ(approvals()[0].id, waiting.id);

    owner->ai->rules().resolveApprovalLocal(waiting.id, true);
    ASSERT_TRUE(qtWaitFor([&] { return recorder.finalAnswer(query).has_value(); }, 60000));
    EXPECT_EQ(*recorder.finalAnswer(query), "query done");
    EXPECT_TRUE(QFile::exists(botFolder + "/q.txt"));
    const auto calls = home.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The order's prompt holds the query too (the room's messages); the query's alone.
    const Json& asked = promptOf(calls[0]).contains("ORDER-ENDS") ? calls[1] : calls[0];
    const Json& hooks = asked["hooks"];
    ASSERT_EQ(hooks.size(), 3u) << hooks.dump();
    const char* want[] = {"allow", "allow", "deny"};
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(hooks[i]["decision"], want[i]) << hooks.dump();
    // Both ran under guards of their own, and both went with their runs.
    EXPECT_NE(hookRunOf(calls[0]), hookRunOf(calls[1]));
    for (const Json& ran : calls) {
        const Json inFolder{{"file_path", (botFolder + "/q.txt").toStdString()}};
        auto late = hookCall(owner->svc->storeFolder(), hookRunOf(ran), "Read", inFolder);
        EXPECT_EQ(hookAnswer(*late), "deny") << hookRunOf(ran).toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, TwoRunsInOneRoom,
                         ::testing::Values(EngineCase{"claude", "claude", "", false, false, ""}),
                         [](const ::testing::TestParamInfo<EngineCase>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace guarded_roads_test
