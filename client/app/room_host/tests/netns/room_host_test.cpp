// The room host server in a private network namespace: the host's ULA on one end of a
// veth, callers' overlay and foreign addresses on the other, the server on TCP 9820 over
// a real chat service on a temporary directory with a hand-set device list and a clock
// the test moves. Callers are raw sockets bound to the address they speak from, and
// curl run as another user for loopback.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "chat/chat_service.h"
#include "chat/tests/chat_test_fakes.h"
#include "chat/wire_marker.h"
#include "netns.h"
#include "qt_testutil.h"
#include "room_host/chat_host_server.h"
#include "room_host_call.h"
#include "util/app_time.h"
#include "veth_peer.h"

namespace {

using namespace vq::app;
using vq::test::arrange;
using vq::test::qtRun;
using vq::test::qtWaitFor;
using vq::test::RawCall;
using vq::test::request;

constexpr const char* kHostUla = "fd2f:9c0a:71e4::5";          // vid 5
constexpr const char* kMirrorUla = "fd2f:9c0a:71e4::1:203";    // vid 66051, own account
constexpr const char* kStrangerUla = "fd2f:9c0a:71e4::1:204";  // vid 66052, not listed
constexpr const char* kGranteeUla = "fd2f:9c0a:71e4::1:205";   // vid 66053, reach grantee
constexpr const char* kMirrorNotice =
    "⚠️ 호스트에 연결되지 않았습니다 — "
    "이 방은 호스트가 정본입니다. "
    "이 기기에서 대신 답하지 않습니다.";
constexpr const char* kOutsideAddr = "fd00::9";  // not in the overlay

// Reads into `out` the first line a helper process prints (what it saw), or what it
// printed before it ended without one; false when neither came within `ms`.
bool readFirstLine(QProcess& process, QByteArray& out, int ms) {
    return qtWaitFor(
        [&] {
            out += process.readAllStandardOutput();
            return out.contains('\n') || process.state() == QProcess::NotRunning;
        },
        ms);
}

// Runs a holder script (python3 -c) with its arguments and reads the JSON of the first
// line it prints, what it held; null, with what it said, when none came.
Json holdersReport(QProcess& holder, const char* script, const QStringList& args) {
    holder.start("/usr/bin/python3", QStringList{"-c", script} + args);
    QByteArray out;
    if (!holder.waitForStarted() || !readFirstLine(holder, out, 90000)) {
        ADD_FAILURE() << "no report: " << out.toStdString()
                      << holder.readAllStandardError().toStdString();
        return nullptr;
    }
    const Json report = Json::parse(out.trimmed().toStdString(), nullptr, false);
    if (report.is_discarded())
        ADD_FAILURE() << out.toStdString() << holder.readAllStandardError().toStdString();
    return report;
}

class RoomHost : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The tunnel here: the callers' addresses on vrhb are other devices, reaching the host on
        // vrha.
        vq::test::name_tunnel_interfaces("vrha,vrhb");
        const auto ip = [](const QStringList& a) { return QProcess::execute("ip", a); };
        ASSERT_EQ(ip({"link", "add", "vrha", "type", "veth", "peer", "name", "vrhb"}), 0);
        ASSERT_EQ(ip({"addr", "add", QString(kHostUla) + "/64", "dev", "vrha", "nodad"}), 0);
        for (const char* a : {kMirrorUla, kStrangerUla, kGranteeUla, kOutsideAddr})
            ASSERT_EQ(ip({"addr", "add", QString(a) + "/64", "dev", "vrhb", "nodad"}), 0);
        ASSERT_EQ(ip({"link", "set", "vrha", "up"}), 0);
        ASSERT_EQ(ip({"link", "set", "vrhb", "up"}), 0);
    }
    static void TearDownTestSuite() { vq::test::name_tunnel_interfaces(""); }

    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        coordinator::RemoteDevice mirror;
        mirror.virtualId = 66051;
        core.others = {mirror};
        // A device of another account that may reach this one, without the AI engine.
        coordinator::RemoteDevice self;
        self.virtualId = 5;
        coordinator::DeviceShareGrant reach;
        reach.granteeIpv4 = overlayAddressFor(66053);
        reach.capabilities = 16;
        reach.granteeAccountId = 77;
        self.shares = {reach};
        coordinator::CrossMeshPeer peer;
        peer.virtualId = 66053;
        peer.mySourceIpv4 = "100.64.9.9";
        self.crossMeshPeers = {peer};
        core.own = self;
        svc = std::make_unique<ChatService>(time, ChatService::Options{tmp.path()});
        svc->wire(&core, &starter, nullptr, &ai);
        ASSERT_TRUE(qtRun(svc->bindAccount(42)));
        ASSERT_TRUE(qtRun(svc->ensureServerForOverlay({})));
        ASSERT_EQ(svc->servingAddrs(), (QStringList{ulaForVid(5), "127.0.0.1"}));
    }
    void TearDown() override {
        if (svc) {
            time.advance(30'000);  // releases the long polls still held
            core.vidValue.reset();
            qtRun(svc->ensureServerForOverlay({}));
            qtRun(svc->settle(), 5000);
        }
    }

    std::unique_ptr<RawCall> send(const QString& from, const QByteArray& req,
                                  const QString& to = kHostUla) {
        return std::make_unique<RawCall>(from, to, req);
    }
    std::unique_ptr<RawCall> call(const QString& from, const QByteArray& req,
                                  const QString& to = kHostUla) {
        auto c = send(from, req, to);
        EXPECT_TRUE(c->waitDone());
        return c;
    }
    QString newRoom(const QByteArray& body = R"({"room":true,"title":"Plans"})") {
        auto c = call(kMirrorUla, request("POST", "/new", body));
        EXPECT_EQ(c->status(), 200);
        return QString::fromStdString(c->json()["id"].get<std::string>());
    }
    QByteArray threadFile(const QString& id) {
        QFile f(tmp.path() + "/chat/42/chat_threads/" + id + ".json");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir tmp;
    vq::test::TestHome testHome{tmp.path() + "/home"};
    ManualAppTime time;
    vq::test::FakeChatCore core;
    vq::test::RecordingAi ai;
    ChatHostStarter starter;
    std::unique_ptr<ChatService> svc;
};

TEST_F(RoomHost, CallersByTheAddressTheySpeakFrom) {
    struct Case {
        const char* from;
        const char* to;
        int status;
        QByteArray body;
    } cases[] = {
        {kMirrorUla, kHostUla, 200, {}},
        {"", "127.0.0.1", 200, {}},  // this process: the app's own user
        {kOutsideAddr, kHostUla, 403, "not authorized to use AI on this host"},
        {kStrangerUla, kHostUla, 403, "not authorized to use AI on this host"},
        {kGranteeUla, kHostUla, 403, "cross-account borrow is limited to the AI engine (/compute)"},
    };
    for (const auto& c : cases) {
        auto r = call(c.from, request("GET", "/threads"), c.to);
        EXPECT_EQ(r->status(), c.status) << c.from;
        if (!c.body.isEmpty()) {
            EXPECT_EQ(r->body(), c.body) << c.from;
            EXPECT_TRUE(r->header("Content-Type").startsWith("text/plain")) << c.from;
        }
    }
    // The engine needs its own right; a public host names what it misses.
    EXPECT_EQ(call(kGranteeUla, request("POST", "/compute", "{}"))->body(),
              "room access does not include the AI engine on this host");
    ASSERT_TRUE(qtRun(svc->setPublicHost(true)));
    EXPECT_EQ(call(kOutsideAddr, request("GET", "/threads"))->body(),
              "public host requires an identified caller");
    EXPECT_EQ(call(kMirrorUla, request("GET", "/threads"))->status(), 200);
}

TEST_F(RoomHost, ALoopbackCallerOfAnotherUserIsRefused) {
    QStringList argv;
    for (const auto& a : vq::test::as_uid_prefix(65534, 65534)) argv << QString::fromStdString(a);
    argv << "curl"
         << "-s"
         << "-w"
         << "\n%{http_code}"
         << "http://127.0.0.1:9820/threads";
    const QString program = argv.takeFirst();
    const auto r = vq::test::qtRunProcess(program, argv);
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, "not authorized to use AI on this host\n403");
}

