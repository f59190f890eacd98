// A room of another account's host as its member's app shows it once that host removed
// the member, or serves the room no more, and the app started again: what the member saw
// of the room is still on screen, with the room's people and bots as they were, under the
// banner that says why nothing new comes. The host and the member are real chat services,
// the host with its room host server, in the test's own namespace: both overlay addresses
// sit on loopback, and the member's calls to the host leave from the member's own, as
// over the tunnel.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFile>
#include <QHostAddress>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <functional>

#include "chat/chat_service.h"
#include "chat_test_fakes.h"
#include "i18n/tr.h"
#include "netns.h"
#include "overlay_on_lo.h"
#include "qt_testutil.h"
#include "room_host/chat_host_server.h"
#include "ui/chat/around_sections.h"
#include "ui/chat/chat_pane.h"
#include "ui/chat/composer/composer.h"
#include "ui/chat/composer/composer_port.h"
#include "ui/chat/room_panel/room_panel.h"
#include "ui/chat/room_panel/service_panel_backend.h"
#include "ui/chat/service_pane_backend.h"
#include "ui/shot.h"
#include "ui/snack_host.h"
#include "util/app_time.h"
#include "util/overlay_address.h"

namespace vq::chat::guest_room_past {
namespace {

using vq::test::qtRun;
using vq::test::qtWaitFor;

constexpr qint64 kMember = 9;  // me@example.test's device, account 42
constexpr qint64 kHost = 20;   // host@example.test's device "mac-h", account 50
const QString kMe = QStringLiteral("me@example.test");
const QString kOwner = QStringLiteral("host@example.test");
// Two rooms of the host, alike: one that will remove the member, one it will delete.
const QString kRemoves = QStringLiteral("1741359000000_rmvd");
const QString kDeletes = QStringLiteral("1741359000000_gone");

class MemberCore final : public PaneAppCore {
  public:
    std::optional<qint64> accountId() const override { return 42; }
    std::optional<qint64> vid() const override { return kMember; }
    QString meshAddress() const override { return app::ulaForVid(kMember); }
    QString email() const override { return kMe; }
    void log(const QString&) override {}
};

// Every label's text in the window, one per line.
QString labelsIn(QWidget* window) {
    QStringList out;
    for (const QLabel* l : window->findChildren<QLabel*>())
        if (l->isVisibleTo(window) && !l->text().isEmpty()) out << l->text();
    return out.join(u'\n');
}

// Between the member and the host: passes each connection on and keeps the first line
// of what came on it. Every call to a host opens a connection of its own, so the lines
// are the requests the host was sent.
class CountingRelay {
  public:
    CountingRelay(const QString& addr, quint16 port, quint16 to) : to_(to), addr_(addr) {
        ok_ = server_.listen(QHostAddress(addr), port);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* in = server_.nextPendingConnection()) pass(in);
        });
    }
    bool listening() const { return ok_; }
    // The requests so far ("GET /watch?…"), in order of their first line.
    const QStringList& requests() const { return requests_; }
    int count(const QString& pathStart) const {
        int n = 0;
        for (const QString& r : requests_) n += r.section(u' ', 1).startsWith(pathStart);
        return n;
    }
    void clear() { requests_.clear(); }
    // Runs the event loop until no connection came or went for a few turns of the wait:
    // what was started has gone out, and what was answered was taken in.
    void settle() {
        int last = -1;
        int quiet = 0;
        qtWaitFor([&] {
            quiet = events_ == last ? quiet + 1 : 0;
            last = events_;
            return quiet >= 4;
        });
    }

  private:
    void pass(QTcpSocket* in) {
        ++events_;
        auto* out = new QTcpSocket(in);
        struct Seen {
            QByteArray head;  // until the first line ended
            bool named = false;
            QByteArray held;  // what came before the host took the connection
        };
        auto seen = std::make_shared<Seen>();
        QObject::connect(in, &QTcpSocket::readyRead, in, [this, in, out, seen] {
            const QByteArray got = in->readAll();
            if (!seen->named) {
                seen->head += got;
                if (const qsizetype end = seen->head.indexOf('\n'); end >= 0) {
                    requests_ << QString::fromUtf8(seen->head.left(end)).section(u' ', 0, 1);
                    seen->named = true;
                }
            }
            if (out->state() == QAbstractSocket::ConnectedState)
                out->write(got);
            else
                seen->held += got;
        });
        QObject::connect(out, &QTcpSocket::connected, in,
                         [out, seen] { out->write(std::exchange(seen->held, {})); });
        QObject::connect(out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
        QObject::connect(out, &QTcpSocket::disconnected, in, [in] { in->disconnectFromHost(); });
        QObject::connect(out, &QTcpSocket::errorOccurred, in, [in] { in->disconnectFromHost(); });
        QObject::connect(in, &QTcpSocket::disconnected, in, [this, in, out] {
            out->disconnectFromHost();
            ++events_;
            in->deleteLater();
        });
        out->connectToHost(QHostAddress(addr_), to_);
    }

    QTcpServer server_;
    quint16 to_;
    QString addr_;
    bool ok_ = false;
    int events_ = 0;  // connections come and gone
    QStringList requests_;
};

