// The home shell's backend over the root's real chat room service on this test's own
// application folder: the sidebar's threads, the current one and the thread operations
// are the service's.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <functional>

#include "ai/coop/ai_coop.h"
#include "ai/turn/ai_turns.h"
#include "chat/chat_records.h"
#include "chat/chat_service.h"
#include "chat/folders/root_prefs.h"
#include "chat/guides/guides.h"
#include "chat/wire_marker.h"
#include "chat_store.h"
#include "coord_fixture.h"
#include "core/app_state.h"
#include "core/url_opener.h"
#include "root/app_services.h"
#include "root/chat_wiring.h"
#include "ui/home/app_home_backend.h"
#include "util/app_time.h"

namespace {

using namespace std::chrono_literals;
using vq::home::AppHomeBackend;
using vq::home::HomeSnapshot;
using vq::home::HomeThread;
using vq::home::RoomMovePlan;
using vq::test::AppDirFixture;
using vq::test::qtRun;

class HomeBackendTest : public AppDirFixture {
  protected:
    void TearDown() override {
        backend.reset();
        if (services) {
            qtRun(services->chat().settle());
            qtRun(services->state().settle());
        }
        services.reset();
        AppDirFixture::TearDown();
    }
    // The service bound to an account whose store holds `threads`.
    void start(const QList<vq::app::ChatThread>& threads,
               const QList<vq::app::GuestRoomBinding>& guests = {}) {
        ASSERT_NO_FATAL_FAILURE(vq::home::test::writeChatStore(appDir, 7, threads, guests));
        vq::app::AppServices::Options o;
        o.time = &time;
        o.state.tickInterval = 1h;
        services = std::make_unique<vq::app::AppServices>(o);
        ASSERT_TRUE(qtRun(services->chat().bindAccount(7)));
        ASSERT_TRUE(services->chat().loaded());
        backend = std::make_shared<AppHomeBackend>(services->state(), services->chat(),
                                                   services->guideActions(), links);
    }
    const HomeThread* find(const HomeSnapshot& s, const QString& title) const {
        for (const HomeThread& t : s.threads)
            if (t.title == title) return &t;
        return nullptr;
    }