// Another user of this machine reaches the host's overlay address too; it is a local
// caller there, checked by its socket's owner as on loopback, never the device itself.
TEST_F(RoomHost, ALocalUserThroughTheOverlayAddressIsRefused) {
    QStringList argv;
    for (const auto& a : vq::test::as_uid_prefix(65534, 65534)) argv << QString::fromStdString(a);
    const QString program = argv.takeFirst();
    for (const char* path : {"/threads", "/compute"}) {
        const auto r = vq::test::qtRunProcess(
            program, argv + QStringList{"curl", "-s", "-w", "\n%{http_code}", "-X",
                                        path == QByteArray("/compute") ? "POST" : "GET",
                                        QString("http://[%1]:9820%2").arg(kHostUla, path)});
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_EQ(r.out, "not authorized to use AI on this host\n403") << path;
    }
    // This process's own user through the same address is this device.
    EXPECT_EQ(call(kHostUla, request("GET", "/threads"))->status(), 200);
}

// A LAN neighbour without a key, with a way back for its overlay sources (one Router
// Advertisement with the prefix on-link, or a hostile default route, gives it one): it
// reaches the overlay address through the LAN, never through the tunnel, so it is
// nobody, whatever its source says.
TEST_F(RoomHost, ALanNeighbourWithOverlaySourcesIsNobody) {
    // As the tunnel would name them: vid 2 an own device, vid 3 a grantee with the engine.
    coordinator::RemoteDevice own;
    own.virtualId = 2;
    core.others.append(own);
    coordinator::DeviceShareGrant engine;
    engine.granteeIpv4 = overlayAddressFor(3);
    engine.capabilities = 0xffff;
    engine.granteeAccountId = 78;
    core.own->shares.append(engine);
    vq::test::VethPeer lan;
    std::string why;
    ASSERT_TRUE(lan.up({"lan", "vrla", "vrlb", kHostUla, "fd2f:9c0a:71e4:ffff::2"}, &why)) << why;
    const char* sources[] = {"fd2f:9c0a:71e4:ffff::2", "fd2f:9c0a:71e4:ffff::3",
                             "fd2f:9c0a:71e4::2", "fd2f:9c0a:71e4::3"};
    for (const char* a : sources) {
        ASSERT_EQ(vq::test::run_ip({"-n", lan.name(), "addr", "replace", std::string(a) + "/128",
                                    "dev", "vrlb", "nodad"}),
                  0);
        ASSERT_EQ(vq::test::run_ip({"-6", "route", "replace", std::string(a) + "/128", "dev",
                                    "vrla", "src", kHostUla}),
                  0);
    }
    auto fromLan = [&](const char* from, const QByteArray& req) {
        std::unique_ptr<RawCall> c;
        EXPECT_TRUE(lan.inside([&] { c = send(from, req); }));
        EXPECT_TRUE(c->waitDone());
        return c;
    };
    for (bool publicHost : {false, true}) {
        ASSERT_TRUE(qtRun(svc->setPublicHost(publicHost)));
        const QByteArray text = publicHost ? "public host requires an identified caller"
                                           : "not authorized to use AI on this host";
        for (const char* from : sources)
            for (const char* path : {"/threads", "/memberdir"}) {
                auto r = fromLan(from, request("GET", path));
                EXPECT_EQ(r->status(), 403) << from << path;
                EXPECT_EQ(r->body(), text) << from << path;
            }
    }
    EXPECT_TRUE(svc->threads().isEmpty());
}

