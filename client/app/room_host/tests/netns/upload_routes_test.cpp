// The attachment routes of the room host on a real server in a private network
// namespace: the host's and the callers' overlay addresses on loopback, the room's folder
// on a small tmpfs (so the gate's disk reason is real), an own device and a guest of
// another account whose account the room lists.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include "chat/chat_service.h"
#include "chat/tests/chat_test_fakes.h"
#include "netns.h"
#include "qt_testutil.h"
#include "room_host/attach_gate.h"
#include "room_host/chat_host_server.h"
#include "util/app_time.h"
#include "util/overlay_address.h"

namespace {

using namespace vq::app;
using vq::test::qtRun;
using vq::test::qtWaitFor;

constexpr const char* kUpHost = "fd2f:9c0a:71e4::6";        // vid 6
constexpr const char* kUpMirror = "fd2f:9c0a:71e4::1:303";  // vid 66307, own account
constexpr const char* kUpGuest = "fd2f:9c0a:71e4::1:305";   // vid 66309, account 77
constexpr qint64 kGuestVid = 66309;
const char* const kRefusedJson = R"({"error":"방장이 업로드를 거절하였습니다."})";

// A keep-alive HTTP/1.1 connection from a chosen source address.
class Conn {
  public:
    explicit Conn(const QString& from) {
        sock.bind(QHostAddress(from));
        sock.connectToHost(QHostAddress(kUpHost), 9820);
    }
    struct Reply {
        int status = 0;
        QByteArray body;
        Json json() const { return Json::parse(body.toStdString()); }
    };
    // Sends `head` (its own lines, without the blank line) and `body`; reads one answer.
    Reply ask(const QByteArray& head, const QByteArray& body = {}) {
        sock.write(head + "Host: x\r\n\r\n" + body);
        return read();
    }
    // Reads the next answer.
    Reply read() {
        Reply r;
        bool done = false;
        const bool got = qtWaitFor([&] {
            if (done) return true;
            buf += sock.readAll();
            const int end = buf.indexOf("\r\n\r\n");
            if (end < 0) return false;
            const QByteArray h = buf.left(end).toLower();
            const int cl = h.indexOf("content-length:");
            const qint64 len =
                cl < 0 ? 0 : h.mid(cl + 15, h.indexOf('\r', cl) - cl - 15).trimmed().toLongLong();
            if (buf.size() < end + 4 + len) return false;
            r.status = buf.mid(buf.indexOf(' ') + 1, 3).toInt();
            r.body = buf.mid(end + 4, len);
            buf.remove(0, end + 4 + len);
            done = true;
            return true;
        });
        EXPECT_TRUE(got);
        return r;
    }
    QTcpSocket sock;
    QByteArray buf;
};

QByteArray post(const QByteArray& target, qint64 length) {
    return "POST " + target + " HTTP/1.1\r\nContent-Length: " + QByteArray::number(length) + "\r\n";
}

QByteArray enc(const QString& s) {
    return QUrl::toPercentEncoding(s);
}

class Uploads : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The tunnel here: the callers' overlay addresses on lo are other devices.
        vq::test::name_tunnel_interfaces("lo");
        for (const char* a : {kUpHost, kUpMirror, kUpGuest})
            ASSERT_EQ(QProcess::execute(
                          "ip", {"addr", "replace", QString(a) + "/128", "dev", "lo", "nodad"}),
                      0);
    }
    static void TearDownTestSuite() { vq::test::name_tunnel_interfaces(""); }
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        starter.gate().reset();
        core.vidValue = 6;
        coordinator::RemoteDevice mirror;
        mirror.virtualId = 66307;
        mirror.deviceName = "mac-b";
        coordinator::RemoteDevice guestDevice;
        guestDevice.virtualId = kGuestVid;
        guestDevice.deviceName = "guest-laptop";
        guestDevice.sharedFromAccount = 77;
        core.others = {mirror, guestDevice};
        coordinator::RemoteDevice self;
        self.virtualId = 6;
        coordinator::DeviceShareGrant grant;
        grant.granteeIpv4 = overlayAddressFor(kGuestVid);
        grant.capabilities = 17;
        grant.granteeAccountId = 77;
        grant.granteeEmail = "guest@example.test";
        self.shares = {grant};
        coordinator::CrossMeshPeer peer;
        peer.virtualId = kGuestVid;
        peer.mySourceIpv4 = "100.64.9.9";
        self.crossMeshPeers = {peer};
        core.own = self;

        folder = tmp.path() + "/rooms/Plans";
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_EQ(::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, "size=1m"),
                  0);
        mounted = true;

        svc = std::make_unique<ChatService>(time, ChatService::Options{tmp.path() + "/app"});
        svc->wire(&core, &starter, nullptr, &ai);
        ASSERT_TRUE(qtRun(svc->bindAccount(42)));
        ChatThread room("1700000000000_abcd", "Plans", 1, {});
        room.isRoom = true;
        room.folder = folder;
        room.dirLang = "en";
        room.members = {"guest@example.test"};
        room.memberAccounts = {{"guest@example.test", 77}};
        ASSERT_TRUE(qtRun(svc->importThread(room.toJson())));
        roomId = room.id;
        ASSERT_TRUE(qtRun(svc->ensureServerForOverlay({})));
        ASSERT_TRUE(svc->servingAddrs().contains(ulaForVid(6)));
    }
    void TearDown() override {
        starter.gate().reset();
        if (svc) {
            core.vidValue.reset();
            qtRun(svc->ensureServerForOverlay({}));
            qtRun(svc->settle(), 5000);
            svc.reset();
        }
        if (mounted) ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
    }
    QStringList attachFiles() const {
        return QDir(folder + "/Plans-share/attach").entryList(QDir::Files | QDir::Hidden);
    }
    QByteArray roomQuery() const { return "&id=" + roomId.toUtf8(); }

    QTemporaryDir tmp;
    vq::test::TestHome testHome{tmp.path() + "/home"};
    ManualAppTime time;
    vq::test::FakeChatCore core;
    vq::test::RecordingAi ai;
    ChatHostStarter starter;
    std::unique_ptr<ChatService> svc;
    QString folder, roomId;
    bool mounted = false;
};

