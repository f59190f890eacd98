// Rooms this device only follows as a guest, in a private namespace: the device (A)
// serves on its overlay address, the room's real host (H, another account) is a second
// real room host on its own, and callers speak from the overlay addresses their vids
// give (all on loopback). A's own devices are passed on to H; a request that already
// came through a relay is refused; with H down or marked down, A's copy stands in where
// it can, and every other failure says why.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include "chat/chat_service.h"
#include "chat/files/attachments.h"
#include "chat/room_api/threads.h"
#include "chat/tests/chat_test_fakes.h"
#include "netns.h"
#include "overlay_on_lo.h"
#include "qt_testutil.h"
#include "room_host/attach_gate.h"
#include "room_host/chat_host_server.h"
#include "room_host_call.h"
#include "util/app_time.h"
#include "util/overlay_address.h"

namespace guest_relay_test {
namespace {

using namespace vq::app;
using vq::test::arrange;
using vq::test::qtRun;

constexpr qint64 kA = 9;                              // this device, account 42
constexpr qint64 kHost = 20;                          // the rooms' real host, account 50
constexpr qint64 kMirror = 303;                       // another device of account 42
constexpr qint64 kGuest = 300;                        // account 77, with a grant on A
constexpr const char* kRoom = "1700000000000_aaaa";   // held by H, followed by A
constexpr const char* kLoop = "1700000000000_bbbb";   // each side thinks the other holds it
constexpr const char* kGhost = "1700000000000_cccc";  // A follows it, H has no such room
const QByteArray kLoopText =
    R"({"error":"게스트 방 릴레이 루프 — 양쪽 기기의 방 바인딩을 확인하세요"})";
const QByteArray kFailed = "방 호스트에 전달하지 못했습니다: ";

// One device with its chat service and room host server.
struct Device {
    Device(const QString& dir, qint64 vid, qint64 account, const QString& email) {
        core.vidValue = vid;
        core.accountValue = account;
        core.emailValue = email;
        core.own = vq::test::listedDevice(vid, std::nullopt);
        svc = std::make_unique<ChatService>(time, ChatService::Options{dir});
        svc->wire(&core, &starter, nullptr, &ai);
    }
    bool start() {
        return qtRun(svc->bindAccount(*core.accountValue)) &&
               qtRun(svc->ensureServerForOverlay({})) &&
               svc->servingAddrs().contains(ulaForVid(*core.vidValue));
    }
    void stopServing() {
        const auto vid = core.vidValue;
        core.vidValue.reset();
        qtRun(svc->ensureServerForOverlay({}));
        core.vidValue = vid;
    }
    // As the app ends: its loops, calls and long polls (an open room's watch) end first.
    ~Device() {
        stopServing();
        svc->shutDown(TaskScope::kDrainLimit);
    }
    ThreadPtr room(const char* id) const { return svc->findThread(QString::fromLatin1(id)); }
    // The app closed and opened again on the same folder.
    bool restart(const QString& dir) {
        stopServing();
        svc->shutDown(TaskScope::kDrainLimit);
        svc = std::make_unique<ChatService>(time, ChatService::Options{dir});
        svc->wire(&core, &starter, nullptr, &ai);
        return start();
    }