// A local user's slow heads on loopback, 300 of them from nine addresses, are answered
// before they hold a seat: the app's own calls are served all the while.
TEST_F(RoomHost, ALocalUsersSlowHeadsDoNotLockOutTheOwnUser) {
    QStringList argv;
    for (const auto& a : vq::test::as_uid_prefix(65534, 65534)) argv << QString::fromStdString(a);
    const QString program = argv.takeFirst();
    QProcess holder;
    holder.start(program, argv + QStringList{"/usr/bin/python3", "-c", R"(
import socket, sys, time
held = []
for i in range(300):
    s = socket.socket()
    s.bind(("127.0.0.%d" % (2 + i % 9), 0))
    s.connect(("127.0.0.1", 9820))
    s.send(b"GET /threads HTTP/1.1\r\nHost: x")  # and never the rest of the head
    held.append(s)
answered = sum(1 for s in held if s.recv(64).startswith(b"HTTP/1.1 403"))
print("held", len(held), "answered", answered, flush=True)
time.sleep(60)
)"});
    ASSERT_TRUE(holder.waitForStarted());
    QByteArray out;
    ASSERT_TRUE(readFirstLine(holder, out, 60000));
    EXPECT_EQ(out.trimmed(), "held 300 answered 300")
        << holder.readAllStandardError().toStdString();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(call("", request("GET", "/threads"), "127.0.0.1")->status(), 200) << i;
    holder.kill();
    holder.waitForFinished();
}

// Devices of other accounts hold connections without ever finishing a head: one account
// from ten addresses keeps no more than its share, several accounts together no more than
// theirs, and the owner's own device is still served.
TEST_F(RoomHost, OtherAccountsHoldingConnectionsLeaveTheOwnersDevicesServed) {
    struct Account {
        qint64 id;
        int devices;
        int held;  // connections it keeps
    } accounts[] = {{77, 10, 64}, {78, 3, 64}, {79, 3, 64}, {80, 3, 0}};
    QStringList holders;  // "<account>=<address>", 32 connections each
    qint64 vid = 66100;
    for (const Account& a : accounts) {
        for (int i = 0; i < a.devices; ++i, ++vid) {
            coordinator::DeviceShareGrant reach;
            reach.granteeIpv4 = overlayAddressFor(vid);
            reach.capabilities = 16;
            reach.granteeAccountId = a.id;
            core.own->shares.append(reach);
            ASSERT_EQ(QProcess::execute(
                          "ip", {"addr", "add", ulaForVid(vid) + "/64", "dev", "vrhb", "nodad"}),
                      0);
            holders << QString::number(a.id) + "=" + ulaForVid(vid);
        }
    }
    // Each address opens 32 connections in turn, account by account; a connection turned
    // away is answered at once (503), one let in waits for the rest of its head.
    QProcess holder;
    const Json held =
        holdersReport(holder, R"(
import json, socket, sys, time
host, specs = sys.argv[1], sys.argv[2].split(",")
socks = []
for spec in specs:
    account, addr = spec.split("=")
    for i in range(32):
        s = socket.socket(socket.AF_INET6)
        s.bind((addr, 0))
        s.connect((host, 9820))
        s.send(b"GET /threads HTTP/1.1\r\nHost: x")
        s.setblocking(False)
        socks.append((account, s))
def refused(s):
    try:
        return s.recv(64, socket.MSG_PEEK) is not None
    except BlockingIOError:
        return False
    except OSError:
        return True
expect = int(sys.argv[3])
deadline = time.time() + 60
while time.time() < deadline and sum(refused(s) for _, s in socks) < expect:
    time.sleep(0.2)
held = {}
for account, s in socks:
    held[account] = held.get(account, 0) + (0 if refused(s) else 1)
print(json.dumps(held), flush=True)
time.sleep(60)
)",
                      {kHostUla, holders.join(','), QString::number(holders.size() * 32 - 192)});
    ASSERT_TRUE(held.is_object());
    for (const Account& a : accounts)
        EXPECT_EQ(held.value(std::to_string(a.id), -1), a.held) << a.id;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(call(kMirrorUla, request("GET", "/threads"))->status(), 200) << i;
    EXPECT_TRUE(
        core.logged("room host: refused account 80: too many connections from other "
                    "accounts"));
    holder.kill();
    holder.waitForFinished();
}

