// Where rooms live, on a real store in temporary folders (HOME, the application
// directory) with a fake app core and an injected clock: room folders owed before
// sign-in, made, renamed once, pinned and moved with the root; owner and member folders
// and their shares; the account's AI host against a fake coordination server; the room
// channel's registration against a stand-in that writes "config.toml" as the core
// library does; guide threads on a new account.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "chat/chat_service.h"
#include "chat/folders/room_paths.h"
#include "chat/folders/root_prefs.h"
#include "chat/guides/guides.h"
#include "chat/talk_channel.h"
#include "chat/tests/chat_test_fakes.h"
#include "qt_testutil.h"
#include "util/app_time.h"
#include "util/overlay_address.h"

namespace places_test {
namespace {

using namespace vq::app;
using vq::test::arrange;
using namespace vq::app::rooms;
using vq::test::EnvGuard;
using vq::test::FakeChatCore;
using vq::test::qtRun;
using vq::test::RecordingAi;

class FakePlaces final : public ChatPlacesPort {
  public:
    QList<PlaceShare> list;
    QStringList registered, removed;
    QMap<QString, std::set<qint64>> acl;
    int pushes = 0;
    std::optional<QString> talk;
    int talkRegistrations = 0;
    std::function<void()> onTalk;
    std::optional<qint64> serverHost = 0;
    int fetches = 0;
    QList<qint64> published;