    ManualAppTime time;
    vq::test::FakeChatCore core;
    vq::test::RecordingAi ai;
    ChatHostStarter starter;
    std::unique_ptr<ChatService> svc;
};

GuestRoomBinding bindingTo(const char* room, qint64 host, qint64 account) {
    GuestRoomBinding b;
    b.roomId = QString::fromLatin1(room);
    b.hostVid = host;
    b.hostName = QStringLiteral("mac-h");
    b.title = QStringLiteral("Plans");
    b.hostAccount = account;
    return b;
}

class GuestRelay : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The tunnel here: the devices' overlay addresses on lo stand for the mesh.
        ASSERT_TRUE(vq::test::overlayOnLoopback({kA, kHost, kMirror, kGuest}));
        // All of these live on loopback, where a connection to H would come from H's
        // own address: A's calls to H leave from A's, as over the tunnel.
        const QString h = ulaForVid(kHost);
        QProcess::execute("ip", {"-6", "route", "del", "local", h, "table", "local"});
        ASSERT_EQ(QProcess::execute("ip", {"-6", "route", "replace", "local", h, "dev", "lo",
                                           "table", "local", "src", ulaForVid(kA)}),
                  0);
    }
    static void TearDownTestSuite() { vq::test::name_tunnel_interfaces(""); }

    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        // H holds the room; A's account is a member of it, by the grant H gave A.
        host = std::make_unique<Device>(tmp.path() + "/h", kHost, 50, "host@example.test");
        host->core.own->shares = {vq::test::shareGrantTo(kA, 16, 42, "owner@example.test")};
        host->core.others = {vq::test::listedDevice(kA, 42)};
        ASSERT_TRUE(host->start());
        ChatThread room(kRoom, "Plans", 1, {ChatMessage(ChatRole::user, "from the host", 1)});
        room.isRoom = true;
        room.members = {"host@example.test", "owner@example.test"};
        ASSERT_TRUE(qtRun(host->svc->importThread(room.toJson())));
        ASSERT_TRUE(qtRun(host->svc->addGuestBinding(bindingTo(kLoop, kA, 42))));
        arrange(host->room(kLoop)).members = {"host@example.test", "owner@example.test"};

        // A follows it as a guest room; B of account 77 may reach A and is named a member
        // in A's copy, which proves nothing at H.
        dev = std::make_unique<Device>(tmp.path() + "/a", kA, 42, "owner@example.test");
        dev->core.own->shares = {vq::test::shareGrantTo(kGuest, 16, 77, "b@example.test")};
        dev->core.others = {vq::test::listedDevice(kMirror, std::nullopt),
                            vq::test::listedDevice(kHost, 50), vq::test::listedDevice(kGuest, 77)};
        ASSERT_TRUE(dev->start());
        for (const char* id : {kRoom, kLoop, kGhost})
            ASSERT_TRUE(qtRun(dev->svc->addGuestBinding(bindingTo(id, kHost, 50))));
        const ThreadPtr copy = dev->room(kRoom);
        ASSERT_TRUE(copy);
        arrange(copy).members = {"host@example.test", "owner@example.test", "b@example.test"};
        arrange(copy).messages = {ChatMessage(ChatRole::user, "kept here", 1)};
        arrange(copy).seq = 4;
    }
    void TearDown() override {
        dev.reset();
        host.reset();
    }

    std::unique_ptr<vq::test::RawCall> call(qint64 from, const QByteArray& method,
                                            const QByteArray& target, const QByteArray& body = {}) {
        auto e = std::make_unique<vq::test::RawCall>(
            ulaForVid(from), ulaForVid(kA),
            vq::test::request(method, target, body, method == "POST"));
        EXPECT_TRUE(e->waitDone(60000));
        return e;
    }
    static QByteArray path(const char* route, const char* room, const QByteArray& more = {}) {
        return QByteArray(route) + "?id=" + room + more;
    }
    // Marks H down for A as its poll would after two unanswered summaries.
    void markHostDown() {
        dev->svc->setGuestMetaFetcher(
            [](GuestRoomBinding) -> QCoro::Task<ChatService::GuestMeta> { co_return {}; });
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(qtRun(dev->svc->guests().refresh()));
            dev->time.advance(130'000);
        }
        ASSERT_TRUE(dev->svc->guestHostDown(kRoom));
    }
    int hostMessages() const { return int(host->room(kRoom)->messages.size()); }

    QTemporaryDir tmp;
    vq::test::EnvGuard appDir{"CORVANE_APP_DIR", tmp.path().toUtf8() + "/appdir"};
    vq::test::TestHome testHome{tmp.path() + "/home"};
    std::unique_ptr<Device> host;
    std::unique_ptr<Device> dev;
};

