// One AI serving two stores that hold the same thread id, with the stand-in as real
// processes under a temporary HOME: the device's own store and a public host's member
// store (or, for codex sessions, which a member's store never runs, a second plain
// store). Each store's turn has its own run, resident engine, session and tool guard:
// a stop, a drop or a resume in one leaves the other's alone.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "ai/turn/tests/unit/turn_test_support.h"

namespace {

using namespace vq::app;
using namespace vq::app::turntest;
using aitest::Json;
using vq::test::qtRun;
using vq::test::qtWaitFor;

const QString kMember = QStringLiteral("b@example.test");

// The host's own store (the TurnStore) and a member's store of account 77 on the same
// AI, each holding a room with the id `id`.
struct TwoStores {
    explicit TwoStores(bool resident = false)
        : s(QStringLiteral("claude"), true, std::nullopt, resident) {
        id = s.newRoom(QStringLiteral("Plans"));
        memberRoot = s.tmp.path() + QStringLiteral("/pub/") + kMember;
        member = *qtRun(s.svc->guestStore(77, false, kMember, memberRoot));
        const Json record{{"id", id.toStdString()},
                          {"title", "Plans"},
                          {"room", true},
                          {"members", {kMember.toStdString()}}};
        EXPECT_TRUE(*qtRun(member->importThread(record)));
    }
    ~TwoStores() { qtRun(member->settle(), 10000); }

    QString mainKey() const { return s.ai->keyOf(s.svc->aiRooms(), id); }
    QString memberKey() const { return s.ai->keyOf(member->aiRooms(), id); }
    // A turn in each store, started without waiting.
    QCoro::Task<> postMain(const QString& text) {
        return s.svc->runTurnInThread(id, text, {}, std::nullopt, 0, s.core.emailValue);
    }
    QCoro::Task<> postMember(const QString& text) {
        return member->runTurnInThread(id, text, {}, std::nullopt, 0, kMember, true);
    }