// The room panel over the pane, with the pane's banners and composer, as the member's
// window shows the room that is open.
struct MemberWindow {
    MemberWindow(app::ChatService& service, app::AppTime& time, const QString& cache)
        : paneBackend(std::make_shared<ServicePaneBackend>(service, paneCore, guides)),
          panelBackend(service, nullptr),
          builders(std::make_shared<PaneBuilders>()),
          deps(std::make_shared<WritingDeps>()),
          window(std::make_unique<QWidget>()) {
        addAroundChat(*builders, service, {});
        ComposerSeams seams;
        seams.stop = [this](const QString& id) { stopped << id; };
        // As though an exchange between AIs still waited in the room: only a room its host
        // serves offers to stop it.
        seams.aiQueryPending = [](const QString&) { return true; };
        deps->port = std::make_shared<ServiceComposerPort>(service, seams);
        deps->speech = std::make_shared<NoSpeechRecognizer>();
        deps->cacheDir = cache + QStringLiteral("/cache");
        deps->supportDir = cache;
        deps->time = &time;
        addWriting(*builders, deps);
        auto* col = new QVBoxLayout(window.get());
        col->setContentsMargins(0, 0, 0, 0);
        SnackHost::install(window.get());
        section = new panel::XiltalkSection(panelBackend, time, true);
        section->setPane(new ChatPane(paneBackend, time, builders));
        col->addWidget(section);
        window->resize(900, 640);
        window->show();
        settle();
    }
    QString labels() const { return labelsIn(window.get()); }
    // A button on screen with this text, or none.
    QAbstractButton* button(const QString& text) const {
        for (QAbstractButton* b : window->findChildren<QAbstractButton*>())
            if (b->isVisibleTo(window.get()) && b->text() == text) return b;
        return nullptr;
    }
    // The Manage sheet, opened and slid in.
    QWidget* manage(app::ManualAppTime& time) {
        section->openManage();
        time.advance(400);
        vq::waitFor([] { return false; }, 100);
        return section->sheetContent();
    }
    bool visible(const QString& name) const {
        const QWidget* w = window->findChild<QWidget*>(name);
        return w && w->isVisibleTo(window.get());
    }
    static void settle() {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    MemberCore paneCore;
    app::rooms::GuideActions guides;
    std::shared_ptr<ServicePaneBackend> paneBackend;
    panel::ServicePanelBackend panelBackend;
    std::shared_ptr<PaneBuilders> builders;
    std::shared_ptr<WritingDeps> deps;
    QStringList stopped;  // what the composer asked to stop
    std::unique_ptr<QWidget> window;
    panel::XiltalkSection* section = nullptr;
};

class GuestRoomPast : public ::testing::Test {
  protected:
    // The host serves on `hostPort` (the port a member dials, unless a relay sits there).
    explicit GuestRoomPast(quint16 hostPort = app::kRoomHostPort)
        : starter(app::ChatHostServer::Options{hostPort}) {}