TEST_F(GuestRelay, OwnDevicesArePassedOnToTheRoomsHostAndNothingGoesRoundTwice) {
    const struct {
        qint64 from;
        QByteArray method, target, body;
        int status;
        QByteArray answer;  // a part of the answer's body
    } cases[] = {
        // H's room, not A's copy.
        {kMirror, "GET", path("/thread", kRoom), {}, 200, "from the host"},
        {kMirror, "GET", path("/watch", kRoom, "&since=-1"), {}, 200, "from the host"},
        {kMirror, "GET", path("/roommeta", kRoom), {}, 200, "\"title\":\"Plans\""},
        {kMirror, "POST", path("/rename", kRoom), R"({"title":"Plans 2"})", 200, "\"ok\":true"},
        // Already relayed once: refused here, never passed on.
        {kMirror, "GET", path("/thread", kRoom, "&relay=1"), {}, 409, kLoopText},
        {kMirror, "POST", path("/message", kRoom, "&relay=1"), R"({"text":"again"})", 409,
         kLoopText},
        // Each side takes the other for the room's host: H refuses the relayed request.
        {kMirror, "GET", path("/thread", kLoop), {}, 502, kFailed + "AI 호스트 오류 409: "},
        // H refuses a room it does not hold for A: its answer is passed back.
        {kMirror,
         "GET",
         path("/thread", kGhost),
         {},
         502,
         kFailed + "AI 호스트 오류 403: cross-account borrow"},
        // Another account is never passed on under A's name, whatever A's copy says.
        {kGuest,
         "GET",
         path("/thread", kRoom),
         {},
         403,
         "cross-account borrow is limited to the AI engine (/compute)"},
        {kGuest, "POST", path("/message", kRoom), R"({"text":"as A?"})", 403,
         "cross-account borrow is limited to the AI engine (/compute)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((QString::number(c.from) + " " + c.method + " " + c.target).toStdString());
        auto r = call(c.from, c.method, c.target, c.body);
        EXPECT_EQ(r->status(), c.status);
        EXPECT_TRUE(r->body().contains(c.answer)) << r->body().toStdString();
    }
    // What H said about the loop reaches the caller.
    auto loop = call(kMirror, "GET", path("/thread", kLoop));
    EXPECT_NE(Json::parse(loop->body().toStdString())["error"].get<std::string>().find(
                  "게스트 방 릴레이 루프"),
              std::string::npos);
    EXPECT_EQ(host->room(kRoom)->title, "Plans 2");
    EXPECT_EQ(hostMessages(), 1);  // nothing posted by the refused calls
}

TEST_F(GuestRelay, APostIsStoredAtTheHostAsThisAccountsMember) {
    auto r = call(kMirror, "POST", path("/message", kRoom),
                  R"({"text":"via A","sender":"someone@else.test","client_msg_id":"m1"})");
    ASSERT_EQ(r->status(), 200) << r->body().toStdString();
    EXPECT_TRUE(r->body().contains("via A"));
    const ThreadPtr room = host->room(kRoom);
    ASSERT_EQ(room->messages.size(), 2);
    EXPECT_EQ(room->messages.last().text, "via A");
    EXPECT_EQ(room->messages.last().sender, "owner@example.test");
    // A's copy is not where it went.
    EXPECT_EQ(dev->room(kRoom)->messages.size(), 1);
}

// A text longer than the host keeps of another account's message goes there as a file,
// under the host's upload gate; the message keeps the text's beginning and names it.
TEST_F(GuestRelay, ATextLongerThanAChatMessageGoesAsAFileBesideIt) {
    host->starter.gate().setFreeSpaceProbe(
        [](QString, AttachGate::Log) -> QCoro::Task<std::optional<qint64>> {
            co_return qint64(1) << 40;
        });
    FileHooks files;
    dev->svc->setHooks(&files);
    ASSERT_TRUE(qtRun(dev->svc->selectThread(kRoom)));
    QString text;
    for (int i = 0; i < 3000; ++i) text += QStringLiteral("line %1 of the long report\n").arg(i);
    ASSERT_GT(text.toUtf8().size(), room_api::kOtherAccountMessageMax);
    ASSERT_TRUE(qtRun(dev->svc->send(text), 60000));
    dev->svc->setHooks(nullptr);
    const ChatMessage m = host->room(kRoom)->messages.last();
    EXPECT_EQ(m.sender, "owner@example.test");
    EXPECT_TRUE(m.text.startsWith("line 0 of the long report\nline 1 of"))
        << m.text.left(80).toStdString();
    EXPECT_TRUE(m.text.endsWith(QString::fromUtf8("…")));
    EXPECT_LT(m.text.size(), 1100);
    ASSERT_EQ(m.attachments.size(), 1);
    EXPECT_TRUE(m.attachments[0].endsWith("message.md")) << m.attachments[0].toStdString();
    QFile kept(m.attachments[0]);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(kept.readAll()), text.trimmed());
    EXPECT_TRUE(host->core.logged("§6bz-73 /upload landed"));
}

