// Guest rooms on the guest's side, on an injected clock: the 5 s poll and its back-off
// from a silent host, the marks an answering host's refusals leave, the summary taken
// into the shell, and the restore of the list from the coordination server.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "chat/chat_service.h"
#include "chat/store_files.h"
#include "chat/tests/chat_test_fakes.h"
#include "qt_testutil.h"
#include "util/app_time.h"

namespace {

using namespace vq::app;
using members::GuestPollAction;
using vq::test::arrange;
using vq::test::FakeChatCore;
using vq::test::qtRun;

// A host as the poll sees it: each fetch answers what `next` says now.
// A host that answers with an empty summary unless a test says otherwise.
struct ScriptedHost {
    std::function<ChatService::GuestMeta()> next = [] {
        return ChatService::GuestMeta{Json::object(), std::nullopt, {}};
    };
    int asked = 0;
};

std::optional<Json> readJson(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return Json::parse(f.readAll().toStdString(), nullptr, false);
}

ChatService::GuestMeta unreachable() {
    return {};
}
ChatService::GuestMeta refusal(int status, const QString& body) {
    return {std::nullopt, status, body};
}
ChatService::GuestMeta summary(Json j) {
    return {std::move(j), std::nullopt, {}};
}

class GuestRooms : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        Json list = Json::array();
        list.push_back({{"roomId", "R1"}, {"hostVid", 700}, {"hostName", "mac-a"}, {"title", ""}});
        writeFile(storeDir() + "/guest_rooms.json", QByteArray::fromStdString(list.dump()));
        svc = std::make_unique<ChatService>(time, ChatService::Options{tmp.path()});
        svc->wire(&core, nullptr, nullptr, nullptr);
        svc->setGuestMetaFetcher([this](GuestRoomBinding) -> QCoro::Task<ChatService::GuestMeta> {
            ++host.asked;
            co_return host.next();
        });
        ASSERT_TRUE(qtRun(svc->bindAccount(42)));
    }
    QString storeDir() const { return tmp.path() + "/chat/42"; }
    static void writeFile(const QString& path, const QByteArray& bytes) {
        ASSERT_TRUE(ensurePrivateDir(QFileInfo(path).path()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // One 5 s tick of the poll, and the work it started.
    void tick() {
        time.advance(5000);
        ASSERT_TRUE(qtRun(svc->settle()));
    }
    int linesWith(const QString& part) const {
        int n = 0;
        for (const auto& l : core.lines) n += l.contains(part) ? 1 : 0;
        return n;
    }
    ThreadPtr room() const { return svc->findThread("R1"); }

    QTemporaryDir tmp;
    vq::test::TestHome testHome{tmp.path() + "/home"};
    ManualAppTime time;
    FakeChatCore core;
    ScriptedHost host;
    std::unique_ptr<ChatService> svc;
};

TEST(GuestPlans, BackoffLogLinesAndRefusalsFollowTheirTables) {
    const struct {
        int failures;
        qint64 pause;
        bool logged;
        bool down;
    } rows[] = {{1, 10, true, false},   {2, 20, false, true},  {3, 40, false, true},
                {4, 80, false, true},   {5, 120, true, true},  {6, 120, false, true},
                {19, 120, false, true}, {20, 120, true, true}, {40, 120, true, true},
                {41, 120, false, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.failures);
        EXPECT_EQ(members::guestBackoffSecs(r.failures), r.pause);
        EXPECT_EQ(members::guestUnreachableLogged(r.failures), r.logged);
        EXPECT_EQ(members::guestHostDownAfter(r.failures), r.down);
    }
    const struct {
        int status;
        const char* body;
        GuestPollAction action;
    } refusals[] = {{200, "", GuestPollAction::serveClear},
                    {404, "", GuestPollAction::markHostGone},
                    {403, "cross-account borrow", GuestPollAction::markHostGone},
                    {403, "removed-from-room", GuestPollAction::removedDrop},
                    {404, "x removed-from-room y", GuestPollAction::removedDrop},
                    {500, "removed-from-room", GuestPollAction::retryKeep},
                    {502, "", GuestPollAction::retryKeep}};
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.status);
        EXPECT_EQ(members::classifyGuestPollError(r.status, r.body), r.action);
    }
}