TEST_F(Uploads, OwnDevicesPassTheGateAndLandInTheRoom) {
    Conn c(kUpMirror);
    // 9 GiB free would ask a guest; an own device is never asked.
    auto gate = c.ask(post("/upload/gate?name=a.txt&size=999999999" + roomQuery(), 0));
    EXPECT_EQ(gate.status, 200);
    EXPECT_EQ(gate.body, R"({"ok":true})");
    auto up = c.ask(post("/upload?name=..%2F..%2Fa.txt" + roomQuery(), 5), "hello");
    ASSERT_EQ(up.status, 200) << up.body.toStdString();
    const QString path = QString::fromStdString(up.json()["path"].get<std::string>());
    const QString day = QDate::currentDate().toString("yyMMdd");
    EXPECT_EQ(path, folder + "/Plans-share/attach/" + day + "_a.txt");
    QFile landed(path);
    ASSERT_TRUE(landed.open(QIODevice::ReadOnly));
    EXPECT_EQ(landed.readAll(), "hello");
    EXPECT_TRUE(core.logged("§6bz-73 /upload landed 5B -> " + path + " (room " + roomId + ")"));
    // A second file of the name takes the next free one.
    auto again = c.ask(post("/upload?name=a.txt" + roomQuery(), 2), "hi");
    EXPECT_EQ(QString::fromStdString(again.json()["path"].get<std::string>()),
              folder + "/Plans-share/attach/" + day + "_a (2).txt");
    EXPECT_TRUE(starter.gate().pending().isEmpty());
}

TEST_F(Uploads, AFullDiskLeavesNoPartialFile) {
    Conn c(kUpMirror);
    const QByteArray big(2 * 1024 * 1024, 'x');
    auto up = c.ask(post("/upload?name=big.bin" + roomQuery(), big.size()), big);
    EXPECT_EQ(up.status, 500);
    EXPECT_TRUE(attachFiles().isEmpty()) << attachFiles().join(",").toStdString();
}