    vq::app::ManualAppTime time{1'741'359'600'000};
    std::unique_ptr<vq::app::AppServices> services;
    vq::app::DeepLinkHandler links;
    std::shared_ptr<AppHomeBackend> backend;
};

vq::app::ChatThread thread(const QString& id, const QString& title, bool room, qint64 at,
                           QList<vq::app::ChatMessage> messages) {
    vq::app::ChatThread t(id, title, at, std::move(messages));
    t.isRoom = room;
    return t;
}

TEST_F(HomeBackendTest, TheSidebarListsTheServicesThreadsAndCallsItsOperations) {
    using vq::app::ChatMessage;
    using vq::app::ChatRole;
    const qint64 now = time.nowSecs();
    vq::app::ChatThread room =
        thread(QStringLiteral("1741359000000_room"), QStringLiteral("Plans"), true, now - 60,
               {ChatMessage(ChatRole::user, QStringLiteral("ship it"), now - 90),
                ChatMessage(ChatRole::assistant, QStringLiteral("Shipped."), now - 60)});
    room.folder = QStringLiteral("/srv/plans");
    vq::app::ChatThread sub =
        thread(QStringLiteral("1741359000001_sub"), QStringLiteral("Drafts"), true, now - 30, {});
    sub.parentId = room.id;
    const vq::app::ChatThread chat =
        thread(QStringLiteral("1741359000002_chat"), QStringLiteral("Export check"), false,
               now - 10, {ChatMessage(ChatRole::user, QStringLiteral("why?"), now - 10)});
    start({room, sub, chat});

    HomeSnapshot s = backend->snapshot();
    ASSERT_EQ(s.threads.size(), 3);
    EXPECT_FALSE(s.isClient);
    const HomeThread* plans = find(s, QStringLiteral("Plans"));
    ASSERT_TRUE(plans);
    EXPECT_TRUE(plans->isRoom);
    EXPECT_EQ(plans->folder, QStringLiteral("/srv/plans"));
    EXPECT_EQ(plans->messageCount, 2);
    EXPECT_EQ(plans->preview, QStringLiteral("Shipped."));
    EXPECT_EQ(plans->lastHumanAt, 0);
    const HomeThread* drafts = find(s, QStringLiteral("Drafts"));
    ASSERT_TRUE(drafts);
    EXPECT_EQ(drafts->parentId, room.id);
    const HomeThread* exportCheck = find(s, QStringLiteral("Export check"));
    ASSERT_TRUE(exportCheck);
    EXPECT_FALSE(exportCheck->isRoom);
    EXPECT_EQ(exportCheck->preview, QStringLiteral("Me: why?"));
    EXPECT_EQ(s.rooms().size(), 2);
    EXPECT_EQ(s.chats().size(), 1);

    // Picking a row makes its thread current; the snapshot follows.
    int changes = 0;
    QObject::connect(backend.get(), &vq::home::HomeBackend::changed, [&] { ++changes; });
    ASSERT_TRUE(qtRun(backend->selectThread(room.id)));
    EXPECT_EQ(backend->snapshot().currentId, room.id);
    EXPECT_GT(changes, 0);

    // A new chat and a new room are the service's, made current; a rename and a delete too.
    ASSERT_TRUE(qtRun(backend->newThread()));
    s = backend->snapshot();
    EXPECT_EQ(s.threads.size(), 4);
    EXPECT_EQ(s.chats().size(), 2);
    ASSERT_TRUE(s.current());
    EXPECT_FALSE(s.current()->isRoom);
    const std::optional<std::optional<QString>> made =
        qtRun(backend->newRoom(QStringLiteral("Launch"), std::nullopt, std::nullopt));
    ASSERT_TRUE(made && *made);
    s = backend->snapshot();
    EXPECT_EQ(s.currentId, **made);
    ASSERT_TRUE(s.current());
    EXPECT_TRUE(s.current()->isRoom);
    EXPECT_EQ(s.current()->title, QStringLiteral("Launch"));
    ASSERT_TRUE(qtRun(backend->renameThread(chat.id, QStringLiteral("Export check 2"))));
    EXPECT_TRUE(find(backend->snapshot(), QStringLiteral("Export check 2")));
    ASSERT_TRUE(qtRun(backend->deleteThread(sub.id)));
    EXPECT_FALSE(backend->snapshot().find(sub.id));
}

// Which rooms the list and the narrow header mark as project rooms, and the count their
// member chip shows: a guest room is one whatever its member list says.
TEST_F(HomeBackendTest, ProjectRoomsAndTheirMemberCount) {
    const qint64 now = time.nowSecs();
    struct Case {
        QString title;
        bool room;
        QStringList members;
        bool guest;
        bool project;
        int count;
    };
    const QString a = QStringLiteral("a@e2e.test"), b = QStringLiteral("b@e2e.test"),
                  c = QStringLiteral("c@e2e.test");
    const QList<Case> cases = {
        {QStringLiteral("Alone"), true, {}, false, false, 0},
        {QStringLiteral("Only me"), true, {a}, false, false, 1},
        {QStringLiteral("Two"), true, {a, b}, false, true, 2},
        {QStringLiteral("Three"), true, {a, b, c}, false, true, 3},
        {QStringLiteral("Guest of a host"), true, {}, true, true, 0},
        {QStringLiteral("A chat"), false, {}, false, false, 0},
    };
    QList<vq::app::ChatThread> threads;
    QList<vq::app::GuestRoomBinding> guests;
    int n = 0;
    for (const Case& k : cases) {
        ++n;
        vq::app::ChatThread t = thread(QStringLiteral("17413590000%1_t").arg(n, 2, 10, QChar(u'0')),
                                       k.title, k.room, now - n, {});
        t.members = k.members;
        if (k.guest) {
            vq::app::GuestRoomBinding g;
            g.roomId = t.id;
            g.hostVid = 4242;
            g.hostName = QStringLiteral("studio");
            g.title = k.title;
            guests.append(g);
        }
        threads.append(t);
    }
    start(threads, guests);
    const HomeSnapshot s = backend->snapshot();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.title.toStdString());
        const HomeThread* t = find(s, k.title);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->projectRoom, k.project);
        EXPECT_EQ(t->memberCount, k.count);
        EXPECT_EQ(t->guest, k.guest);
    }
}