// Devices that no grant names get 403 on every route but a join; they share a few seats
// apart from the guests', keep one only while they talk, and holding every connection
// they can leaves a granted guest's device and the owner's own device served. A device
// whose grant this host learns later is a guest from its next connection on.
TEST_F(RoomHost, DevicesNoGrantNamesHoldingConnectionsLeaveGuestsAndTheOwnerServed) {
    const QString room = newRoom();
    core.own->shares[0].granteeEmail = "guest@example.test";
    arrange(svc->findThread(room)).members = {"guest@example.test"};
    const QByteArray read = request("GET", "/thread?id=" + room.toUtf8());
    QStringList ungranted;
    for (qint64 vid = 66400; vid < 66408; ++vid) {
        ASSERT_EQ(QProcess::execute(
                      "ip", {"addr", "add", ulaForVid(vid) + "/64", "dev", "vrhb", "nodad"}),
                  0);
        ungranted << ulaForVid(vid);
    }

    // A silent connection: closed without a word when its device is named by no grant,
    // kept when it is a guest's or the owner's.
    struct Silent {
        QString from;
        bool closed;
    } silent[] = {{ungranted[0], true}, {kGranteeUla, false}, {kMirrorUla, false}};
    std::vector<std::unique_ptr<RawCall>> quiet;
    for (const Silent& c : silent) quiet.push_back(send(c.from, {}));
    ASSERT_TRUE(qtWaitFor([&] { return quiet[0]->closed; }, 60000));
    for (size_t i = 0; i < std::size(silent); ++i) {
        EXPECT_EQ(quiet[i]->closed, silent[i].closed) << silent[i].from.toStdString();
        EXPECT_TRUE(quiet[i]->raw.isEmpty()) << silent[i].from.toStdString();
    }
    quiet.clear();

    // Eight such devices, 32 connections each, every one with a head that never ends;
    // whatever the host ends is opened again, for as long as the test runs.
    QProcess holder;
    const Json held =
        holdersReport(holder, R"(
import json, socket, sys, time
host, addrs = sys.argv[1], sys.argv[2].split(",")
def open_one(addr):
    s = socket.socket(socket.AF_INET6)
    s.bind((addr, 0))
    s.connect((host, 9820))
    s.send(b"GET /threads HTTP/1.1\r\nHost: x")
    s.setblocking(False)
    return s
def state(s):
    try:
        got = s.recv(64, socket.MSG_PEEK)
    except BlockingIOError:
        return "open"
    except OSError:
        return "closed"
    return "refused" if got.startswith(b"HTTP/1.1 503") else "closed"
socks = [[a, open_one(a)] for a in addrs for _ in range(32)]
deadline = time.time() + 60
while time.time() < deadline and sum(state(s) == "refused" for _, s in socks) < int(sys.argv[3]):
    time.sleep(0.2)
held = {a: 0 for a in addrs}
for a, s in socks:
    held[a] += state(s) == "open"
print(json.dumps([held[a] for a in addrs]), flush=True)
while True:
    for pair in socks:
        if state(pair[1]) != "open":
            pair[1].close()
            try:
                pair[1] = open_one(pair[0])
            except OSError:
                pass
    time.sleep(0.05)
)",
                      {kHostUla, ungranted.join(','), QString::number(ungranted.size() * 32 - 16)});
    EXPECT_EQ(held, Json::parse("[4,4,4,4,0,0,0,0]"));

    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(call(kMirrorUla, request("GET", "/threads"))->status(), 200) << i;
        auto guest = call(kGranteeUla, read);
        EXPECT_EQ(guest->status(), 200) << i << guest->body().toStdString();
    }
    auto full = call(ungranted[7], read);
    EXPECT_EQ(full->status(), 503);
    EXPECT_EQ(full->body(), "too many connections from devices without a grant");
    EXPECT_TRUE(
        core.logged("room host: refused device 66407: too many connections from "
                    "devices without a grant"));
    EXPECT_TRUE(
        core.logged("room host: refused device 66400: too many connections from "
                    "this device"));

    // The last device's grant comes with a fresh device list: it is a guest at once.
    coordinator::DeviceShareGrant late;
    late.granteeIpv4 = overlayAddressFor(66407);
    late.capabilities = 16;
    late.granteeAccountId = 81;
    late.granteeEmail = "late@example.test";
    core.own->shares.append(late);
    arrange(svc->findThread(room)).members << "late@example.test";
    auto lateRead = call(ungranted[7], read);
    EXPECT_EQ(lateRead->status(), 200) << lateRead->body().toStdString();
    EXPECT_EQ(call(ungranted[6], read)->status(), 503);
    EXPECT_EQ(holder.state(), QProcess::Running) << holder.readAllStandardError().toStdString();
    holder.kill();
    holder.waitForFinished();
}