TEST_F(Uploads, AGuestIsAskedForAndTheHostsUserDecides) {
    AttachGate& gate = starter.gate();
    Conn c(kUpGuest);
    // The room's disk (a 1 MiB tmpfs) has under 10 GiB free: every guest upload asks.
    c.sock.write(post("/upload/gate?name=report.pdf&size=157286400" + roomQuery(), 0) +
                 "Host: x\r\n\r\n");
    ASSERT_TRUE(qtWaitFor([&] { return gate.pending().size() == 1; }));
    const AttachApprovalRequest asked = gate.pending().first();
    EXPECT_EQ(asked.senderVid, kGuestVid);
    EXPECT_EQ(asked.senderLabel, "guest-laptop");
    EXPECT_EQ(asked.roomTitle, "Plans");
    EXPECT_EQ(asked.fileName, "report.pdf");
    EXPECT_EQ(asked.size, 157286400);
    EXPECT_EQ(asked.reasons,
              (QList<AttachGateReason>{AttachGateReason::size, AttachGateReason::disk}));
    EXPECT_TRUE(
        core.logged(QString::fromUtf8("§6bd.14 approval asked: \"report.pdf\" 157286400B from "
                                      "vid 66309 (100MB 초과, 호스트 디스크 여유 10GB 미만)")));
    gate.decide(asked.id, true);
    auto granted = c.read();
    ASSERT_EQ(granted.status, 200);
    const QString token = QString::fromStdString(granted.json()["token"].get<std::string>());
    EXPECT_EQ(token.size(), 32);

    // Without the token: refused, the body drained, and the connection serves on.
    auto refused = c.ask(post("/upload?name=report.pdf" + roomQuery(), 7), "1234567");
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, kRefusedJson);
    auto up = c.ask(post("/upload?name=report.pdf" + roomQuery() + "&token=" + token.toUtf8(), 7),
                    "1234567");
    ASSERT_EQ(up.status, 200) << up.body.toStdString();
    EXPECT_EQ(gate.recentBytes((qint64(1) << 40) + 77), 7);  // counted for its account
    // Spent.
    auto reused = c.ask(post("/upload?name=x" + roomQuery() + "&token=" + token.toUtf8(), 1), "1");
    EXPECT_EQ(reused.status, 413);

    // A refusal.
    c.sock.write(post("/upload/gate?name=b.bin&size=1" + roomQuery(), 0) + "Host: x\r\n\r\n");
    ASSERT_TRUE(qtWaitFor([&] { return gate.pending().size() == 1; }));
    gate.decideAll(false);
    auto no = c.read();
    EXPECT_EQ(no.status, 403);
    EXPECT_EQ(no.body, kRefusedJson);
    EXPECT_EQ(attachFiles().size(), 1);
}