// The room tree's moves are the service's: the quote names what a drop would do, the move
// carries it out (the folder with it) and answers the plan it applied.
TEST_F(HomeBackendTest, RoomMovesAreQuotedAndAppliedByTheService) {
    const qint64 now = time.nowSecs();
    const QString projects = appDir + QStringLiteral("/projects");
    auto room = [&](const char* id, const char* title, const char* folder = nullptr,
                    const char* parent = nullptr) {
        vq::app::ChatThread t =
            thread(QString::fromLatin1(id), QString::fromLatin1(title), true, now - 100, {});
        if (folder) t.folder = projects + u'/' + QString::fromLatin1(folder);
        if (parent) t.parentId = QString::fromLatin1(parent);
        return t;
    };
    vq::app::ChatThread pinned = room("1741359000004_pin", "Pinned", "Pinned");
    pinned.folderPinned = true;
    const QList<vq::app::ChatThread> threads = {
        room("1741359000001_par", "Parent", "Parent"),
        room("1741359000002_kid", "Child", "Child"),
        room("1741359000003_bare", "Bare"),
        pinned,
        room("1741359000005_d0", "Top"),
        room("1741359000006_d1", "Middle", nullptr, "1741359000005_d0"),
        room("1741359000007_d2", "Bottom", nullptr, "1741359000006_d1"),
        thread(QStringLiteral("1741359000008_chat"), QStringLiteral("A chat"), false, now, {}),
    };
    for (const char* dir : {"Parent", "Child", "Pinned"})
        ASSERT_TRUE(QDir().mkpath(projects + u'/' + QString::fromLatin1(dir)));
    {
        QFile f(projects + QStringLiteral("/Child/notes.txt"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("hello");
    }
    start(threads);
    const QString parent = QStringLiteral("1741359000001_par");
    const QString kid = QStringLiteral("1741359000002_kid");

    struct Case {
        const char* name;
        QString room;
        std::optional<QString> target;
        RoomMovePlan plan;
    };
    const QList<Case> cases = {
        {"a room with its folder under another", kid, parent, RoomMovePlan::move},
        {"onto itself", kid, kid, RoomMovePlan::denySelf},
        {"to the top where it is", kid, std::nullopt, RoomMovePlan::denySameParent},
        {"a folder picked by hand stays", pinned.id, parent, RoomMovePlan::treeOnly},
        {"a room without a folder", QStringLiteral("1741359000003_bare"), parent,
         RoomMovePlan::move},
        {"under a room two levels down", kid, QStringLiteral("1741359000007_d2"),
         RoomMovePlan::denyDepth},
        {"a room with sub-rooms", QStringLiteral("1741359000005_d0"), parent,
         RoomMovePlan::denyHasKids},
        {"a plain chat", QStringLiteral("1741359000008_chat"), parent, RoomMovePlan::denyNotRoom},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto quote = qtRun(backend->quoteRoomMove(c.room, c.target));
        ASSERT_TRUE(quote && *quote);
        EXPECT_EQ((*quote)->plan, c.plan);
    }
    const auto quote = qtRun(backend->quoteRoomMove(kid, parent));
    ASSERT_TRUE(quote && *quote);
    EXPECT_EQ((*quote)->fromPath, projects + QStringLiteral("/Child"));
    EXPECT_EQ((*quote)->toPath, projects + QStringLiteral("/Parent/Child"));
    EXPECT_EQ((*quote)->fileCount, 1);
    EXPECT_EQ((*quote)->byteCount, 5);
    EXPECT_EQ((*quote)->toParentTitle, QStringLiteral("Parent"));
    EXPECT_FALSE((*quote)->fromParentTitle);
    // A room that is gone has no quote.
    const auto gone = qtRun(backend->quoteRoomMove(QStringLiteral("nope"), parent));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);

    // The move: the folder goes under the new parent's, the tree follows.
    EXPECT_EQ(qtRun(backend->moveRoomUnder(kid, parent)), RoomMovePlan::move);
    const HomeSnapshot s = backend->snapshot();
    const HomeThread* moved = s.find(kid);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->parentId, parent);
    EXPECT_EQ(moved->folder, projects + QStringLiteral("/Parent/Child"));
    EXPECT_TRUE(QFile::exists(projects + QStringLiteral("/Parent/Child/notes.txt")));
    EXPECT_FALSE(QFile::exists(projects + QStringLiteral("/Child")));
    // A hand-picked folder stays where it is; a refused move changes nothing.
    EXPECT_EQ(qtRun(backend->moveRoomUnder(pinned.id, parent)), RoomMovePlan::treeOnly);
    EXPECT_EQ(backend->snapshot().find(pinned.id)->folder, projects + QStringLiteral("/Pinned"));
    EXPECT_EQ(backend->snapshot().find(pinned.id)->parentId, parent);
    EXPECT_EQ(qtRun(backend->moveRoomUnder(kid, kid)), RoomMovePlan::denySelf);
    EXPECT_EQ(backend->snapshot().find(kid)->parentId, parent);
}