    TurnStore s;
    QString id, memberRoot;
    std::shared_ptr<ChatService> member;
};

TEST(StoreKeys, TheSameThreadIdInTwoStoresHasTwoKeys) {
    TwoStores two;
    EXPECT_EQ(two.mainKey(), two.id);
    EXPECT_EQ(two.memberKey(), QStringLiteral("m77:") + two.id);
    EXPECT_EQ(two.s.ai->threadOfKey(two.member->aiRooms(), two.memberKey()), two.id);
    EXPECT_EQ(two.s.ai->threadOfKey(two.s.svc->aiRooms(), two.mainKey()), two.id);
    // Neither store reads the other's key as one of its threads.
    EXPECT_FALSE(two.s.ai->threadOfKey(two.member->aiRooms(), two.mainKey()));
    EXPECT_FALSE(two.s.ai->threadOfKey(two.s.svc->aiRooms(), two.memberKey()));
}

TEST(StoreKeys, AStopOrAGuardOfOneStoreLeavesTheOtherStoresTurn) {
    TwoStores two;
    const QString mainGo = two.s.tmp.path() + "/main-go";
    const QString memberGo = two.s.tmp.path() + "/member-go";
    const Json outside{{"file_path", (two.s.tmp.path() + "/secret.txt").toStdString()}};
    const Json inside{{"file_path", (two.memberRoot + "/notes.md").toStdString()}};
    // Each turn tries its tools first: a read outside the member's folder (and, the
    // member's, one inside and a command).
    auto guard = two.s.scenario(Json{{"cases",
                                      {{{"when", "main waits"},
                                        {"steps",
                                         {{{"tool", "Read"}, {"input", outside}},
                                          {{"text", "main part "}},
                                          {{"wait_file", mainGo.toStdString()}},
                                          {{"text", "main done"}}}}},
                                       {{"when", "member waits"},
                                        {"steps",
                                         {{{"tool", "Read"}, {"input", outside}},
                                          {{"tool", "Read"}, {"input", inside}},
                                          {{"tool", "Bash"}, {"input", {{"command", "echo x"}}}},
                                          {{"text", "member part "}},
                                          {{"wait_file", memberGo.toStdString()}},
                                          {{"text", "member done"}}}}}}}});
    auto mainTurn = two.postMain("main waits");
    auto memberTurn = two.postMember("member waits");
    RunRegistry& runs = two.s.ai->runs();
    ASSERT_TRUE(qtWaitFor(
        [&] { return runs.isRunning(two.mainKey()) && runs.isRunning(two.memberKey()); }, 60000));
    ASSERT_TRUE(qtWaitFor([&] { return two.s.calls().size() == 2; }, 60000));

    // The member's turn is planned under its guard (every tool call through our hook,
    // its folder the only one, no commands); the owner's own turn under the owner's rules.
    Json mainRun, memberRun;
    for (const Json& c : two.s.calls())
        (promptOf(c).contains("member waits") ? memberRun : mainRun) = c;
    EXPECT_EQ(hookOf(memberRun), "vq_hook_settings_all.json") << memberRun["argv"].dump();
    EXPECT_TRUE(QString::fromStdString(memberRun["cwd"].get<std::string>())
                    .startsWith(QDir(two.memberRoot).canonicalPath() + u'/'))
        << memberRun["cwd"].dump();
    ASSERT_EQ(memberRun["hooks"].size(), 3u) << memberRun["hooks"].dump();
    const char* held[] = {"deny", "allow", "deny"};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(memberRun["hooks"][i]["decision"], held[i]) << memberRun["hooks"].dump();
    EXPECT_NE(hookOf(mainRun), "vq_hook_settings_all.json") << mainRun["argv"].dump();
    EXPECT_TRUE(mainRun["hooks"].empty()) << mainRun["hooks"].dump();
    const QString store = two.s.svc->storeFolder();
    const QString memberHook = hookRunOf(memberRun);
    ASSERT_FALSE(memberHook.isEmpty());
    EXPECT_EQ(hookAnswer(*hookCall(store, memberHook, "Read", inside)), "allow");

    // A stop through the member's store cuts the member's run only, and its guard with it.
    EXPECT_EQ(two.s.ai->stopThreadIn(two.member->aiRooms(), two.id), 1);
    ASSERT_TRUE(qtWaitFor([&] { return !two.member->isThreadBusy(two.id); }, 60000));
    EXPECT_TRUE(two.member->findThread(two.id)->messages.last().text.endsWith(u8("⏹ 중단됨")));
    EXPECT_TRUE(runs.isRunning(two.mainKey()));
    EXPECT_TRUE(two.s.svc->isThreadBusy(two.id));
    EXPECT_EQ(hookAnswer(*hookCall(store, memberHook, "Read", inside)), "deny");
    EXPECT_EQ(two.s.ai->stopThreadIn(two.member->aiRooms(), two.id), 0);

    // The owner's turn goes on to its own answer.
    QFile go(mainGo);
    ASSERT_TRUE(go.open(QIODevice::WriteOnly));
    go.close();
    ASSERT_TRUE(qtWaitFor([&] { return !two.s.svc->isThreadBusy(two.id); }, 60000));
    const QString answer = two.s.last(two.id).text;
    EXPECT_TRUE(answer.startsWith("main part") && answer.endsWith("main done"))
        << answer.toStdString();
}

TEST(StoreKeys, ADropInOneStoreLeavesTheOtherStoresEngine) {
    TwoStores two(/*resident=*/true);
    ASSERT_TRUE(qtRun(two.postMain("main one"), 60000));
    ASSERT_TRUE(qtRun(two.postMember("member one"), 60000));
    ResidentPool& pool = two.s.ai->residentPool();
    ASSERT_TRUE(pool.get(two.mainKey()));
    ASSERT_TRUE(pool.get(two.memberKey()));
    EXPECT_NE(pool.get(two.mainKey()), pool.get(two.memberKey()));
    auto calls = two.s.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0]["pid"], calls[1]["pid"]);

    // The member's store drops its engine (as a delete or a folder rename does).
    two.s.ai->dropResident(two.member->aiRooms(), two.id, true);
    ASSERT_TRUE(qtWaitFor([&] { return !pool.get(two.memberKey()); }, 60000));
    ASSERT_TRUE(pool.get(two.mainKey()));
    // The owner's next turn is heard by the same warm process.
    ASSERT_TRUE(qtRun(two.postMain("main two"), 60000));
    calls = two.s.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2]["pid"], calls[0]["pid"]);
    EXPECT_FALSE(promptOf(calls[2]).startsWith("TEST HARNESS"));
}