TEST_F(RoomHost, StartSkipsBlanksRepeatsAndAddressesInUse) {
    auto other =
        ChatHostServer::start({"127.0.0.1", "", "0.0.0.0", "127.0.0.2", "127.0.0.2", "nonsense"},
                              *svc, ChatHostServer::Options{});
    // 127.0.0.1:9820 is the service's own server already.
    EXPECT_EQ(other->boundAddrs(), QStringList{"127.0.0.2"});
    struct Case {
        QStringList addrs;
        bool same;
    } cases[] = {{{"127.0.0.2"}, true},
                 {{"127.0.0.2", "", "0.0.0.0", "127.0.0.2"}, true},
                 {{"127.0.0.1", "127.0.0.2"}, false},
                 {{}, false}};
    for (const auto& c : cases)
        EXPECT_EQ(other->sameAddrs(c.addrs), c.same) << c.addrs.join(",").toStdString();

    // Once the address is free again, only the missing listener is bound.
    core.vidValue.reset();
    ASSERT_TRUE(qtRun(svc->ensureServerForOverlay({})));
    EXPECT_TRUE(svc->servingAddrs().isEmpty());
    ASSERT_TRUE(qtRun(other->rebind({"127.0.0.2", "127.0.0.1"})));
    EXPECT_EQ(other->boundAddrs(), (QStringList{"127.0.0.2", "127.0.0.1"}));
    EXPECT_TRUE(other->sameAddrs({"127.0.0.1", "127.0.0.2"}));
    ASSERT_TRUE(qtRun(other->stop()));
    EXPECT_TRUE(other->boundAddrs().isEmpty());
}