// A new account's guide threads open the chats once; a guide's button reaches the shell
// as a tick and its action is handed out once. The projects folder is the chosen root.
TEST_F(HomeBackendTest, GuidesAndTheProjectsFolder) {
    start({});
    EXPECT_TRUE(backend->consumeFirstGuideLaunch());
    EXPECT_FALSE(backend->consumeFirstGuideLaunch());

    int ticks = 0;
    QObject::connect(backend.get(), &vq::home::HomeBackend::guideActionTick, [&] { ++ticks; });
    services->guideActions().requestGuideAction(QStringLiteral("devices"));
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(backend->takePendingGuideAction(), QStringLiteral("devices"));
    EXPECT_FALSE(backend->takePendingGuideAction());

    const QString root = appDir + QStringLiteral("/my projects");
    services->folderRoots().rooms.save(root);
    EXPECT_EQ(qtRun(backend->projectsRoot()), std::optional<std::optional<QString>>(root));
    services->folderRoots().rooms.reset();
}

// The opener of addresses, recording what it was handed.
class RecordingOpener final : public vq::app::UrlOpener {
  public:
    bool open(const QUrl& url) override {
        opened << url;
        return true;
    }
    QList<QUrl> opened;
};

vq::app::Json readJson(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return vq::app::Json::parse(f.readAll().toStdString(), nullptr, false);
}

