// The member and bot routes of a real room host server in a private namespace: callers
// speak from overlay addresses of their own (this account's other device, a guest of
// another account, its account's other device, a foreign device), and what they may
// attach, detach, remove or bind depends only on the address. A bot device of this
// account lives in a second namespace behind a veth pair, so the host's room bind
// reaches it from the host's own address; it starts stopped and comes up later.

#include <gtest/gtest.h>

#include <QTcpSocket>
#include <QTemporaryDir>

#include "chat/chat_service.h"
#include "chat/tests/chat_test_fakes.h"
#include "netns.h"
#include "qt_testutil.h"
#include "room_host/chat_host_server.h"
#include "util/app_time.h"
#include "util/overlay_address.h"
#include "veth_peer.h"

namespace member_routes_test {
namespace {

using namespace vq::app;
using vq::test::namedDevice;
using vq::test::qtRun;
using vq::test::qtWaitFor;

constexpr qint64 kHost = 5;
constexpr qint64 kMirror = 66054;     // this account's other device
constexpr qint64 kGuest = 66053;      // bob@x.io's device, account 77
constexpr qint64 kGuestTwin = 66055;  // another device of account 77
constexpr qint64 kForeign = 66056;    // a device of account 88
constexpr qint64 kBotDevice = 66051;  // this account's device in the second namespace

// One HTTP/1.1 exchange over a socket bound to the caller's address.
struct Call {
    int status = 0;
    QByteArray body;
    Json json() const { return Json::parse(body.toStdString()); }
};

Call post(qint64 fromVid, const QByteArray& target, const QByteArray& body) {
    QTcpSocket sock;
    sock.bind(QHostAddress(ulaForVid(fromVid)));
    QByteArray raw;
    bool closed = false;
    QObject::connect(&sock, &QTcpSocket::readyRead, [&] { raw += sock.readAll(); });
    QObject::connect(&sock, &QTcpSocket::disconnected, [&] {
        raw += sock.readAll();
        closed = true;
    });
    QObject::connect(&sock, &QTcpSocket::errorOccurred, [&] {
        if (sock.state() != QAbstractSocket::ConnectedState) closed = true;
    });
    QObject::connect(&sock, &QTcpSocket::connected, [&] {
        sock.write("POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                   "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    });
    sock.connectToHost(QHostAddress(ulaForVid(kHost)), 9820);
    EXPECT_TRUE(qtWaitFor([&] { return closed; }, 20000));
    Call c;
    const int sp = raw.indexOf(' ');
    c.status = sp < 0 ? 0 : raw.mid(sp + 1, 3).toInt();
    const int at = raw.indexOf("\r\n\r\n");
    c.body = at < 0 ? QByteArray() : raw.mid(at + 4);
    return c;
}

class MemberRoutes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The tunnel here: the callers on lo, and the bot device's calls both ways across
        // the vmba/vmbb pair.
        vq::test::name_tunnel_interfaces("lo,vmba,vmbb");
        std::string why;
        ASSERT_TRUE(botSide.up({"bot", "vmba", "vmbb", ulaForVid(kHost).toStdString(),
                                ulaForVid(kBotDevice).toStdString()},
                               &why))
            << why;
        for (qint64 vid : {kMirror, kGuest, kGuestTwin, kForeign})
            ASSERT_EQ(vq::test::run_ip({"addr", "replace", ulaForVid(vid).toStdString() + "/128",
                                        "dev", "lo", "nodad"}),
                      0);
    }
    static void TearDownTestSuite() {
        botSide.down();
        vq::test::name_tunnel_interfaces("");
    }

    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        // Bob's account reaches this device through a grant to his device's address.
        coordinator::RemoteDevice self = namedDevice(kHost, "mac-a");
        coordinator::DeviceShareGrant reach;
        reach.granteeIpv4 = overlayAddressFor(kGuest);
        reach.capabilities = 16;
        reach.granteeAccountId = 77;
        reach.granteeEmail = "bob@x.io";
        self.shares = {reach};
        coordinator::CrossMeshPeer peer;
        peer.virtualId = kGuest;
        peer.mySourceIpv4 = overlayAddressFor(kGuest);
        self.crossMeshPeers = {peer};
        core.own = self;
        core.others = {namedDevice(kMirror, "mac-b"), namedDevice(kBotDevice, "mac-bot"),
                       namedDevice(kGuestTwin, "bob-pc", 77), namedDevice(kForeign, "eve-pc", 88)};
        svc = std::make_unique<ChatService>(time, ChatService::Options{tmp.path()});
        svc->wire(&core, &starter, nullptr, &ai);
        ASSERT_TRUE(qtRun(svc->bindAccount(42)));
        ASSERT_TRUE(qtRun(svc->ensureServerForOverlay({})));
        ASSERT_TRUE(qtRun(svc->newRoom(QStringLiteral("Plans"))));
        room = svc->currentRoom();
        ASSERT_TRUE(qtRun(svc->addRoomMember(room->id, "bob@x.io", 77)));
    }
    void TearDown() override {
        time.advance(30'000);  // releases the long polls still held
        core.vidValue.reset();
        botCore.vidValue.reset();
        for (ChatService* s : {svc.get(), bot.get()}) {
            if (!s) continue;
            qtRun(s->ensureServerForOverlay({}));
            qtRun(s->settle(), 5000);
        }
    }

    QByteArray target(const char* path) const { return QByteArray(path) + room->id.toUtf8(); }
    const RoomBot* botOf(qint64 vid) const {
        for (const RoomBot& b : room->bots)
            if (b.vid == vid) return &b;
        return nullptr;
    }

    // The bot device's server, bound inside the second namespace.
    void startBotDevice() {
        botCore.vidValue = kBotDevice;
        botCore.hostnameValue = "mac-bot";
        botCore.own = namedDevice(kBotDevice, "mac-bot");
        botCore.others = {namedDevice(kHost, "mac-a")};
        bot = std::make_unique<ChatService>(time, ChatService::Options{botDir.path()});
        bot->wire(&botCore, &starter, nullptr, &ai);
        ASSERT_TRUE(qtRun(bot->bindAccount(42)));
        bool started = false;
        ASSERT_TRUE(botSide.inside([&] { started = qtRun(bot->ensureServerForOverlay({})); }));
        ASSERT_TRUE(started);
        ASSERT_TRUE(bot->servingAddrs().contains(ulaForVid(kBotDevice)));
    }

    static inline vq::test::VethPeer botSide;  // the bot device's namespace
    QTemporaryDir tmp, botDir;
    vq::test::TestHome testHome{tmp.path() + "/home"};
    ManualAppTime time;
    vq::test::FakeChatCore core, botCore;
    vq::test::RecordingAi ai;
    ChatHostStarter starter;
    std::unique_ptr<ChatService> svc, bot;
    ThreadPtr room;
};

TEST_F(MemberRoutes, BotAttachAndDetachByCaller) {
    const QByteArray refusal = R"({"error":"may only attach/detach devices of your own account"})";
    struct Case {
        const char* name;
        qint64 from;
        QByteArray body;
        int status;
        qint64 vid;                    // the bot looked at afterwards
        std::optional<QString> owner;  // none: no such bot
    } cases[] = {
        {"own device attaches itself", kMirror,
         R"({"vid":66054,"ownerEmail":"owner@example.test","deviceName":"mac-b"})", 200, kMirror,
         "owner@example.test"},
        {"vid 0", kMirror, R"({"vid":0,"ownerEmail":"owner@example.test"})", 403, 0, {}},
        {"guest on itself, forged owner", kGuest,
         R"({"vid":66053,"email":"owner@example.test","ownerEmail":"eve@x.io","deviceName":"bob-mac"})",
         200, kGuest, "bob@x.io"},
        {"guest on its account's other device", kGuest,
         R"({"vid":66055,"ownerEmail":"eve@x.io","deviceName":"bob-pc"})", 200, kGuestTwin,
         "bob@x.io"},
        {"guest on a foreign device",
         kGuest,
         R"({"vid":66056,"ownerEmail":"bob@x.io"})",
         403,
         kForeign,
         {}},
        {"guest on the host's own device", kGuest,
         R"({"vid":5,"op":"remove","ownerEmail":"owner@example.test"})", 403, kHost,
         "owner@example.test"},
        {"guest detaching this account's device", kGuest, R"({"vid":66054,"op":"remove"})", 403,
         kMirror, "owner@example.test"},
        {"guest detaches itself without an e-mail",
         kGuest,
         R"({"vid":66053,"op":"remove"})",
         200,
         kGuest,
         {}},
    };
    for (const auto& c : cases) {
        const Call r = post(c.from, target("/bot?id="), c.body);
        EXPECT_EQ(r.status, c.status) << c.name << " " << r.body.toStdString();
        if (c.status == 403) {
            EXPECT_EQ(r.body, refusal) << c.name;
        }
        const RoomBot* b = c.vid ? botOf(c.vid) : nullptr;
        EXPECT_EQ(b ? std::optional<QString>(b->owner) : std::nullopt, c.owner) << c.name;
    }
    // A forged owner never became a member; the notes name the caller.
    EXPECT_EQ(room->members, (QStringList{"owner@example.test", "bob@x.io"}));
    int notes = 0;
    for (const auto& m : room->messages)
        if (m.role == ChatRole::system && m.text.contains("bob-pc")) {
            ++notes;
            EXPECT_TRUE(m.text.startsWith("bob")) << m.text.toStdString();
        }
    EXPECT_EQ(notes, 1);
}

TEST_F(MemberRoutes, OnlyOwnDevicesRemoveMembersWhateverTheBodySays) {
    ASSERT_TRUE(qtRun(svc->members().ensureDeviceBot(room->id, "bob@x.io", kGuest, "bob-mac")));
    const Call guest = post(kGuest, target("/room/member/remove?id="),
                            R"({"email":"owner@example.test","by":"owner@example.test"})");
    EXPECT_EQ(guest.status, 403);
    EXPECT_EQ(room->members.size(), 2);
    const Call own = post(kMirror, target("/room/member/remove?id="),
                          R"({"email":"BOB@x.io","by":"somebody@else.io"})");
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.json(), Json::parse(R"({"ok":true})"));
    EXPECT_EQ(room->members, QStringList{"owner@example.test"});
    EXPECT_EQ(botOf(kGuest), nullptr);
    // The removed member's device is refused from now on.
    EXPECT_EQ(post(kGuest, target("/bot?id="), R"({"vid":66053})").status, 403);
}