TEST_F(RoomHost, TheServiceBindsWhatIsMissingAndKeepsWhatServes) {
    const QString id = newRoom();
    // Another listener holds the host's loopback port: the ULA alone serves.
    core.vidValue.reset();
    ASSERT_TRUE(qtRun(svc->ensureServerForOverlay({})));
    auto squatter = ChatHostServer::start({"127.0.0.1"}, *svc, ChatHostServer::Options{});
    core.vidValue = 5;
    ASSERT_TRUE(qtRun(svc->ensureServerForOverlay({})));
    EXPECT_EQ(svc->servingAddrs(), QStringList{ulaForVid(5)});
    auto held = send(kMirrorUla, request("GET", "/watch?id=" + id.toUtf8() + "&since=999"));
    ASSERT_TRUE(qtWaitFor([&] { return svc->waitingWatchers(id) == 1; }));
    ASSERT_TRUE(qtRun(squatter->stop()));
    ASSERT_TRUE(qtRun(svc->ensureServerForOverlay({})));
    EXPECT_EQ(svc->servingAddrs(), (QStringList{ulaForVid(5), "127.0.0.1"}));
    EXPECT_EQ(call("", request("GET", "/threads"), "127.0.0.1")->status(), 200);
    // The held request on the ULA lived through binding loopback.
    time.advance(25'000);
    ASSERT_TRUE(held->waitDone());
    EXPECT_EQ(held->status(), 200);
}

TEST_F(RoomHost, WhatMatchesNoRouteIsNotFound) {
    const QString id = newRoom();
    struct Case {
        QByteArray method, target, body;
    } cases[] = {{"GET", "/nowhere", {}},
                 {"POST", "/thread?id=" + id.toUtf8(), "{}"},
                 {"GET", "/thread", {}},
                 {"GET", "/thread?id=missing", {}},
                 {"GET", "/roommeta?id=..%2Fx", {}},
                 {"POST", "/message?id=..%2Fx", R"({"text":"x"})"},
                 {"POST", "/message?id=.", R"({"text":"x"})"}};
    for (const auto& c : cases) {
        auto r = call(kMirrorUla, request(c.method, c.target, c.body));
        EXPECT_EQ(r->status(), 404) << c.target.toStdString();
        EXPECT_TRUE(r->body().isEmpty()) << c.target.toStdString();
    }
    // Nothing was written for the ids that could have named a file elsewhere.
    QStringList files;
    QDirIterator it(tmp.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) files << QDir(tmp.path()).relativeFilePath(it.next());
    files.sort();
    // (The configuration holds the vid the bot heal last ran under.)
    EXPECT_EQ(files, (QStringList{"chat/.migrated", "chat/42/chat_config.json",
                                  "chat/42/chat_threads/" + id + ".json"}));
}

TEST_F(RoomHost, AnUnreadableBodyAnswers400AndAFailureOfTheHost500) {
    const QString id = newRoom();
    auto r = call(kMirrorUla, request("POST", "/message?id=" + id.toUtf8(), "not json"));
    EXPECT_EQ(r->status(), 400);
    EXPECT_TRUE(r->body().startsWith(R"({"error":"request body is not JSON)"))
        << r->body().toStdString();
    // A room another device hosts: storing an upload for it fails here, with its text.
    arrange(svc->findThread(id)).hostVid = 77;
    auto up = call(kMirrorUla, request("POST", "/upload?name=a&id=" + id.toUtf8(), "x"));
    EXPECT_EQ(up->status(), 500);
    EXPECT_TRUE(
        up->body().startsWith(QString::fromUtf8("이 기기는 이 방의 호스트가 아닙니다").toUtf8()))
        << up->body().toStdString();
}

TEST_F(RoomHost, TheLongPoll) {
    const QString id = newRoom();
    const qint64 seq = svc->findThread(id)->seq;
    const QByteArray watch = "/watch?id=" + id.toUtf8() + "&since=" + QByteArray::number(seq);

    // Nothing new: held for 25 s of the service's clock, then the thread as it is.
    auto held = send(kMirrorUla, request("GET", watch));
    ASSERT_TRUE(qtWaitFor([&] { return svc->waitingWatchers(id) == 1; }));
    time.advance(24'999);
    QCoreApplication::processEvents();
    EXPECT_FALSE(held->closed);
    time.advance(1);
    ASSERT_TRUE(held->waitDone());
    EXPECT_EQ(held->status(), 200);
    EXPECT_EQ(held->json()["seq"], seq);
    EXPECT_EQ(svc->waitingWatchers(id), 0);

    // Something newer than `since`: at once.
    auto at = call(kMirrorUla, request("GET", "/watch?id=" + id.toUtf8() +
                                                  "&since=" + QByteArray::number(seq - 1)));
    EXPECT_EQ(at->status(), 200);

    // A message wakes the waiter.
    auto woken = send(kMirrorUla, request("GET", watch));
    ASSERT_TRUE(qtWaitFor([&] { return svc->waitingWatchers(id) == 1; }));
    auto posted =
        call(kMirrorUla,
             request("POST", "/message?id=" + id.toUtf8(),
                     R"({"text":"hello","client_msg_id":"c1","sender":"owner@example.test"})"));
    EXPECT_EQ(posted->status(), 200);
    ASSERT_TRUE(woken->waitDone());
    EXPECT_EQ(woken->status(), 200);
    EXPECT_GT(woken->json()["seq"].get<qint64>(), seq);
    EXPECT_EQ(woken->json()["messages"].back()["text"], "hello");

    // Stopping the server drops a held one without an answer.
    auto dropped = send(kMirrorUla, request("GET", "/watch?id=" + id.toUtf8() + "&since=999"));
    ASSERT_TRUE(qtWaitFor([&] { return svc->waitingWatchers(id) == 1; }));
    core.vidValue.reset();
    ASSERT_TRUE(qtRun(svc->ensureServerForOverlay({})));
    ASSERT_TRUE(dropped->waitDone());
    EXPECT_TRUE(dropped->raw.isEmpty());
}

TEST_F(RoomHost, PostedMessages) {
    const QString id = newRoom();
    const QByteArray path = "/message?id=" + id.toUtf8();
    const QByteArray once =
        R"({"text":"once","client_msg_id":"cid-7","sender":"owner@example.test"})";
    EXPECT_EQ(call(kMirrorUla, request("POST", path, once))->status(), 200);
    auto again = call(kMirrorUla, request("POST", path, once));
    EXPECT_EQ(again->status(), 200);
    EXPECT_EQ(threadFile(id).count("cid-7"), 1);
    ASSERT_EQ(ai.turns.size(), 1);  // the first asked for an AI turn
    EXPECT_EQ(ai.turns[0].sender, "owner@example.test");

    // Quotes and "no AI" travel in the marked text; no turn for it.
    const QString marked = encodeWire("just a note", {{"AI", "quoted", true}}, false);
    Json body;
    body["text"] = marked.toStdString();
    body["attachments"] = Json::array({"xilshare://5/docs/a.txt", "/home/other/secret.txt"});
    auto noted = call(kMirrorUla, request("POST", path, QByteArray::fromStdString(body.dump())));
    ASSERT_EQ(noted->status(), 200);
    EXPECT_EQ(ai.turns.size(), 1);
    const Json last = noted->json()["messages"].back();
    EXPECT_EQ(last["text"], "just a note");
    EXPECT_EQ(last["q"][0]["x"], "quoted");
    EXPECT_EQ(last["attachments"], Json::array({"xilshare://5/docs/a.txt"}));
    const Json notice = noted->json()["messages"][noted->json()["messages"].size() - 2];
    EXPECT_EQ(notice["role"], "system");
    EXPECT_NE(notice["text"].get<std::string>().find("secret.txt"), std::string::npos);
    EXPECT_TRUE(core.logged(
        "§6bz-73 attachment not on host — dropped: /home/other/secret.txt (room " + id + ")"));
}

TEST_F(RoomHost, AMirroredRoomGetsTheNoticeAndNoTurn) {
    ChatThread room("mirrored1", "Theirs", 10, {});
    room.isRoom = true;
    room.hostVid = 9;  // held by another device
    QFile f(tmp.path() + "/chat/42/chat_threads/mirrored1.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromStdString(room.toJson().dump()));
    f.close();
    ASSERT_TRUE(qtRun(svc->bindAccount(43)));
    ASSERT_TRUE(qtRun(svc->bindAccount(42)));
    ASSERT_TRUE(qtRun(svc->ensureServerForOverlay({})));
    auto r = call(kMirrorUla, request("POST", "/message?id=mirrored1", R"({"text":"answer me"})"));
    ASSERT_EQ(r->status(), 200);
    EXPECT_TRUE(ai.turns.isEmpty());
    const Json msgs = r->json()["messages"];
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["role"], "system");
    EXPECT_EQ(msgs[0]["text"], kMirrorNotice);
    EXPECT_TRUE(
        core.logged("§6bb.1 runTurnInThread: 방 mirrored1의 정본은 vid 9 — 이 기기(5)는 미러다. "
                    "로컬 실행 거부"));
}

TEST_F(RoomHost, TheOtherRoutes) {
    // /new: defaults for a body that is not an object, a room for one that says so.
    auto plain = call(kMirrorUla, request("POST", "/new", "garbage"));
    ASSERT_EQ(plain->status(), 200);
    const QString plainId = QString::fromStdString(plain->json()["id"].get<std::string>());
    EXPECT_FALSE(svc->findThread(plainId)->isRoom);
    const QString room =
        newRoom(R"({"room":true,"title":"  Trip  ","dirLang":"en","deviceName":"mac-b"})");
    EXPECT_EQ(svc->findThread(room)->title, "Trip");

    auto list = call(kMirrorUla, request("GET", "/threads?email=owner%40example.test"));
    ASSERT_EQ(list->status(), 200);
    EXPECT_TRUE(list->header("Content-Type").startsWith("application/json"));
    EXPECT_EQ(list->json()["engine"], "Claude Code");
    EXPECT_EQ(list->json()["engineId"], "claude");
    bool listed = false;
    const Json answer = list->json();
    for (const auto& e : answer["threads"])
        if (e["id"] == room.toStdString()) listed = e["hostVid"] == 5 && e.contains("read");
    EXPECT_TRUE(listed);

    // Answers are kept between changes; a read count is a change of the list.
    auto readOf = [&] {
        const Json all = call(kMirrorUla, request("GET", "/threads?email=b%40x"))->json();
        for (const auto& e : all["threads"])
            if (e["id"] == room.toStdString()) return e["read"].get<qint64>();
        return qint64(-1);
    };
    EXPECT_EQ(readOf(), 0);
    EXPECT_TRUE(
        call(kMirrorUla, request("GET", "/thread?id=" + room.toUtf8()))->body().contains("Trip"));

    // /read: a blank body is an empty object.
    auto read = call(kMirrorUla, request("POST", "/read?id=" + room.toUtf8(), "", true));
    EXPECT_EQ(read->body(), R"({"ok":true,"changed":false,"read":0})");
    read = call(kMirrorUla, request("POST", "/read?id=" + room.toUtf8(),
                                    R"({"count":1.9,"email":"b@x","open":true})"));
    EXPECT_EQ(read->body(), R"({"ok":true,"changed":true,"read":1})");

    EXPECT_EQ(readOf(), 1);
    EXPECT_EQ(call(kMirrorUla, request("GET", "/roommeta?id=" + room.toUtf8() + "&email=b%40x"))
                  ->json()["read"],
              1);
    EXPECT_EQ(call(kMirrorUla, request("GET", "/roommeta?id=" + plainId.toUtf8()))->status(), 404);
    EXPECT_EQ(
        call(kMirrorUla, request("POST", "/rename?id=" + room.toUtf8(), R"({"title":"Journey"})"))
            ->body(),
        R"({"ok":true})");
    EXPECT_EQ(svc->findThread(room)->title, "Journey");
    EXPECT_TRUE(call(kMirrorUla, request("GET", "/thread?id=" + room.toUtf8()))
                    ->body()
                    .contains("Journey"));
    EXPECT_EQ(call(kMirrorUla, request("POST", "/delete?id=" + room.toUtf8()))->body(),
              R"({"ok":true})");
    EXPECT_FALSE(svc->findThread(room));
    EXPECT_EQ(call(kMirrorUla, request("GET", "/thread?id=" + room.toUtf8()))->status(), 404);
}

}  // namespace