// Every operation of the backend the app builds, over the root's real service, and every
// mark of its snapshot: what each step changes where the user or the service sees it (a
// file of the store, a record, the change signal, a mark of the list). A step that does
// nothing fails its row.
TEST_F(HomeBackendTest, EachOperationAndMarkChangesWhatItSays) {
    using vq::app::ChatMessage;
    using vq::app::ChatRole;
    const qint64 now = time.nowSecs();
    const QString room = QStringLiteral("1741359000001_room");
    const QString chat = QStringLiteral("1741359000002_chat");
    const QString sub = QStringLiteral("1741359000003_sub");
    vq::app::ChatThread plans =
        thread(room, QStringLiteral("Plans"), true, now - 60,
               {ChatMessage(ChatRole::user, QStringLiteral("hi"), now - 60)});
    plans.members = {QStringLiteral("owner@x.test"), QStringLiteral("pat@x.test")};
    vq::app::ChatThread drafts = thread(sub, QStringLiteral("Drafts"), true, now - 50, {});
    drafts.parentId = room;
    start({plans, drafts,
           thread(chat, QStringLiteral("Export check"), false, now - 40,
                  {ChatMessage(ChatRole::user, QStringLiteral("why?"), now - 40)})});
    auto opener = std::make_shared<RecordingOpener>();
    backend = std::make_shared<AppHomeBackend>(services->state(), services->chat(),
                                               services->guideActions(), links, opener);
    // Member folders (the default projects folder once signed in) under the test's own.
    services->folderRoots().publicHost.save(appDir + QStringLiteral("/hosted"));
    vq::app::ChatService& svc = services->chat();
    const QString store = appDir + QStringLiteral("/chat/7");
    const QString projects = appDir + QStringLiteral("/projects");
    ASSERT_TRUE(qtRun(backend->selectThread(chat)));

    // A member's message posted to this host, as its room route stores it (no AI turn).
    const auto post = [&](const QString& text) {
        ASSERT_TRUE(qtRun(svc.runTurnInThread(room, vq::app::encodeWire(text, {}, false), {},
                                              std::nullopt, 0, QStringLiteral("pat@x.test"))));
    };
    const auto mine = [&](const QString& id) {
        const HomeSnapshot s = backend->snapshot();
        const HomeThread* t = s.find(id);
        return t ? *t : HomeThread{};
    };
    QString made;   // the room "Launch"
    QString early;  // a room made before a projects folder was chosen

    struct Step {
        const char* name;
        std::function<void()> act;
        std::function<void()> check;
        bool tellsTheList = true;  // the change signal rings
    };
    const QList<Step> steps = {
        {"newRoom without a projects folder: a room waiting for its folder",
         [&] {
             const auto id =
                 qtRun(backend->newRoom(QStringLiteral("Early"), std::nullopt, std::nullopt));
             ASSERT_TRUE(id && *id);
             early = **id;
         },
         [&] {
             EXPECT_TRUE(mine(early).isRoom);
             EXPECT_EQ(mine(early).folder, QString());
         }},
        {"projectsRoot: the chosen folder", [&] { services->folderRoots().rooms.save(projects); },
         [&] {
             EXPECT_EQ(qtRun(backend->projectsRoot()),
                       std::optional<std::optional<QString>>(projects));
         },
         false},
        {"attachPendingRoomFolders: the waiting room gets its folder under it",
         [&] {
             QDir().mkpath(projects);
             backend->attachPendingRoomFolders();
         },
         [&] {
             EXPECT_TRUE(vq::test::qtWaitFor([&] { return !mine(early).folder.isEmpty(); }));
             EXPECT_EQ(mine(early).folder, projects + QStringLiteral("/Early"));
             EXPECT_TRUE(QFileInfo(projects + QStringLiteral("/Early")).isDir());
         }},
        {"a message arrives in a room not open: the unread badge",
         [&] { post(QStringLiteral("the numbers are in")); },
         [&] {
             EXPECT_EQ(mine(room).unreadCount, 1);
             EXPECT_FALSE(mine(room).mentionsMe);
             // Another member's message: no "Me:" before it.
             EXPECT_EQ(mine(room).preview, QStringLiteral("the numbers are in"));
         }},
        {"signed in, one that names me: the at-sign mark",
         [&] {
             services->state().adoptSignIn(7, 1007, QStringLiteral("owner@x.test"));
             post(QStringLiteral("@owner can you check them?"));
         },
         [&] {
             EXPECT_EQ(mine(room).unreadCount, 2);
             EXPECT_TRUE(mine(room).mentionsMe);
         }},
        {"selectThread: the room is current and read, the read count saved",
         [&] {
             ASSERT_TRUE(qtRun(backend->selectThread(room)));
             time.advance(400);
         },
         [&] {
             EXPECT_EQ(backend->snapshot().currentId, room);
             EXPECT_EQ(mine(room).unreadCount, 0);
             EXPECT_FALSE(mine(room).mentionsMe);
             const auto states = readJson(store + QStringLiteral("/chat_read_state.json"));
             EXPECT_EQ(states.value(room.toStdString(), vq::app::Json::object())
                           .value("by", vq::app::Json::object())
                           .value("owner@x.test", 0),
                       3);
         }},
        {"another device's AI works in the room: busy",
         [&] {
             services->chatWiring().ai().coop().noteAiLive(room, QStringLiteral("pat@x.test"), true,
                                                           66001, false, QStringLiteral("pat-mac"));
         },
         [&] {
             EXPECT_TRUE(mine(room).busy);
             EXPECT_TRUE(mine(room).working);
         }},
        {"it stopped: not busy",
         [&] {
             services->chatWiring().ai().coop().noteAiLive(room, QStringLiteral("pat@x.test"),
                                                           false, 66001);
         },
         [&] { EXPECT_FALSE(mine(room).busy); }},
        {"an answer finished in a room not open: done",
         [&] {
             ASSERT_TRUE(qtRun(backend->selectThread(chat)));
             const vq::app::ThreadPtr t = svc.findThread(room);
             ASSERT_TRUE(t);
             ASSERT_TRUE(qtRun(svc.store().edit(t, [&](vq::app::ChatThread& r) {
                 r.messages.append(
                     ChatMessage(ChatRole::assistant, QStringLiteral("Checked."), now));
             })));
             svc.finishTurn(room);
         },
         [&] {
             EXPECT_TRUE(mine(room).unseenDone);
             EXPECT_EQ(mine(room).unreadCount, 1);
         }},
        {"newThread: a chat file, made current", [&] { ASSERT_TRUE(qtRun(backend->newThread())); },
         [&] {
             const QString id = backend->snapshot().currentId;
             ASSERT_NE(id, chat);
             EXPECT_FALSE(mine(id).isRoom);
             EXPECT_TRUE(QFile::exists(store + QStringLiteral("/chat_threads/") + id +
                                       QStringLiteral(".json")));
         }},
        {"newRoom: its file and its folder, named by the service, made current",
         [&] {
             const auto id = qtRun(backend->newRoom(QStringLiteral("Q3: plan / review?"),
                                                    std::nullopt, std::nullopt));
             ASSERT_TRUE(id && *id);
             made = **id;
         },
         [&] {
             EXPECT_EQ(backend->snapshot().currentId, made);
             EXPECT_TRUE(QFile::exists(store + QStringLiteral("/chat_threads/") + made +
                                       QStringLiteral(".json")));
             EXPECT_EQ(mine(made).folder, projects + QStringLiteral("/Q3_plan_review"));
             EXPECT_TRUE(QFileInfo(mine(made).folder).isDir());
         }},
        {"roomNameConflict: the sibling by the service's rule, with its day", [] {},
         [&] {
             const auto clash = backend->roomNameConflict(QStringLiteral("  PLANS "), std::nullopt);
             ASSERT_TRUE(clash);
             EXPECT_EQ(clash->title, QStringLiteral("Plans"));
             EXPECT_EQ(clash->createdAtMs, 1'741'359'000'001);
             EXPECT_FALSE(backend->roomNameConflict(QStringLiteral("Plans"), room));
             EXPECT_EQ(backend->roomNameConflict(QStringLiteral("drafts"), room)->title,
                       QStringLiteral("Drafts"));
         },
         false},
        {"renameThread: the file's title",
         [&] { ASSERT_TRUE(qtRun(backend->renameThread(chat, QStringLiteral("Export 2")))); },
         [&] {
             EXPECT_EQ(
                 readJson(store + QStringLiteral("/chat_threads/") + chat + QStringLiteral(".json"))
                     .value("title", std::string()),
                 "Export 2");
         }},
        {"deleteThread: the file goes", [&] { ASSERT_TRUE(qtRun(backend->deleteThread(sub))); },
         [&] {
             EXPECT_FALSE(backend->snapshot().find(sub));
             EXPECT_FALSE(QFile::exists(store + QStringLiteral("/chat_threads/") + sub +
                                        QStringLiteral(".json")));
         }},
        {"log: a line of the application log",
         [&] { backend->log(QStringLiteral("home test line 42")); },
         [&] {
             QFile f(appDir + QStringLiteral("/vq_client.log"));
             ASSERT_TRUE(f.open(QIODevice::ReadOnly));
             EXPECT_TRUE(f.readAll().contains("home test line 42"));
         },
         false},
        {"openUrl: handed to the desktop's opener",
         [&] { EXPECT_TRUE(backend->openUrl(QUrl(QStringLiteral("file:///srv/plans")))); },
         [&] { EXPECT_EQ(opener->opened, QList<QUrl>{QUrl(QStringLiteral("file:///srv/plans"))}); },
         false},
        {"tryRedeemDeepLink: the waiting invitation is taken up",
         [&] {
             links.onUri(QUrl(QStringLiteral("corvane://join/CODE42")));
             ASSERT_TRUE(links.pendingToken());
             vq::app::DeepLinkHandler::Hooks hooks;
             hooks.signedIn = [] { return true; };
             hooks.askConsent = []() -> QCoro::Task<vq::app::InviteConsent> {
                 co_return vq::app::InviteConsent::declined;
             };
             links.setHooks(hooks);
             backend->tryRedeemDeepLink();
         },
         [&] { EXPECT_TRUE(vq::test::qtWaitFor([&] { return !links.pendingToken(); })); }, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        QSignalSpy changed(backend.get(), &vq::home::HomeBackend::changed);
        step.act();
        step.check();
        if (step.tellsTheList) {
            EXPECT_GT(changed.count(), 0) << "the list was not told";
        }
    }
    services->folderRoots().rooms.reset();
    services->folderRoots().publicHost.reset();
}

}  // namespace