// A post the room's host refuses (this account's allowance there is used) stays where it
// was written, marked not sent with the host's words: through the host's later copies of
// the thread and a restart, until the user sends it again (then the host holds it once) or
// takes it back (then it leaves the thread and its text goes back to the user).
TEST_F(GuestRelay, APostTheHostRefusesStaysNotSentUntilSentAgainOrTakenBack) {
    qint64 nowMs = 1'700'000'000'000;
    AttachGate& gate = host->starter.gate();
    gate.setClock([&nowMs] { return nowMs; });
    gate.setLimits({4 * 1024 * 1024, 600});
    gate.setFreeSpaceProbe([](QString, AttachGate::Log) -> QCoro::Task<std::optional<qint64>> {
        co_return qint64(1) << 40;
    });
    const QString used = QStringLiteral(
        "this account's allowance on this host is used for now (what it kept here within the "
        "last hour); nothing was stored, try again later");
    auto notSent = [this](const QString& text) {
        QList<ChatMessage> out;
        for (const ChatMessage& m : dev->room(kRoom)->messages)
            if (m.text == text) out << m;
        return out;
    };
    auto heldAtHost = [this](const QString& text) {
        int n = 0;
        for (const ChatMessage& m : host->room(kRoom)->messages) n += m.text == text;
        return n;
    };
    auto fetch = [this] { return qtRun(dev->svc->mirror().fetchThread(kRoom), 60000); };

    ASSERT_TRUE(qtRun(dev->svc->selectThread(kRoom)));
    const QString plan = QStringLiteral("The plan for Friday, in full: ").repeated(30).trimmed();
    ASSERT_TRUE(qtRun(dev->svc->send(plan), 60000));
    ASSERT_EQ(heldAtHost(plan), 0);
    // A short one still fits what is left; the host's copy that comes with it keeps the
    // refused one where it was written.
    ASSERT_TRUE(qtRun(dev->svc->send(QStringLiteral("ok")), 60000));
    ASSERT_EQ(heldAtHost(QStringLiteral("ok")), 1);
    ASSERT_TRUE(fetch());
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "after the host's copy");
        const QList<ChatMessage> shown = notSent(plan);
        ASSERT_EQ(shown.size(), 1);
        EXPECT_EQ(shown[0].notSent, (PostRefusal{429, used}));
        EXPECT_FALSE(shown[0].pending);
        EXPECT_EQ(dev->svc->unsent().size(), 1);
        ASSERT_EQ(notSent(QStringLiteral("ok")).size(), 1);
        EXPECT_FALSE(notSent(QStringLiteral("ok"))[0].notSent);
        if (!restarted) {
            ASSERT_TRUE(dev->restart(tmp.path() + "/a"));
            ASSERT_TRUE(qtRun(dev->svc->selectThread(kRoom)));
            ASSERT_TRUE(fetch());
        }
    }
    const QString cid = *notSent(plan)[0].clientMsgId;

    // Sent again while the host still has no room: refused again, still shown once.
    ASSERT_TRUE(qtRun(dev->svc->sendAgain(kRoom, cid), 60000));
    ASSERT_EQ(notSent(plan).size(), 1);
    EXPECT_TRUE(notSent(plan)[0].notSent);
    EXPECT_EQ(heldAtHost(plan), 0);
    // The host has room again: sent once, the mark gone, kept no longer.
    gate.setLimits({4 * 1024 * 1024, 64 * 1024});
    ASSERT_TRUE(qtRun(dev->svc->sendAgain(kRoom, cid), 60000));
    EXPECT_EQ(heldAtHost(plan), 1);
    ASSERT_TRUE(fetch());
    ASSERT_EQ(notSent(plan).size(), 1);
    EXPECT_FALSE(notSent(plan)[0].notSent);
    EXPECT_FALSE(notSent(plan)[0].pending);
    EXPECT_TRUE(dev->svc->unsent().isEmpty());
    EXPECT_FALSE(dev->svc->takeBackUnsent(kRoom, cid));  // nothing left to take back
    EXPECT_EQ(heldAtHost(plan), 1);

    // Refused once more, then taken back: its text and quotes come back, it leaves the
    // thread, and neither the host's next copy nor a restart brings it back.
    gate.setLimits({4 * 1024 * 1024, 1});
    nowMs += 2 * 3600 * 1000;
    const QList<ChatQuote> quoted{{QStringLiteral("host"), QStringLiteral("from the host"), false}};
    const QString second = QStringLiteral("Second thoughts on the plan");
    ASSERT_TRUE(qtRun(dev->svc->send(second, {}, quoted), 60000));
    ASSERT_EQ(notSent(second).size(), 1);
    ASSERT_TRUE(notSent(second)[0].notSent);
    const std::optional<ChatMessage> back =
        dev->svc->takeBackUnsent(kRoom, *notSent(second)[0].clientMsgId);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->text, second);
    EXPECT_EQ(back->quotes, quoted);
    EXPECT_TRUE(notSent(second).isEmpty());
    EXPECT_TRUE(dev->svc->unsent().isEmpty());
    ASSERT_TRUE(fetch());
    EXPECT_TRUE(notSent(second).isEmpty());
    ASSERT_TRUE(dev->restart(tmp.path() + "/a"));
    ASSERT_TRUE(qtRun(dev->svc->selectThread(kRoom)));
    ASSERT_TRUE(fetch());
    EXPECT_TRUE(notSent(second).isEmpty());
    EXPECT_EQ(heldAtHost(second), 0);
    EXPECT_EQ(heldAtHost(plan), 1);
}