TEST_F(GuestRooms, LoadingSeedsAShellAndStartsThePoll) {
    ASSERT_TRUE(room());
    EXPECT_TRUE(room()->isRoom);
    EXPECT_EQ(room()->title, QString::fromUtf8("게스트 방"));
    EXPECT_EQ(room()->guestHostVid, 700);
    EXPECT_TRUE(svc->guestPollRunning());
    // The first poll at the load itself, the next on the 5 s timer.
    ASSERT_TRUE(qtRun(svc->settle()));
    EXPECT_EQ(host.asked, 1);
    tick();
    EXPECT_EQ(host.asked, 2);
}

TEST_F(GuestRooms, ASilentHostIsAskedAfter10_20_40_80_120_120Seconds) {
    host.next = unreachable;
    QList<qint64> failedAt;
    QList<bool> downAt;
    int last = 0;
    for (int i = 0; i < 400 && failedAt.size() < 20; ++i) {
        tick();
        const int n = svc->guestFailureCount("R1");
        if (n == last) continue;
        ASSERT_EQ(n, last + 1);
        last = n;
        failedAt.append(time.nowSecs());
        downAt.append(room()->guestHostDown);
        EXPECT_EQ(svc->guestHostDown("R1"), n >= 2);
    }
    ASSERT_EQ(failedAt.size(), 20);
    QList<qint64> pauses;
    for (int i = 1; i < 7; ++i) pauses.append(failedAt[i] - failedAt[i - 1]);
    EXPECT_EQ(pauses, (QList<qint64>{10, 20, 40, 80, 120, 120}));
    EXPECT_FALSE(downAt[0]);
    EXPECT_TRUE(downAt[1]);
    // Lines at the 1st, 5th and 20th failure only.
    EXPECT_EQ(linesWith("§6bz-122 guest room R1"), 3);
    EXPECT_EQ(linesWith("§6bz-122 guest room R1 — host unreachable x1, next try in 10s"), 1);
    EXPECT_EQ(linesWith("§6bz-122 guest room R1 — host unreachable x5, next try in 120s"), 1);
    EXPECT_EQ(linesWith("§6bz-122 guest room R1 — host unreachable x20, next try in 120s"), 1);

    // The retry button asks at once; an answer clears the mark.
    host.next = [] { return summary(Json{{"title", "Plans"}, {"msgs", 3}}); };
    ASSERT_TRUE(qtRun(svc->retryGuestRoomNow("R1")));
    EXPECT_EQ(svc->guestFailureCount("R1"), 0);
    EXPECT_FALSE(room()->guestHostDown);
    EXPECT_EQ(room()->guestHostOk, time.nowSecs());
    EXPECT_EQ(room()->title, "Plans");
    EXPECT_EQ(room()->hostMsgCount, 3);
}