TEST_F(Uploads, AGuestMustSayHowLongItsBodyIs) {
    Conn c(kUpGuest);
    auto chunked = c.ask(
        "POST /upload?name=c.bin" + roomQuery() + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n",
        "5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.status, 411);
    EXPECT_EQ(chunked.body, kRefusedJson);
    EXPECT_TRUE(attachFiles().isEmpty());
}

TEST_F(Uploads, AGuestReadsOnlyTheRoomsOwnFiles) {
    // A landed file, a link out of the share folder, and a file of the host.
    Conn own(kUpMirror);
    const QString landed =
        QString::fromStdString(own.ask(post("/upload?name=ok.txt" + roomQuery(), 2), "ok")
                                   .json()["path"]
                                   .get<std::string>());
    const QString link = folder + "/Plans-share/attach/link.txt";
    ASSERT_TRUE(QFile::link("/etc/passwd", link));
    Conn c(kUpGuest);
    Json body;
    body["text"] = "files";
    body["attachments"] = Json::array({"/etc/passwd", link.toStdString(), landed.toStdString()});
    const QByteArray msg = QByteArray::fromStdString(body.dump());
    auto posted = c.ask(post("/message?id=" + roomId.toUtf8(), msg.size()), msg);
    ASSERT_EQ(posted.status, 200) << posted.body.toStdString();
    const ThreadPtr room = svc->findThread(roomId);
    QStringList kept;
    QString warning;
    for (const auto& m : room->messages) {
        if (m.role == ChatRole::user) kept = m.attachments;
        if (m.role == ChatRole::system) warning = m.text;
    }
    EXPECT_EQ(kept, QStringList{landed});
    EXPECT_TRUE(warning.startsWith(QString::fromUtf8(
        "⚠️ 첨부가 호스트에 저장되지 않았습니다: passwd, link.txt — ")))
        << warning.toStdString();
    struct Case {
        QString path;
        bool withId;
        int status;
    } cases[] = {{landed, true, 200}, {landed, false, 403}, {"/etc/passwd", true, 404},
                 {link, true, 404},   {"", true, 404},      {folder + "/x", true, 404}};
    for (const auto& k : cases) {
        Conn g(kUpGuest);
        auto r = g.ask("GET /file?path=" + enc(k.path) + (k.withId ? roomQuery() : QByteArray()) +
                       " HTTP/1.1\r\n");
        EXPECT_EQ(r.status, k.status) << k.path.toStdString();
        if (k.status == 200) {
            EXPECT_EQ(r.body, "ok");
        }
    }
    // The host's own devices read any attachment a message lists.
    auto mine = own.ask("GET /file?path=" + enc(landed) + " HTTP/1.1\r\n");
    EXPECT_EQ(mine.status, 200);
    EXPECT_EQ(mine.body, "ok");
}

// The room's attachment folder, then its share folder, swapped for a link to a folder
// outside the room that holds a file of the same name: another account's read and its
// upload both answer 403 and touch nothing out there; the host's own devices are not
// held to the share folder.
TEST_F(Uploads, ASwappedShareOrAttachmentFolderAnswers403) {
    AttachGate& gate = starter.gate();
    Conn own(kUpMirror);
    const QString landed =
        QString::fromStdString(own.ask(post("/upload?name=ok.txt" + roomQuery(), 2), "ok")
                                   .json()["path"]
                                   .get<std::string>());
    Conn c(kUpGuest);
    Json body;
    body["text"] = "see";
    body["attachments"] = Json::array({landed.toStdString()});
    const QByteArray msg = QByteArray::fromStdString(body.dump());
    ASSERT_EQ(c.ask(post("/message?id=" + roomId.toUtf8(), msg.size()), msg).status, 200);
    const QByteArray read = "GET /file?path=" + enc(landed) + roomQuery() + " HTTP/1.1\r\n";
    auto before = c.ask(read);
    ASSERT_EQ(before.status, 200);
    EXPECT_EQ(before.body, "ok");
    // A token for an upload: every guest upload asks here (the room's disk is small).
    const auto tokenFor = [&](const QByteArray& name) {
        c.sock.write(post("/upload/gate?name=" + name + "&size=6" + roomQuery(), 0) +
                     "Host: x\r\n\r\n");
        EXPECT_TRUE(qtWaitFor([&] { return gate.pending().size() == 1; }));
        gate.decideAll(true);
        return QByteArray::fromStdString(c.read().json()["token"].get<std::string>());
    };

    const QString share = folder + "/Plans-share";
    const QString fileName = QFileInfo(landed).fileName();
    const struct {
        const char* name;
        QString swapped;  // the folder replaced by a link
    } cases[] = {{"the attachment folder", share + "/attach"}, {"the share folder", share}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A decoy outside the room at the place the link leads to.
        const QString outside = tmp.path() + "/outside-" + QFileInfo(k.swapped).fileName();
        const QString decoyDir = k.swapped == share ? outside + "/attach" : outside;
        ASSERT_TRUE(QDir().mkpath(decoyDir));
        {
            QFile decoy(decoyDir + "/" + fileName);
            ASSERT_TRUE(decoy.open(QIODevice::WriteOnly));
            decoy.write("SECRET");
        }
        const QByteArray token = tokenFor("up.txt");
        ASSERT_TRUE(QDir().rename(k.swapped, k.swapped + ".real"));
        ASSERT_TRUE(QFile::link(outside, k.swapped));

        auto r = c.ask(read);
        EXPECT_EQ(r.status, 403) << r.body.toStdString();
        EXPECT_FALSE(r.body.contains("SECRET"));
        auto up = c.ask(post("/upload?name=up.txt" + roomQuery() + "&token=" + token, 6), "upload");
        EXPECT_EQ(up.status, 403) << up.body.toStdString();
        EXPECT_EQ(QDir(decoyDir).entryList(QDir::Files), QStringList{fileName});

        ASSERT_TRUE(QFile::remove(k.swapped));
        ASSERT_TRUE(QDir().rename(k.swapped + ".real", k.swapped));
        EXPECT_EQ(c.ask(read).status, 200);
    }
    // The host's own device reads what its messages list, wherever it lies.
    EXPECT_EQ(own.ask("GET /file?path=" + enc(landed) + " HTTP/1.1\r\n").status, 200);
}

// A name with a line break, a NUL and a right-to-left override lands under a name without
// them; the answer is the file that holds the bytes, and the log line stays one line.
TEST_F(Uploads, NamesLoseTheirControlCharacters) {
    Conn own(kUpMirror);
    auto up = own.ask(post("/upload?name=a%0Ab%00c%E2%80%AEfdp.exe" + roomQuery(), 5), "hello");
    ASSERT_EQ(up.status, 200) << up.body.toStdString();
    const QString path = QString::fromStdString(up.json()["path"].get<std::string>());
    const QString day = QDate::currentDate().toString("yyMMdd");
    EXPECT_EQ(path, folder + "/Plans-share/attach/" + day + "_a_b_c_fdp.exe");
    EXPECT_EQ(QFileInfo(path).size(), 5);
    EXPECT_TRUE(core.logged("§6bz-73 /upload landed 5B -> " + path));
}

// The hour's allowance counts what is arriving: uploads of one account that start while
// others are under way hold their declared lengths, and the one that would pass 500 MiB
// is refused; once those end, their holds are gone.
TEST_F(Uploads, UploadsUnderWayCountAgainstTheHour) {
    AttachGate& gate = starter.gate();
    gate.setFreeSpaceProbe([](QString, AttachGate::Log) -> QCoro::Task<std::optional<qint64>> {
        co_return std::optional<qint64>(1LL << 40);
    });
    const qint64 each = 90LL * 1024 * 1024;
    std::vector<std::unique_ptr<Conn>> held;
    for (int i = 0; i < 5; ++i) {
        held.push_back(std::make_unique<Conn>(kUpGuest));
        held.back()->sock.write(
            post("/upload?name=big" + QByteArray::number(i) + roomQuery(), each) +
            "Host: x\r\n\r\nstart");
    }
    const qint64 key = (qint64(1) << 40) + 77;
    ASSERT_TRUE(qtWaitFor([&] { return gate.reservedBytes(key) == 5 * each; }));
    Conn sixth(kUpGuest);
    auto refused = sixth.ask(post("/upload?name=big5" + roomQuery(), each), QByteArray());
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, kRefusedJson);
    held.clear();  // the senders give up: partial files go, their holds with them
    ASSERT_TRUE(qtWaitFor([&] { return gate.reservedBytes(key) == 0; }));
    EXPECT_TRUE(attachFiles().isEmpty()) << attachFiles().join(",").toStdString();
    Conn again(kUpGuest);
    EXPECT_EQ(again.ask(post("/upload?name=small" + roomQuery(), 2), "ok").status, 200);
}

