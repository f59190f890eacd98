// The home shell's backend over the root's real chat room service on this test's own
// application folder: the sidebar's threads, the current one and the thread operations
// are the service's.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "chat/chat_records.h"
#include "chat/chat_service.h"
#include "coord_fixture.h"
#include "core/app_services.h"
#include "core/app_state.h"
#include "ui/home/app_home_backend.h"
#include "util/app_time.h"

namespace {

using namespace std::chrono_literals;
using vq::home::AppHomeBackend;
using vq::home::HomeSnapshot;
using vq::home::HomeThread;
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
        const QString store = appDir + QStringLiteral("/chat/7/chat_threads");
        if (!guests.isEmpty()) {
            QDir().mkpath(store);
            auto list = vq::app::Json::array();
            for (const auto& g : guests) list.push_back(g.toJson());
            QFile f(appDir + QStringLiteral("/chat/7/guest_rooms.json"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray::fromStdString(list.dump()));
        }
        QDir().mkpath(store);
        for (const auto& t : threads) {
            QFile f(store + u'/' + t.id + QStringLiteral(".json"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray::fromStdString(t.toJson().dump()));
        }
        vq::app::AppServices::Options o;
        o.time = &time;
        o.state.tickInterval = 1h;
        services = std::make_unique<vq::app::AppServices>(o);
        ASSERT_TRUE(qtRun(services->chat().bindAccount(7)));
        ASSERT_TRUE(services->chat().loaded());
        backend = std::make_shared<AppHomeBackend>(services->state(), services->chat());
    }
    const HomeThread* find(const HomeSnapshot& s, const QString& title) const {
        for (const HomeThread& t : s.threads)
            if (t.title == title) return &t;
        return nullptr;
    }

    vq::app::ManualAppTime time{1'741'359'600'000};
    std::unique_ptr<vq::app::AppServices> services;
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

}  // namespace