TEST(StoreKeys, EachStoreResumesItsOwnSession) {
    TurnStore s(QStringLiteral("codex"));
    const QString id = s.newChat();
    // A second store of the same AI, holding a thread of the same id.
    QTemporaryDir otherDir;
    ChatService other(s.time, ChatService::Options{otherDir.path()});
    other.wire(&s.core, nullptr, nullptr, s.ai.get());
    ASSERT_TRUE(qtRun(other.bindAccount(43)));
    ASSERT_TRUE(*qtRun(other.importThread(Json{{"id", id.toStdString()}, {"title", "Other"}})));

    auto guard = s.scenario(
        Json{{"cases",
              {{{"when", "main one"}, {"steps", {{{"session", "main-1"}}, {{"text", "a"}}}}},
               {{"when", "other one"}, {"steps", {{{"session", "other-1"}}, {{"text", "b"}}}}}}}});
    const auto post = [&](ChatService& store, const QString& text) {
        return qtRun(store.runTurnInThread(id, text, {}, std::nullopt, 0, std::nullopt), 60000);
    };
    ASSERT_TRUE(post(*s.svc, "main one"));
    ASSERT_TRUE(post(other, "other one"));
    ASSERT_TRUE(post(*s.svc, "main two"));
    ASSERT_TRUE(post(other, "other two"));
    const auto calls = s.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_FALSE(argvHas(calls[1], "resume"));
    EXPECT_TRUE(argvHas(calls[2], "main-1"));
    EXPECT_FALSE(argvHas(calls[2], "other-1"));
    EXPECT_TRUE(argvHas(calls[3], "other-1"));
    EXPECT_FALSE(argvHas(calls[3], "main-1"));
    EXPECT_TRUE(promptOf(calls[3]).contains("User: other two"));
    EXPECT_FALSE(promptOf(calls[3]).contains("main"));
    qtRun(other.settle(), 10000);
    other.wire(nullptr, nullptr, nullptr, nullptr);
}

TEST(StoreKeys, AMembersRoomBroughtInWithoutAFolderWorksInTheMemberFolder) {
    TwoStores two;
    // The import made it a folder under the member's folder, as a new room gets.
    const QString folder = two.member->findThread(two.id)->folder.value_or(QString());
    EXPECT_TRUE(folder.startsWith(two.memberRoot + u'/')) << folder.toStdString();
    EXPECT_TRUE(QFileInfo(folder).isDir());

    // A folder that went missing from the record is made again before the turn.
    vq::test::arrange(two.member->findThread(two.id)).folder.reset();
    ASSERT_TRUE(qtRun(two.postMember("where am I"), 60000));
    const auto calls = two.s.calls();
    ASSERT_EQ(calls.size(), 1u);
    const QString cwd = QString::fromStdString(calls[0]["cwd"].get<std::string>());
    EXPECT_TRUE(cwd.startsWith(QDir(two.memberRoot).canonicalPath() + u'/')) << cwd.toStdString();
    const QString now = two.member->findThread(two.id)->folder.value_or(QString());
    EXPECT_TRUE(now.startsWith(two.memberRoot + u'/')) << now.toStdString();
}

}  // namespace