// One sender keeps a few questions on the host user's screen at most; a question whose
// sender left goes, and one nobody answered goes after ten minutes.
TEST_F(Uploads, WaitingQuestionsAreBoundedPerSender) {
    AttachGate& gate = starter.gate();
    qint64 now = 1'700'000'000'000;
    gate.setClock([&now] { return now; });
    std::vector<std::unique_ptr<Conn>> asks;
    for (int i = 0; i < 5; ++i) {
        asks.push_back(std::make_unique<Conn>(kUpGuest));
        asks.back()->sock.write(
            post("/upload/gate?name=f" + QByteArray::number(i) + "&size=200000000" + roomQuery(),
                 0) +
            "Host: x\r\n\r\n");
        if (i < AttachGate::kMaxPendingPerSender) {
            ASSERT_TRUE(qtWaitFor([&] { return gate.pending().size() == qsizetype(i + 1); }));
        } else {
            auto r = asks.back()->read();
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(r.body, kRefusedJson);
        }
    }
    EXPECT_EQ(gate.pending().size(), 3);
    EXPECT_TRUE(core.logged("§6bd.14 approval not asked: \"f3\" from vid 66309"));
    asks[0].reset();  // the first sender leaves
    ASSERT_TRUE(qtWaitFor([&] { return gate.pending().size() == 2; }));
    now += AttachGate::kPendingLimitMs;
    gate.sweep();
    for (int i : {1, 2}) {
        auto r = asks[size_t(i)]->read();
        EXPECT_EQ(r.status, 403) << i;
    }
    EXPECT_TRUE(gate.pending().isEmpty());
}

}  // namespace