TEST_F(GuestRelay, AHostMarkedDownIsReadFromTheCopyHereWhileItsOtherRoutesStillGoThere) {
    markHostDown();
    auto read = call(kMirror, "GET", path("/thread", kRoom));
    EXPECT_EQ(read->status(), 200);
    EXPECT_TRUE(read->body().contains("kept here"));
    // Only reading the room is answered from the copy while the mark stands.
    auto meta = call(kMirror, "GET", path("/roommeta", kRoom));
    EXPECT_EQ(meta->status(), 200);
    auto watch = call(kMirror, "GET", path("/watch", kRoom, "&since=-1"));
    EXPECT_TRUE(watch->body().contains("from the host"));
}

TEST_F(GuestRelay, AHostThatDoesNotAnswerLeavesTheCopyForReadingAndFailsTheRest) {
    host->stopServing();
    const struct {
        QByteArray method, target, body;
        int status;
        QByteArray answer;
    } cases[] = {
        {"GET", path("/thread", kRoom), {}, 200, "kept here"},
        {"GET", path("/watch", kRoom, "&since=3"), {}, 200, "kept here"},
        // The copy is no newer than what the caller has.
        {"GET", path("/watch", kRoom, "&since=4"), {}, 502, kFailed},
        {"POST", path("/message", kRoom), R"({"text":"lost?"})", 502, kFailed},
        {"GET", path("/roommeta", kRoom), {}, 502, kFailed},
        // No copy with messages here.
        {"GET", path("/thread", kGhost), {}, 502, kFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.method + " " + c.target).toStdString());
        auto r = call(kMirror, c.method, c.target, c.body);
        EXPECT_EQ(r->status(), c.status);
        EXPECT_TRUE(r->body().contains(c.answer)) << r->body().toStdString();
        if (c.status == 502) {
            const Json error = Json::parse(r->body().toStdString());
            EXPECT_GT(error["error"].get<std::string>().size(), size_t(kFailed.size()));
        }
    }
    EXPECT_EQ(dev->room(kRoom)->messages.size(), 1);
}

}  // namespace
}  // namespace guest_relay_test