TEST_F(MemberRoutes, RoomBindTakesTheHostFromTheCaller) {
    EXPECT_EQ(post(kGuest, target("/roombind?id="), R"({"hostVid":5,"hostAccount":42})").status,
              403);
    EXPECT_TRUE(svc->guestRooms().isEmpty());
    const Call own = post(kMirror, "/roombind?id=r-elsewhere",
                          R"({"hostVid":999,"hostAccount":1,"hostName":"mac-b","title":"Far"})");
    EXPECT_EQ(own.status, 200);
    ASSERT_EQ(svc->guestRooms().size(), 1);
    const GuestRoomBinding& b = svc->guestRooms().first();
    EXPECT_EQ(b.roomId, "r-elsewhere");
    EXPECT_EQ(b.hostVid, kMirror);
    EXPECT_EQ(b.hostAccount, 42);
    EXPECT_EQ(b.botVid, kHost);
    EXPECT_EQ(post(kMirror, "/roombind?id=r-elsewhere", R"({"op":"remove"})").status, 200);
    EXPECT_TRUE(svc->guestRooms().isEmpty());
}

TEST_F(MemberRoutes, ABindToAStoppedDeviceWarnsOnceAndIsRetriedWhenItIsUp) {
    const QString warning =
        QString::fromUtf8("⚠️ mac-bot 에 이 방을 심지 못했습니다");
    const auto warnings = [&] {
        int n = 0;
        for (const auto& m : room->messages) n += m.text.startsWith(warning) ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(qtRun(
        svc->addRoomBot(room->id, RoomBot{kBotDevice, "owner@example.test", "mac-bot", "mine"})));
    const QString failed = "roombind add room=" + room->id + " vid=66051 FAILED";
    ASSERT_TRUE(qtWaitFor([&] { return core.logged(failed); }, 30000));
    ASSERT_TRUE(qtWaitFor([&] { return warnings() == 1; }, 10000));
    EXPECT_TRUE(svc->members().failedBinds().contains(room->id + "#66051"));
    // Still off a minute later: tried again, not announced again.
    core.lines.clear();
    time.advance(60'000);
    ASSERT_TRUE(qtWaitFor([&] { return core.logged(failed); }, 30000));
    EXPECT_EQ(warnings(), 1);

    startBotDevice();
    time.advance(60'000);
    ASSERT_TRUE(qtWaitFor(
        [&] {
            return core.logged("roombind add room=" + room->id + " vid=66051 ok (재시도 성공)");
        },
        30000));
    EXPECT_TRUE(svc->members().failedBinds().isEmpty());
    EXPECT_EQ(warnings(), 1);
    ASSERT_TRUE(qtWaitFor([&] { return bot->guestRooms().size() == 1; }, 10000));
    EXPECT_EQ(bot->guestRooms().first().hostVid, kHost);
    EXPECT_EQ(bot->guestRooms().first().title, "Plans");
    EXPECT_EQ(bot->guestRooms().first().botVid, kBotDevice);
}

}  // namespace
}  // namespace member_routes_test