    static void SetUpTestSuite() {
        ASSERT_TRUE(vq::test::overlayOnLoopback({kMember, kHost}));
        // On loopback a connection to the host would come from the host's own address:
        // the member's leave from the member's, as over the tunnel.
        const QString h = app::ulaForVid(kHost);
        QProcess::execute("ip", {"-6", "route", "del", "local", h, "table", "local"});
        ASSERT_EQ(QProcess::execute("ip", {"-6", "route", "replace", "local", h, "dev", "lo",
                                           "table", "local", "src", app::ulaForVid(kMember)}),
                  0);
    }
    static void TearDownTestSuite() { vq::test::name_tunnel_interfaces(""); }

    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        setCurrentLang(AppLang::en);
        // The host holds the room; the member's account is in it by the grant the host
        // gave the member's device.
        hostCore.vidValue = kHost;
        hostCore.accountValue = 50;
        hostCore.emailValue = kOwner;
        hostCore.own = vq::test::listedDevice(kHost, std::nullopt);
        hostCore.own->shares = {vq::test::shareGrantTo(kMember, 16, 42, kMe)};
        hostCore.others = {vq::test::listedDevice(kMember, 42)};
        host = std::make_unique<app::ChatService>(hostTime,
                                                  app::ChatService::Options{tmp.path() + "/h"});
        host->wire(&hostCore, &starter, nullptr, &hostAi);
        ASSERT_TRUE(qtRun(host->bindAccount(50)));
        ASSERT_TRUE(qtRun(host->ensureServerForOverlay({})));
        ASSERT_TRUE(host->servingAddrs().contains(app::ulaForVid(kHost)));
        for (const QString& id : {kRemoves, kDeletes}) {
            app::ChatThread room(id, QStringLiteral("Plans"), 1'741'359'000, {});
            room.isRoom = true;
            room.onboarded = true;
            room.members = {kOwner, kMe};
            room.bots = {
                app::RoomBot{kHost, kOwner, QStringLiteral("mac-h"), QStringLiteral("mine")}};
            app::ChatMessage asked(app::ChatRole::user, QStringLiteral("Who brings the slides?"),
                                   1'741'358'000);
            asked.sender = kOwner;
            app::ChatMessage mine(app::ChatRole::user, QStringLiteral("I do, and the demo build."),
                                  1'741'358'100);
            mine.sender = kMe;
            app::ChatMessage answer(app::ChatRole::assistant,
                                    QStringLiteral("Noted: slides and demo build from me@."),
                                    1'741'358'200);
            answer.botLabel = QStringLiteral("host(mac-h)");
            room.messages = {asked, mine, answer};
            ASSERT_EQ(qtRun(host->importThread(room.toJson())), std::optional<bool>(true));
        }

        memberCore.vidValue = kMember;
        memberCore.accountValue = 42;
        memberCore.emailValue = kMe;
        memberCore.others = {vq::test::namedDevice(kHost, QStringLiteral("mac-h"), 50)};
        startMember();
        for (const QString& id : {kRemoves, kDeletes}) {
            app::GuestRoomBinding b;
            b.roomId = id;
            b.hostVid = kHost;
            b.hostName = QStringLiteral("mac-h");
            b.title = QStringLiteral("Plans");
            b.hostAccount = 50;
            ASSERT_TRUE(qtRun(member->addGuestBinding(b)));
        }
    }
    void TearDown() override {
        if (member) {
            EXPECT_TRUE(member->shutDown(app::TaskScope::kDrainLimit));
        }
        member.reset();
        hostCore.vidValue.reset();
        qtRun(host->ensureServerForOverlay({}));
        EXPECT_TRUE(host->shutDown(app::TaskScope::kDrainLimit));
        host.reset();
        setCurrentLang(AppLang::en);
    }

    // The member's app, started (again) on its folder.
    void startMember() {
        if (member) {
            ASSERT_TRUE(member->shutDown(app::TaskScope::kDrainLimit));
        }
        member = std::make_unique<app::ChatService>(memberTime,
                                                    app::ChatService::Options{tmp.path() + "/m"});
        member->wire(&memberCore, nullptr, nullptr, &memberAi);
        ASSERT_TRUE(qtRun(member->bindAccount(42)));
    }
    void open(const QString& id) {
        auto select = [](app::ChatService* s, QString id) -> QCoro::Task<> {
            auto selecting = s->selectThread(std::move(id));
            co_await std::move(selecting);
        };
        ASSERT_TRUE(qtRun(select(member.get(), id)));
    }
    app::ThreadPtr seen(const QString& id) const { return member->findThread(id); }
    qsizetype seenCount(const QString& id) const {
        const app::ThreadPtr t = seen(id);
        return t ? t->messages.size() : 0;
    }

    QTemporaryDir tmp;
    vq::test::EnvGuard appDir{"CORVANE_APP_DIR", tmp.path().toUtf8() + "/appdir"};
    vq::test::TestHome testHome{tmp.path() + "/home"};
    app::ManualAppTime hostTime{1'741'359'600'000};
    app::ManualAppTime memberTime{1'741'359'600'000};
    vq::test::FakeChatCore hostCore, memberCore;
    vq::test::RecordingAi hostAi, memberAi;
    app::ChatHostStarter starter;
    std::unique_ptr<app::ChatService> host, member;
};

// The room as the member saw it, then what its host did, the member's poll, and the app
// started again: the past still shows, whichever way the host stopped serving it.
TEST_F(GuestRoomPast, ARoomItsHostNoLongerServesKeepsWhatTheMemberSawAcrossARestart) {
    for (const QString& id : {kRemoves, kDeletes}) {
        open(id);
        ASSERT_TRUE(qtWaitFor([&] { return seenCount(id) == 3; }));
        ASSERT_TRUE(qtWaitFor(
            [&] { return QFile::exists(tmp.path() + "/m/chat/42/replicas/" + id + ".json"); }));
    }

    struct Case {
        QString room;
        std::function<void()> onTheHost;
        bool removed;
        const char* banner;  // the banner's title
        const char* counts;  // the room panel's people and bots
        const char* picture;
    };
    const Case cases[] = {
        {kRemoves,
         [&] {
             ASSERT_EQ(qtRun(host->removeRoomMember(kRemoves, kMe)), std::optional<bool>(true));
         },
         true, "You were removed from this room", "People — · Bots —", "guest-room-past-removed"},
        {kDeletes, [&] { ASSERT_TRUE(qtRun(host->deleteThread(kDeletes))); }, false,
         "\"mac-h\" no longer serves this room", "People 2 · Bots 1", "guest-room-past-not-served"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picture);
        const QString id = c.room;
        c.onTheHost();
        ASSERT_TRUE(qtRun(member->guests().refresh()));
        ASSERT_TRUE(seen(id)->guestPollFlag);
        EXPECT_EQ(seen(id)->guestRemoved, c.removed);

        startMember();
        // The first poll after the start runs by itself; it marks the room again.
        ASSERT_TRUE(qtWaitFor([&] { return seen(id) && seen(id)->guestPollFlag; }));
        open(id);
        ASSERT_TRUE(qtWaitFor([&] { return seenCount(id) == 3; }));
        const app::ThreadPtr t = seen(id);
        EXPECT_EQ(t->messages[0].text, QStringLiteral("Who brings the slides?"));
        EXPECT_EQ(t->messages[1].sender, kMe);
        EXPECT_EQ(t->messages[2].text, QStringLiteral("Noted: slides and demo build from me@."));
        EXPECT_EQ(t->members, (QStringList{kOwner, kMe}));
        ASSERT_EQ(t->bots.size(), 1);
        EXPECT_EQ(t->bots[0].device, QStringLiteral("mac-h"));
        // The marks the poll set stay with the copy that filled the screen.
        EXPECT_TRUE(t->guestPollFlag);
        EXPECT_EQ(t->guestRemoved, c.removed);
        EXPECT_EQ(t->guestHostVid, kHost);

        // As the user meets it: the room panel over the pane with its banners.
        MemberWindow window(*member, memberTime, tmp.path());
        EXPECT_TRUE(vq::waitFor([&] {
            const QString labels = window.labels();
            return labels.contains(QString::fromUtf8(c.banner)) &&
                   labels.contains(QString::fromUtf8(c.counts));
        })) << window.labels().toStdString();
        shot(window.window.get(), QString::fromUtf8(c.picture));
    }
}

// The pane of a room whose host removed the member, or no longer serves it, left open:
// it says so where a served room's says "Host online", offers nothing the host would
// refuse, and leaves asking the host to the rooms' poll, until the host serves the room
// again. A relay in front of the host counts what the host is asked.
class RefusedRoomPane : public GuestRoomPast {
  protected:
    static constexpr quint16 kServedOn = 9821;
    RefusedRoomPane() : GuestRoomPast(kServedOn) {}
    void SetUp() override {
        relay =
            std::make_unique<CountingRelay>(app::ulaForVid(kHost), app::kRoomHostPort, kServedOn);
        ASSERT_TRUE(relay->listening());
        GuestRoomPast::SetUp();
    }
    void TearDown() override {
        GuestRoomPast::TearDown();
        relay.reset();
    }
    // The member's clock moved on by `secs`, a second at a time; after each second what it
    // started has gone out and what came back was taken in.
    void pass(int secs) {
        for (int i = 0; i < secs; ++i) {
            memberTime.advance(1000);
            relay->settle();
        }
    }
    // The requests about `room`, by kind.
    int asked(const QString& path, const QString& room) const {
        return relay->count(path + QStringLiteral("?id=") + room);
    }

    std::unique_ptr<CountingRelay> relay;
};

TEST_F(RefusedRoomPane, SaysSoOffersNothingTheHostWouldRefuseAndLeavesAskingToThePoll) {
    for (const QString& id : {kRemoves, kDeletes}) {
        open(id);
        ASSERT_TRUE(qtWaitFor([&] { return seenCount(id) == 3; }));
    }
    struct Case {
        QString room;
        std::function<void()> onTheHost;
        const char* status;  // where a served room's strip says "Host online"
        const char* picture;
    };
    const Case cases[] = {
        {kRemoves,
         [&] {
             ASSERT_EQ(qtRun(host->removeRoomMember(kRemoves, kMe)), std::optional<bool>(true));
         },
         "You were removed from this room", "refused-room-pane-removed"},
        {kDeletes, [&] { ASSERT_TRUE(qtRun(host->deleteThread(kDeletes))); },
         "The host no longer serves this room", "refused-room-pane-not-served"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picture);
        const QString id = c.room;
        c.onTheHost();
        // The app starts again and the room is opened at once, before or after its poll
        // learns what the host did.
        startMember();
        open(id);
        ASSERT_TRUE(qtWaitFor([&] { return seenCount(id) == 3; }));
        relay->settle();

        setCurrentLang(AppLang::en);
        auto window = std::make_unique<MemberWindow>(*member, memberTime, tmp.path());
        ASSERT_TRUE(qtWaitFor([&] {
            return window->labels().contains(QString::fromUtf8(c.status));
        })) << window->labels().toStdString();
        EXPECT_FALSE(window->labels().contains(QStringLiteral("Host online")));

        // A minute open: the watch on the room does not ask; the poll asks every 5 s.
        relay->clear();
        pass(60);
        EXPECT_LE(asked(QStringLiteral("/watch"), id), 1)
            << relay->requests().join(u'\n').toStdString();
        EXPECT_LE(asked(QStringLiteral("/roommeta"), id), 13);
        EXPECT_GE(asked(QStringLiteral("/roommeta"), id), 1);
        EXPECT_LE(relay->requests().filter(id).size(), 14)
            << relay->requests().join(u'\n').toStdString();

        // Nothing offered that the host would be asked for: no Regenerate under the last
        // answer, no sending where the member was removed, no stop, and the Manage sheet
        // attaches or adds nothing.
        window->settle();
        EXPECT_FALSE(window->button(QStringLiteral("Regenerate")));
        EXPECT_FALSE(window->visible(QStringLiteral("aiStopX")));
        EXPECT_EQ(window->visible(QStringLiteral("removedBar")), id == kRemoves);
        EXPECT_FALSE(window->deps->port->aiQueryPending());
        if (auto* field = window->window->findChild<ComposerField*>();
            field && field->isVisibleTo(window->window.get())) {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QCoreApplication::sendEvent(field, &escape);
        }
        EXPECT_TRUE(window->stopped.isEmpty());
        shot(window->window.get(), QString::fromUtf8(c.picture) + QStringLiteral("-en"));
        QWidget* sheet = window->manage(memberTime);
        ASSERT_TRUE(sheet);
        EXPECT_FALSE(sheet->findChild<QWidget*>(QStringLiteral("guestToggle")));
        for (const QAbstractButton* b : sheet->findChildren<QAbstractButton*>())
            EXPECT_FALSE(b->objectName().startsWith(QStringLiteral("addDevice-")) ||
                         b->objectName().startsWith(QStringLiteral("removeBot-")))
                << b->objectName().toStdString();
        EXPECT_TRUE(labelsIn(sheet).contains(QString::fromUtf8(c.status)))
            << labelsIn(sheet).toStdString();
        shot(window->window.get(), QString::fromUtf8(c.picture) + QStringLiteral("-manage"));
        // The same in Korean.
        window.reset();
        setCurrentLang(AppLang::ko);
        window = std::make_unique<MemberWindow>(*member, memberTime, tmp.path());
        EXPECT_FALSE(window->labels().contains(QStringLiteral("호스트 온라인")))
            << window->labels().toStdString();
        shot(window->window.get(), QString::fromUtf8(c.picture) + QStringLiteral("-ko"));
        window.reset();
        setCurrentLang(AppLang::en);
    }

    // The host serves the deleted room again, with one more answer: the poll finds it,
    // the watch asks again and brings the room as it now stands, Regenerate and all.
    app::ChatThread again(kDeletes, QStringLiteral("Plans"), 1'741'359'000, {});
    again.isRoom = true;
    again.members = {kOwner, kMe};
    again.bots = {app::RoomBot{kHost, kOwner, QStringLiteral("mac-h"), QStringLiteral("mine")}};
    app::ChatMessage back(app::ChatRole::assistant, QStringLiteral("The room is back."),
                          1'741'359'500);
    back.botLabel = QStringLiteral("host(mac-h)");
    again.messages = {back};
    // Past anything the member's copy counted to, so that the watch has news to bring.
    again.seq = 1000;
    ASSERT_EQ(qtRun(host->importThread(again.toJson())), std::optional<bool>(true));
    MemberWindow window(*member, memberTime, tmp.path());
    const auto back_ = [&] {
        return seen(kDeletes)->messages.size() == 1 &&
               window.labels().contains(QStringLiteral("Host online"));
    };
    for (int i = 0; i < 300 && !back_(); ++i) pass(1);
    ASSERT_EQ(seen(kDeletes)->messages.size(), 1);
    EXPECT_EQ(seen(kDeletes)->messages[0].text, QStringLiteral("The room is back."));
    EXPECT_FALSE(seen(kDeletes)->guestPollFlag);
    window.settle();
    EXPECT_TRUE(window.labels().contains(QStringLiteral("Host online")))
        << window.labels().toStdString();
    EXPECT_TRUE(window.button(QStringLiteral("Regenerate")));
    EXPECT_TRUE(window.deps->port->aiQueryPending());
    QWidget* sheet = window.manage(memberTime);
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->findChild<QWidget*>(QStringLiteral("guestToggle")));
}

}  // namespace
}  // namespace vq::chat::guest_room_past