TEST_F(GuestRooms, RefusalsMarkTheRoomOnceAndKeepAskingEveryTick) {
    const struct {
        int status;
        const char* body;
        bool notServed;
        bool removed;
    } cases[] = {
        {404, "", true, false}, {403, "removed-from-room", true, true}, {500, "", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        core.lines.clear();
        host.asked = 0;
        host.next = [&] { return refusal(c.status, c.body); };
        tick();
        const qint64 first = time.nowSecs();
        tick();
        tick();
        EXPECT_EQ(host.asked, 3);  // an answering host is never backed off
        EXPECT_EQ(svc->guestFailureCount("R1"), 0);
        EXPECT_EQ(room()->guestPollFlag, c.notServed);
        EXPECT_EQ(room()->guestRemoved, c.removed);
        EXPECT_EQ(linesWith("§5: guest room R1 — host answers"), c.notServed ? 1 : 0);
        EXPECT_EQ(linesWith("§6bz-84 guest room R1 — removed by host"), c.removed ? 1 : 0);
        if (c.removed) {
            EXPECT_EQ(room()->guestRemovedAt, first);  // later polls do not move it
            const auto stored = readJson(storeDir() + "/chat_threads/R1.json");
            ASSERT_TRUE(stored);
            EXPECT_EQ((*stored)["guestRemoved"], true);
        }
        // Served again: every mark goes, once.
        host.next = [] { return summary(Json{{"msgs", 1}}); };
        tick();
        tick();
        EXPECT_FALSE(room()->guestPollFlag);
        EXPECT_FALSE(room()->guestRemoved);
        EXPECT_EQ(room()->guestRemovedAt, 0);
        EXPECT_EQ(linesWith("§6bz-77 guest room R1 — served again, lock cleared"),
                  c.removed ? 1 : 0);
    }
    EXPECT_EQ(svc->guestRooms().size(), 1);  // the binding stays throughout
}

TEST_F(GuestRooms, SummaryFillsTheShellButNotTheOpenRoom) {
    arrange(room()).dirLang = "en";
    host.next = [] {
        return summary(Json{{"title", "Plans"},
                            {"msgs", 4},
                            {"read", 2},
                            {"botVids", {700, 9}},
                            {"hostVid", 700.9},
                            {"membersN", 3},
                            {"dirLang", "ko"},
                            {"lastRole", "assistant"},
                            {"aiDone", true},
                            {"lastPreview", "hi"}});
    };
    tick();
    EXPECT_EQ(room()->title, "Plans");
    EXPECT_EQ(room()->dirLang, "en");
    EXPECT_EQ(room()->botVids, (QList<qint64>{700, 9}));
    EXPECT_EQ(room()->hostVid, 700);
    EXPECT_EQ(room()->membersN, 3);
    EXPECT_EQ(room()->sharedReadCount, 2);
    EXPECT_TRUE(room()->hostAiDone);
    EXPECT_EQ(room()->hostLastPreview, "hi");
    EXPECT_EQ(svc->guestRooms().first().title, "Plans");

    // A value of the wrong type is no failure of the host, and changes nothing.
    host.next = [] { return summary(Json{{"msgs", "many"}}); };
    tick();
    EXPECT_EQ(svc->guestFailureCount("R1"), 0);
    EXPECT_EQ(room()->hostMsgCount, 4);

    // The open room keeps its own title and count (its fetch and watch own them; the
    // watch runs on, so the pass is run here rather than by the clock).
    ASSERT_TRUE(qtRun(svc->selectThread("R1")));
    host.next = [] { return summary(Json{{"title", "Other"}, {"msgs", 9}}); };
    ASSERT_TRUE(qtRun(svc->guests().refresh()));
    EXPECT_EQ(room()->title, "Plans");
    EXPECT_EQ(svc->guestFailureCount("R1"), 0);
    EXPECT_EQ(room()->hostMsgCount, 4);
}

TEST_F(GuestRooms, RestoreAddsOnlyRoomsThisDeviceDoesNotHold) {
    // A real room of this device and an existing binding are left alone.
    ChatThread own("R2", "mine", 1, {});
    own.isRoom = true;
    writeFile(storeDir() + "/chat_threads/R2.json", QByteArray::fromStdString(own.toJson().dump()));
    core.joined = QList<JoinedRoomRef>{
        {"R1", 700, 9}, {"R2", 701, 9}, {"R3", 702, 9}, {"../x", 703, 9}, {"R4", 0, 9}};
    svc = std::make_unique<ChatService>(time, ChatService::Options{tmp.path()});
    svc->wire(&core, nullptr, nullptr, nullptr);
    svc->setGuestMetaFetcher(
        [](GuestRoomBinding) -> QCoro::Task<ChatService::GuestMeta> { co_return unreachable(); });
    ASSERT_TRUE(qtRun(svc->bindAccount(42)));
    ASSERT_TRUE(qtRun(svc->settle()));
    QStringList bound;
    for (const auto& b : svc->guestRooms()) bound << b.roomId;
    EXPECT_EQ(bound, (QStringList{"R1", "R3"}));
    EXPECT_EQ(linesWith("§5 guest room list restored from server: +1 room(s)"), 1);
    EXPECT_FALSE(svc->findThread("R2")->guestHostVid.has_value());
    EXPECT_EQ(svc->findThread("R3")->guestHostVid, 702);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(storeDir() + "/guest_rooms.json").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    const auto saved = readJson(storeDir() + "/guest_rooms.json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(members::readGuestRoomList(*saved).size(), 2);
}

TEST_F(GuestRooms, DeletingTheLastGuestRoomStopsThePoll) {
    ASSERT_TRUE(qtRun(svc->deleteThread("R1")));
    EXPECT_FALSE(svc->guestPollRunning());
    EXPECT_TRUE(svc->guestRooms().isEmpty());
}

}  // namespace