    QList<PlaceShare> shares() const override { return list; }
    QCoro::Task<> registerShare(QString path, QString origin) override {
        registered << path + u'|' + origin;
        list.removeIf([&](const PlaceShare& s) { return samePath(s.path, path); });
        list.append({path, baseName(path), origin});
        co_return;
    }
    QCoro::Task<> removeShare(QString path) override {
        removed << path;
        list.removeIf([&](const PlaceShare& s) { return samePath(s.path, path); });
        co_return;
    }
    QCoro::Task<> refreshShares() override { co_return; }
    std::set<qint64> shareAccounts(const QString& name) override { return acl.value(name); }
    void setShareAccounts(const QString& name, const std::set<qint64>& ids) override {
        if (ids.empty())
            acl.remove(name);
        else
            acl[name] = ids;
    }
    QCoro::Task<> pushFolderAcl() override {
        ++pushes;
        co_return;
    }
    std::optional<QString> talkRoot() const override { return talk; }
    // Writes the file the way the core library does.
    QCoro::Task<> registerTalkProject(QString root, QString role, QString, QString project,
                                      QString listen, QString peers, QString command) override {
        ++talkRegistrations;
        if (onTalk) onTalk();
        QDir().mkpath(root);
        QFile f(root + "/config.toml");
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(("role = \"" + role + "\"\nproject = \"" + project + "\"\nai_command = \"" +
                 command + "\"\nlisten = \"" + listen + "\"\nsync_peers = \"" + peers + "\"\n")
                    .toUtf8());
        co_return;
    }
    QCoro::Task<std::optional<qint64>> fetchAccountAiHost(qint64) override {
        ++fetches;
        co_return serverHost;
    }
    QCoro::Task<bool> setAccountAiHost(qint64, qint64 vid,
                                       std::function<void(const QString&)> log) override {
        published << vid;
        if (log) log("ai-host PUT -> 200");
        co_return true;
    }
};

coordinator::RemoteDevice device(qint64 vid, const QString& name = {}) {
    coordinator::RemoteDevice d;
    d.virtualId = vid;
    d.deviceName = name.isEmpty() ? QString("dev-%1").arg(vid) : name;
    return d;
}

class Places : public ::testing::Test {
  protected:
    void SetUp() override {
        roots.rooms.reset();
        roots.publicHost.reset();
        roots.rooms.setEmailSource([this] { return core.emailValue; });
        start();
    }
    void TearDown() override {
        svc.reset();
        roots.rooms.setEmailSource({});
        roots.rooms.reset();
        roots.publicHost.reset();
    }
    void start() {
        svc = std::make_unique<ChatService>(time, ChatService::Options{store.path(), &roots});
        svc->wire(&core, nullptr, nullptr, &ai);
        svc->wirePlaces(&places, nullptr);
        svc->setSeedGuides(seed);
        ASSERT_TRUE(qtRun(svc->bindAccount(42)));
        ASSERT_TRUE(qtRun(svc->settle()));
    }
    QString root() const { return home.path() + "/corvane/owner@example.test"; }
    ThreadPtr newRoom(const QString& title) {
        qtRun(svc->newRoom(title));
        return svc->findThread(*svc->currentThreadId());
    }
    QByteArray read(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir home, app, store;
    EnvGuard homeEnv{"HOME", home.path().toUtf8()};
    EnvGuard appEnv{"CORVANE_APP_DIR", app.path().toUtf8()};
    ManualAppTime time;
    FakeChatCore core;
    RecordingAi ai;
    FakePlaces places;
    bool seed = false;
    rooms::FolderRootPrefs roots;
    std::unique_ptr<ChatService> svc;
};

// ---- room folders

TEST_F(Places, ARoomIsOwedUntilSignInThenMadeUnderTheMemberFolder) {
    core.emailValue.clear();
    roots.rooms.reset();
    const ThreadPtr room = newRoom("");
    EXPECT_TRUE(room->folderPending);
    EXPECT_FALSE(room->folder);
    EXPECT_EQ(*qtRun(svc->attachPendingRoomFolders()), 0);

    core.emailValue = "owner@example.test";
    EXPECT_EQ(*qtRun(svc->attachPendingRoomFolders()), 1);
    ASSERT_TRUE(room->folder);
    // Made here without a language: the Korean set.
    EXPECT_EQ(parentDir(*room->folder), root());
    EXPECT_TRUE(baseName(*room->folder).startsWith(QStringLiteral("새_방-")));
    EXPECT_TRUE(QFileInfo(*room->folder).isDir());
    EXPECT_FALSE(room->folderPending);
    EXPECT_TRUE(places.registered.contains(*room->folder + "|app"));
    EXPECT_TRUE(svc->roomFolderPaths().contains(roomShareDirPath(*room->folder)));
}

// Where a new room's folder is made, by the user on this host (newRoom) and for a caller
// (createThreadReturningId): inside a picked folder, beside its siblings in a parent room's
// folder, else under the rooms' root.
TEST_F(Places, ANewRoomsFolderFollowsThePickAndTheParent) {
    const QString picked = home.path() + "/picked";
    QDir().mkpath(picked);
    const ThreadPtr withFolder = newRoom("Main");
    ASSERT_TRUE(withFolder->folder);
    const ThreadPtr without = newRoom("Bare");
    arrange(without).folder.reset();
    struct Case {
        const char* name;
        std::optional<QString> picked;
        std::optional<QString> parent;
        QString under;
        bool pinned;
    };
    const QList<Case> cases{
        {"no folder, no parent", std::nullopt, std::nullopt, root(), false},
        {"a picked folder", picked, std::nullopt, picked, true},
        {"a parent with a folder", std::nullopt, withFolder->id, *withFolder->folder, false},
        {"a parent without one", std::nullopt, without->id, root(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qtRun(svc->newRoom(QStringLiteral("Sub"), c.picked, c.parent));
        const ThreadPtr r = svc->findThread(*svc->currentThreadId());
        ASSERT_TRUE(r->folder);
        EXPECT_EQ(parentDir(*r->folder), c.under);
        EXPECT_TRUE(baseName(*r->folder).startsWith(QStringLiteral("Sub")));
        EXPECT_TRUE(QFileInfo(*r->folder).isDir());
        EXPECT_EQ(r->folderPinned, c.pinned);
        EXPECT_FALSE(r->folderPending);
        EXPECT_TRUE(places.registered.contains(*r->folder + "|app"));
        EXPECT_EQ(r->parentId, c.parent);
        if (c.picked) continue;
        const QString id = *qtRun(svc->createThreadReturningId(
            QStringLiteral("guest-dev"), 0, "en", c.parent, true, QStringLiteral("Called")));
        const ThreadPtr called = svc->findThread(id);
        ASSERT_TRUE(called && called->folder);
        EXPECT_EQ(parentDir(*called->folder), c.under);
        EXPECT_FALSE(called->folderPinned);
    }
    // The picked folder itself is left as it was: the room's folder is made inside it.
    EXPECT_FALSE(places.registered.contains(picked + "|app"));
}

TEST_F(Places, TheFirstPassStopsAtTheFirstRoomWithoutAFolder) {
    core.emailValue.clear();
    roots.rooms.reset();
    const ThreadPtr a = newRoom("A");
    const ThreadPtr b = newRoom("B");
    // A root that cannot hold folders (a file stands there).
    QFile(home.path() + "/blocked").open(QIODevice::WriteOnly);
    roots.rooms.save(home.path() + "/blocked");
    EXPECT_EQ(*qtRun(svc->attachPendingRoomFolders()), 0);
    EXPECT_TRUE(a->folderPending && b->folderPending);
    EXPECT_EQ(core.lines.filter("room folder create failed under root").size(), 1);
}

TEST_F(Places, ARoomFolderIsRenamedOnceWithItsShareFolder) {
    const ThreadPtr room = newRoom("");
    ASSERT_TRUE(room->folder);
    const QString temp = *room->folder;
    EXPECT_TRUE(baseName(temp).startsWith("new_room-"));
    QDir().mkpath(roomShareDirPath(temp));
    qtRun(svc->renameThread(room->id, "Q3: plan / review?"));
    const QString named = root() + "/Q3_plan_review";
    EXPECT_EQ(room->folder, named);
    EXPECT_TRUE(QFileInfo(named + "/Q3_plan_review-share").isDir());
    EXPECT_FALSE(QFileInfo::exists(temp));
    EXPECT_TRUE(places.removed.contains(temp));
    EXPECT_TRUE(places.registered.contains(named + "|app"));
    EXPECT_TRUE(core.logged("room folder renamed: " + temp + " -> " + named));

    qtRun(svc->renameThread(room->id, "Something else"));
    EXPECT_EQ(room->folder, named);
    EXPECT_FALSE(room->folderRenamePending);
}

TEST_F(Places, BothShareFoldersPresentLeavesTheOldOne) {
    const QString from = root() + "/T/new_room-1";
    QDir().mkpath(root() + "/N/new_room-1-share");
    QDir().mkpath(root() + "/N/N-share");
    qtRun(svc->folders().renameShareFolder(from, root() + "/N"));
    EXPECT_TRUE(QFileInfo(root() + "/N/new_room-1-share").isDir());
    EXPECT_TRUE(core.logged("§0d 7d room share folder both exist, left as-is: " + root() +
                            "/N/new_room-1-share"));
}

TEST_F(Places, FiveFailedRenamesWaitThreeSeconds) {
    // A parent so deep that the titled name passes the path limit: every rename fails.
    QString parent = home.path();
    while (parent.size() < 4040) parent += "/" + QString(200, u'p');
    parent.truncate(4040);
    const QString folder = parent + "/new_room-abcd";
    ASSERT_TRUE(QDir().mkpath(folder));
    const ThreadPtr room = newRoom("");
    arrange(room).folder = folder;
    arrange(room).folderRenamePending = true;
    arrange(room).title = QString(80, u't');
    bool done = false;
    // Named: the task reads the lambda's captures when it resumes, after this statement.
    auto flush = [&]() -> QCoro::Task<> {
        co_await svc->folders().flushPendingRename(room);
        done = true;
    };
    auto run = flush();
    qint64 waited = 0;
    while (!done && waited < 10'000) {
        vq::test::qtWaitFor([] { return false; }, 1);
        time.advance(100);
        waited += 100;
    }
    EXPECT_TRUE(done);
    EXPECT_GE(waited, 3000);
    EXPECT_LE(waited, 3100);
    EXPECT_TRUE(room->folderRenamePending);
    EXPECT_EQ(core.lines.filter("room folder rename failed").size(), 5);
    EXPECT_EQ(room->folder, folder);
}

TEST_F(Places, MovingTheRootSkipsPinnedReplicasOutsidersAndTheRootItself) {
    const QString oldRoot = home.path() + "/old", newRoot = home.path() + "/new";
    auto make = [&](const QString& title, const QString& folder) {
        const ThreadPtr r = newRoom(title);
        QDir().mkpath(folder);
        arrange(r).folder = folder;
        return r;
    };
    const ThreadPtr moves = make("Moves", oldRoot + "/Moves");
    const ThreadPtr pinned = make("Pinned", oldRoot + "/Pinned");
    arrange(pinned).folderPinned = true;
    const ThreadPtr replica = make("Replica", oldRoot + "/Replica");
    arrange(replica).hostVid = 77;
    const ThreadPtr outside = make("Outside", home.path() + "/elsewhere/Outside");
    const ThreadPtr itself = make("Root", oldRoot);
    QFile(oldRoot + "/Moves/a.txt").open(QIODevice::WriteOnly);
    QDir().mkpath(newRoot + "/Moves");  // taken: the room goes to Moves-2

    QStringList movable;
    for (const auto& t : svc->roomsMovableToNewRoot(oldRoot)) movable << t->title;
    EXPECT_EQ(movable, QStringList{"Moves"});
    const auto [moved, failed] = *qtRun(svc->moveRoomsToNewRoot(oldRoot, newRoot));
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(moves->folder, newRoot + "/Moves-2");
    EXPECT_TRUE(QFileInfo(newRoot + "/Moves-2/a.txt").isFile());
    EXPECT_EQ(pinned->folder, oldRoot + "/Pinned");
    EXPECT_EQ(replica->folder, oldRoot + "/Replica");
    EXPECT_EQ(itself->folder, oldRoot);
}

TEST_F(Places, PinningCopiesAndKeepsTheOldFolderBeside) {
    const ThreadPtr room = newRoom("Work");
    const QString old = *room->folder;
    QFile(old + "/a.txt").open(QIODevice::WriteOnly);
    QDir().mkpath(old + "/sub");
    QFile(old + "/sub/b.txt").open(QIODevice::WriteOnly);
    const QString target = home.path() + "/picked";
    QDir().mkpath(target);
    QFile keep(target + "/a.txt");
    keep.open(QIODevice::WriteOnly);
    keep.write("mine");
    keep.close();
    EXPECT_EQ(*qtRun(svc->roomMigrationPreview(room->id, target)), 2);
    EXPECT_EQ(*qtRun(svc->setRoomFolder(room->id, target, true)), 1);
    EXPECT_EQ(read(target + "/a.txt"), "mine");
    EXPECT_TRUE(QFileInfo(target + "/sub/b.txt").isFile());
    EXPECT_TRUE(room->folderPinned);
    EXPECT_EQ(room->folder, target);
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_EQ(QDir(parentDir(old)).entryList({baseName(old) + ".bak-*"}, QDir::Dirs).size(), 1);
}

// A room without a folder of its own moves what its bot made in the bot's folder.
TEST_F(Places, PinningARoomWithoutAFolderTakesItsBotsFolder) {
    const ThreadPtr room = newRoom("Guest work");
    QDir(*room->folder).removeRecursively();
    arrange(room).folder.reset();
    const QString bot = svc->defaultGuestBotFolder(room->id);
    QDir().mkpath(bot + "/out");
    QFile(bot + "/out/report.md").open(QIODevice::WriteOnly);
    const QString target = home.path() + "/picked";
    EXPECT_EQ(*qtRun(svc->roomMigrationPreview(room->id, target)), 1);
    EXPECT_EQ(*qtRun(svc->setRoomFolder(room->id, target, true)), 1);
    EXPECT_TRUE(QFileInfo(target + "/out/report.md").isFile());
    EXPECT_EQ(room->folder, target);
    EXPECT_FALSE(QFileInfo::exists(bot));
}

TEST_F(Places, LocalRoomFolderLooksWhereThisDeviceKeepsFolders) {
    QDir().mkpath(home.path() + "/Documents/Plan");
    QDir().mkpath(home.path() + "/shared/Other");
    places.list.append({home.path() + "/shared", "shared", "user"});
    struct Case {
        QString folder;
        std::optional<QString> want;
    } cases[] = {
        {"/elsewhere/Plan", home.path() + "/Documents/Plan"},
        {"C:\\Users\\x\\Other\\", home.path() + "/shared/Other"},
        {"/elsewhere/shared", home.path() + "/shared"},
        {"/x/..", std::nullopt},
        {"/x/.", std::nullopt},
        {"  ", std::nullopt},
        {"/nowhere/Missing", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(svc->localRoomFolder(c.folder, "r"), c.want) << c.folder.toStdString();
}

// ---- owner and member folders

TEST_F(Places, OwnerAndMemberFoldersAndTheirShares) {
    // The owner's folder was shared by this app before: it is registered as the user's.
    const QString owner = root();
    places.list = {{owner, "owner@example.test", "app"}};
    places.registered.clear();
    svc.reset();
    start();
    EXPECT_TRUE(places.registered.contains(owner + "|user"));
    EXPECT_TRUE(QFileInfo(owner + "/My AI").isDir());
    EXPECT_FALSE(places.acl.contains("owner@example.test"));

    const auto member = qtRun(svc->ensureMemberFolder(77, " Guest@x.io "));
    ASSERT_TRUE(member && *member);
    EXPECT_EQ(**member, home.path() + "/corvane/Guest@x.io");
    EXPECT_TRUE(QFileInfo(**member + "/.corvane").isDir());
    EXPECT_EQ(places.acl.value("Guest@x.io"), (std::set<qint64>{77, 4294967295LL}));
    EXPECT_TRUE(core.logged("§6bz-114 member folder created: " + **member));
    const int registrations = places.registered.size();
    qtRun(svc->ensureMemberFolder(77, "Guest@x.io"));
    EXPECT_EQ(places.registered.size(), registrations);
    const auto share = *qtRun(svc->memberDirShare(77, "Guest@x.io"));
    ASSERT_TRUE(share);
    EXPECT_EQ((*share)["share"], "Guest@x.io");
    EXPECT_FALSE(*qtRun(svc->ensureMemberFolder(78, "not-an-address")));
}

TEST_F(Places, LegacyFoldersOfAnOlderLayout) {
    // A member folder whose path holds a backslash, a legacy attachments folder and a
    // thread that refers to it, and a "Cloud" share with files.
    roots.publicHost.save(home.path() + "/pub\\root");
    const QString folder = home.path() + "/pub\\root/m@x.io";
    QDir().mkpath(folder + QStringLiteral("/첨부"));
    QDir().mkpath(folder + "/Cloud");
    QFile(folder + "/Cloud/keep.txt").open(QIODevice::WriteOnly);
    places.list.append({folder + "/Cloud", "Cloud", "app"});
    places.acl["Cloud"] = {5};
    const QString threads = folder + "/.corvane/chat/chat_threads";
    QDir().mkpath(threads);
    const QString oldRef = QString(
        nlohmann::json((folder + QStringLiteral("/첨부/a.png")).toStdString()).dump().c_str());
    {
        QFile t(threads + "/t1.json");
        t.open(QIODevice::WriteOnly);
        t.write(("{\"att\":" + oldRef + "}").toUtf8());
    }
    ASSERT_TRUE(oldRef.contains("\\\\"));
    ASSERT_TRUE(*qtRun(svc->ensureMemberFolder(9, "m@x.io")));
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/My AI/첨부")).isDir());
    const QString newRef =
        QString(nlohmann::json((folder + QStringLiteral("/My AI/첨부/a.png")).toStdString())
                    .dump()
                    .c_str());
    EXPECT_EQ(QString::fromUtf8(read(threads + "/t1.json")), "{\"att\":" + newRef + "}");
    EXPECT_TRUE(QFileInfo(folder + "/Cloud/keep.txt").isFile());
    EXPECT_TRUE(places.removed.contains(folder + "/Cloud"));
    EXPECT_FALSE(places.acl.contains("Cloud"));
}

// ---- the account's AI host

TEST_F(Places, AUsersPickIsPublishedEveryTwoMinutesAtMostAndStays) {
    core.own = device(5);
    auto h = device(9);
    h.aiHost = true;
    core.others = {device(7), h};
    // Bound by the user before (no way to reach it from here: the config says so).
    QFile cfg(store.path() + "/chat/42/chat_config.json");
    ASSERT_TRUE(cfg.open(QIODevice::WriteOnly));
    cfg.write(R"({"remoteHostVid":7,"remoteHostName":"dev-7","hostPickedBy":"user"})");
    cfg.close();
    ASSERT_TRUE(qtRun(svc->loadConfig()));
    places.published.clear();
    ASSERT_TRUE(qtRun(svc->syncAccountHost()));
    ASSERT_TRUE(qtRun(svc->syncAccountHost()));
    EXPECT_EQ(places.published, QList<qint64>{7});
    time.advance(119'000);
    ASSERT_TRUE(qtRun(svc->syncAccountHost()));
    EXPECT_EQ(places.published.size(), 1);
    time.advance(1'000);
    ASSERT_TRUE(qtRun(svc->syncAccountHost()));
    EXPECT_EQ(places.published, (QList<qint64>{7, 7}));
    EXPECT_EQ(svc->config().remoteHostVid, 7);
    EXPECT_TRUE(core.logged("chat §15 ai-host PUT -> 200"));
}

TEST_F(Places, TheClaimWaitsForTheServerToNameNoHost) {
    core.own = device(5);
    core.others = {device(7)};
    places.serverHost = 7;
    ASSERT_TRUE(qtRun(svc->syncAccountHost()));
    ASSERT_TRUE(qtRun(svc->syncAccountHost()));
    EXPECT_EQ(places.fetches, 1);
    EXPECT_TRUE(places.published.isEmpty());
    // Asked once per binding: a new binding asks again.
    places.serverHost = 0;
    ASSERT_TRUE(qtRun(svc->bindAccount(43)));
    ASSERT_TRUE(qtRun(svc->bindAccount(42)));
    ASSERT_TRUE(qtRun(svc->syncAccountHost()));
    EXPECT_EQ(places.fetches, 2);
    EXPECT_EQ(places.published, QList<qint64>{5});
}

TEST_F(Places, AClaimPublishesThisDeviceAsTheUsersPick) {
    core.own = device(5);
    EXPECT_TRUE(*qtRun(svc->claimAccountAiHost()));
    EXPECT_EQ(places.published, QList<qint64>{5});
    EXPECT_EQ(svc->config().hostPickedBy, "user");
}

TEST_F(Places, NoBindingToMobileOrForeignDevices) {
    core.own = device(5);
    struct Case {
        const char* name;
        std::function<void(coordinator::RemoteDevice&)> set;
    } cases[] = {
        {"mobile", [](coordinator::RemoteDevice& d) { d.osInfo = "iOS 17"; }},
        {"another account", [](coordinator::RemoteDevice& d) { d.sharedFromAccount = 99; }},
    };
    for (const auto& c : cases) {
        auto h = device(9);
        h.aiHost = true;
        c.set(h);
        core.others = {h};
        QFile cfg(store.path() + "/chat/42/chat_config.json");
        ASSERT_TRUE(cfg.open(QIODevice::WriteOnly | QIODevice::Truncate));
        cfg.write(R"({"remoteHost":"100.64.0.7","hostPickedBy":"account"})");
        cfg.close();
        ASSERT_TRUE(qtRun(svc->loadConfig()));
        ASSERT_TRUE(qtRun(svc->syncAccountHost()));
        EXPECT_FALSE(svc->config().remoteHostVid) << c.name;
        EXPECT_FALSE(core.logged("remote host := 9")) << c.name;
    }
}

TEST_F(Places, AWithdrawnSharedHostIsClearedWithANotice) {
    core.own = device(5);
    auto h = device(9, "studio");
    h.sharedFromAccount = 99;
    h.sharedCapabilities = 8 | 16;
    core.others = {h};
    QFile cfg(store.path() + "/chat/42/chat_config.json");
    ASSERT_TRUE(cfg.open(QIODevice::WriteOnly));
    cfg.write(R"({"remoteHostVid":9,"remoteHostName":"studio","hostPickedBy":"user"})");
    cfg.close();
    ASSERT_TRUE(qtRun(svc->loadConfig()));
    EXPECT_FALSE(*qtRun(svc->reconcileHostAvailability()));
    core.others[0].sharedCapabilities = 16;
    EXPECT_TRUE(*qtRun(svc->reconcileHostAvailability()));
    EXPECT_EQ(svc->hostRevokedNotice(),
              QStringLiteral("studio의 AI 공유가 해제되었습니다. 사용할 AI를 다시 선택해 주세요."));
    EXPECT_FALSE(svc->config().remoteHostVid);
}

TEST(HostLabels, TimesAndRemovedHosts) {
    const qint64 now = QDateTime(QDate(2024, 3, 1), QTime(15, 30)).toSecsSinceEpoch();
    EXPECT_EQ(ChatService::hostDownSinceText(now - 3600, now), "14:30");
    EXPECT_EQ(ChatService::hostDownSinceText(now - 86400, now), "02/29 15:30");
    EXPECT_EQ(ChatService::hostDownSinceText(0, now), "");
    EXPECT_EQ(ChatService::removalHostLabel("Ann", "device ", "ann@x.io"), "ann");
    EXPECT_EQ(ChatService::removalHostLabel(" mac ", "device ", ""), "mac");
    EXPECT_EQ(ChatService::removalHostLabel("mac", "device ", "ann@x.io"), "ann · device mac");
    EXPECT_EQ(ChatService::removalHostLabel("", "device ", "@x.io"), "@x.io");
}

// ---- the room channel

TEST_F(Places, TheRoomChannelIsRegisteredOnlyWhenItsFileDiffers) {
    places.talk = store.path() + "/talk";
    const QString listen = "[" + ulaForVid(5) + "]:9101";
    EXPECT_EQ(*qtRun(svc->ensureRoomTalkChannel()), QStringLiteral("talk 채널: 방 없음 — 건너뜀"));
    const ThreadPtr room = newRoom("Room");
    const QString first = *qtRun(svc->ensureRoomTalkChannel());
    EXPECT_TRUE(first.startsWith(QStringLiteral("talk 채널 갱신: listen ") + listen))
        << first.toStdString();
    EXPECT_EQ(places.talkRegistrations, 1);
    EXPECT_EQ(
        *qtRun(svc->ensureRoomTalkChannel()),
        QStringLiteral("talk 채널: 이미 맞음 (listen ") + listen + QStringLiteral(", 상대 0대)"));
    const QByteArray before = read(*places.talk + "/config.toml");
    EXPECT_TRUE(before.contains(defaultTalkAiCommand().toUtf8()));

    // A bot on another device adds its peer; the command survives the rewrite.
    arrange(room).bots.append(RoomBot{7, "b@x.io", "b-mac", "mine"});
    qtRun(svc->ensureRoomTalkChannel());
    EXPECT_EQ(places.talkRegistrations, 2);
    const QByteArray after = read(*places.talk + "/config.toml");
    EXPECT_TRUE(after.contains(("[" + ulaForVid(7) + "]:9101").toUtf8()));
    EXPECT_TRUE(after.contains(defaultTalkAiCommand().toUtf8()));
    // The bot leaves: its peer stays, nothing is registered.
    arrange(room).bots.removeLast();
    EXPECT_TRUE(qtRun(svc->ensureRoomTalkChannel())->contains(QStringLiteral("상대 1대")));
    EXPECT_EQ(places.talkRegistrations, 2);

    // A peer written twice is rewritten once.
    QFile f(*places.talk + "/config.toml");
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write(
        ("sync_peers = \"[" + ulaForVid(7) + "]:9101,[" + ulaForVid(7) + "]:9101\"\n").toUtf8());
    f.close();
    qtRun(svc->ensureRoomTalkChannel());
    qtRun(svc->ensureRoomTalkChannel());
    EXPECT_EQ(places.talkRegistrations, 3);
}

// At load the room share registry is rebuilt before the room channel is registered.
TEST_F(Places, TheLoadReseedsTheRegistryBeforeTheRoomChannel) {
    places.talk = store.path() + "/talk";
    newRoom("Room");
    svc.reset();
    QStringList order;
    vq::test::MemoryShares shares;
    shares.onRefresh = [&] { order << "reseed"; };
    FileHooks hooks{&shares};
    places.onTalk = [&] { order << "talk"; };
    // The room channel is written again at load (its file is not there any more).
    QFile::remove(*places.talk + "/config.toml");
    svc = std::make_unique<ChatService>(time, ChatService::Options{store.path(), &roots});
    svc->wire(&core, nullptr, nullptr, &ai);
    svc->wirePlaces(&places, nullptr);
    svc->setHooks(&hooks);
    ASSERT_TRUE(qtRun(svc->bindAccount(42)));
    ASSERT_TRUE(qtRun(svc->settle()));
    EXPECT_EQ(order, (QStringList{"reseed", "talk"}));
    svc.reset();
    places.onTalk = {};
}

TEST_F(Places, AClientLeavesTheRoomChannelAlone) {
    QFile cfg(store.path() + "/chat/42/chat_config.json");
    ASSERT_TRUE(cfg.open(QIODevice::WriteOnly));
    cfg.write(R"({"remoteHostVid":7,"remoteHost":"127.0.0.1","hostPickedBy":"user"})");
    cfg.close();
    ASSERT_TRUE(qtRun(svc->loadConfig()));
    EXPECT_EQ(*qtRun(svc->ensureRoomTalkChannel()), "");
    EXPECT_EQ(places.talkRegistrations, 0);
}

// ---- guide threads

TEST_F(Places, GuidesOnANewAccountOnceAndAgainOnRequest) {
    svc.reset();
    seed = true;
    start();
    int guides = 0;
    for (const auto& t : svc->threads()) guides += t->guide ? 1 : 0;
    EXPECT_EQ(guides, 9);
    EXPECT_EQ(svc->currentThreadId(), "guide_1_start");
    const auto first = svc->findThread("guide_1_start");
    const auto second = svc->findThread("guide_2_ai_setup");
    EXPECT_EQ(first->updatedAt, second->updatedAt + 1);
    EXPECT_EQ(first->messages.last().ts, first->updatedAt - 1);
    EXPECT_EQ(first->messages.last().guideAction, "chat-new");
    const QString flag = store.path() + "/chat/42/seeded_guides.json";
    const auto j = nlohmann::ordered_json::parse(read(flag).toStdString());
    EXPECT_EQ(j.dump(),
              (nlohmann::ordered_json{{"seeded", true}, {"count", 9}, {"at", j["at"]}}).dump());
    EXPECT_TRUE(svc->consumeFirstGuideLaunch());
    EXPECT_FALSE(svc->consumeFirstGuideLaunch());

    // After a restart nothing is seeded again; a deleted guide comes back on request.
    qtRun(svc->deleteThread("guide_3_ai_chat"));
    svc.reset();
    start();
    EXPECT_FALSE(svc->findThread("guide_3_ai_chat"));
    EXPECT_EQ(*qtRun(svc->reseedGuides()), 1);
    EXPECT_TRUE(svc->findThread("guide_3_ai_chat"));
    EXPECT_TRUE(read(flag).contains("\"manual\":true"));
    EXPECT_EQ(*qtRun(svc->reseedGuides()), 0);
}

// The guides come in the app's language, their buttons too.
TEST_F(Places, GuidesAreSeededInTheAppsLanguage) {
    struct Case {
        AppLang lang;
        const char* title;
        const char* firstStart;
        const char* label;
    } cases[] = {
        {AppLang::en, "Getting started with Corvane", "Corvane joins your computers",
         "Open a new chat"},
        {AppLang::ja, "Corvane をはじめる", "Corvane は手元のコンピュータ", "新しいチャットを開く"},
        {AppLang::ko, "Corvane 시작하기", "Corvane은 내 컴퓨터들을", "새 대화 열기"},
    };
    for (const Case& c : cases) {
        svc.reset();
        QDir(store.path()).removeRecursively();
        QDir().mkpath(store.path());
        core.lang = c.lang;
        seed = true;
        start();
        const auto first = svc->findThread("guide_1_start");
        ASSERT_TRUE(first) << c.title;
        EXPECT_EQ(first->title, QString::fromUtf8(c.title));
        ASSERT_GE(first->messages.size(), 2) << c.title;
        EXPECT_TRUE(first->messages.first().text.startsWith(QString::fromUtf8(c.firstStart)))
            << first->messages.first().text.toStdString();
        EXPECT_EQ(first->messages.last().text, guideAskHint(c.lang));
        EXPECT_EQ(first->messages.last().guideActionLabel, QString::fromUtf8(c.label));
        const auto pairs = svc->findThread("guide_9_remote_pairs");
        ASSERT_TRUE(pairs) << c.title;
        EXPECT_EQ(pairs->messages.size(), 3) << c.title;  // the image alone is no message
    }
}

TEST_F(Places, AnAccountWithThreadsGetsNoGuides) {
    qtRun(svc->newThread());
    QFile::remove(store.path() + "/chat/42/seeded_guides.json");
    svc.reset();
    seed = true;
    start();
    for (const auto& t : svc->threads()) EXPECT_FALSE(t->guide);
    EXPECT_TRUE(read(store.path() + "/chat/42/seeded_guides.json")
                    .startsWith(R"({"seeded":false,"reason":"existing","at":)"));
}

}  // namespace
}  // namespace places_test
