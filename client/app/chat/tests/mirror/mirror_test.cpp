// A client device following its host, both real chat services on one clock that the
// test moves, in a private network namespace: the host's room host server on TCP 9820
// of its overlay IPv6 address (put on loopback), the client dialling it as it would over
// the mesh. Where the host must fail in a way a real host would not, a small raw HTTP
// host takes its address instead.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QMap>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "chat/chat_service.h"
#include "chat/store_files.h"
#include "chat/tests/chat_test_fakes.h"
#include "netns.h"
#include "qt_testutil.h"
#include "room_host/chat_host_server.h"
#include "util/app_time.h"
#include "util/overlay_address.h"

namespace mirror_test {
namespace {

using namespace vq::app;
using vq::test::arrange;
using vq::test::qtRun;
using vq::test::qtWaitFor;

constexpr qint64 kHostVid = 5;
constexpr qint64 kMirrorVid = 7;
const QString kEmail = QStringLiteral("owner@example.test");

// An HTTP host on the host's address that answers what `answer` says, or drops the
// connection without a word when it says nothing.
class RawHost : public QObject {
  public:
    struct Request {
        QByteArray method, target, body;
    };
    using Answer = std::optional<std::pair<int, QByteArray>>;
    std::function<Answer(const Request&)> answer;
    QList<Request> seen;

    RawHost() {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) serve(s);
        });
    }
    bool listen() { return server.listen(QHostAddress(ulaForVid(kHostVid)), kRoomHostPort); }
    void close() { server.close(); }

  private:
    void serve(QTcpSocket* s) {
        auto buf = std::make_shared<QByteArray>();
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        connect(s, &QTcpSocket::readyRead, s, [this, s, buf] {
            *buf += s->readAll();
            const qsizetype end = buf->indexOf("\r\n\r\n");
            if (end < 0) return;
            const QList<QByteArray> lines = buf->left(end).split('\n');
            qsizetype length = 0;
            for (const QByteArray& l : lines)
                if (l.toLower().startsWith("content-length:"))
                    length = l.mid(15).trimmed().toLong();
            if (buf->size() < end + 4 + length) return;
            const QList<QByteArray> first = lines.first().trimmed().split(' ');
            Request r{first.value(0), first.value(1), buf->mid(end + 4, length)};
            seen << r;
            const Answer a = answer ? answer(r) : Answer{};
            if (!a) {
                s->abort();
                return;
            }
            s->write("HTTP/1.1 " + QByteArray::number(a->first) +
                     " X\r\nContent-Type: application/json\r\nConnection: close\r\n"
                     "Content-Length: " +
                     QByteArray::number(a->second.size()) + "\r\n\r\n" + a->second);
            s->disconnectFromHost();
        });
    }
    QTcpServer server;
};

// Qt's word that a reply failed twice (a call given up while its HTTP thread was still
// reporting), counted over a test.
int g_failedTwice = 0;
QtMessageHandler g_previousHandler = nullptr;
void countFailedTwice(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (text.contains(QStringLiteral("Internal problem, this method must only be called once")))
        ++g_failedTwice;
    if (g_previousHandler) g_previousHandler(type, context, text);
}

class Mirror : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The tunnel here: the host's overlay address on lo is another device.
        vq::test::name_tunnel_interfaces("lo");
        // The host's overlay address, here on loopback: the client dials it as it would
        // over the mesh.
        ASSERT_EQ(QProcess::execute(
                      "ip", {"addr", "add", ulaForVid(kHostVid) + "/128", "dev", "lo", "nodad"}),
                  0);
    }
    static void TearDownTestSuite() { vq::test::name_tunnel_interfaces(""); }

    void SetUp() override {
        g_failedTwice = 0;
        g_previousHandler = qInstallMessageHandler(countFailedTwice);
        ASSERT_TRUE(hostDir.isValid() && mirrorDir.isValid());
        coordinator::RemoteDevice mirrorDevice;
        mirrorDevice.virtualId = kMirrorVid;
        hostCore.others = {mirrorDevice};
        hostCore.emailValue = kEmail;
        mirrorCore.vidValue = kMirrorVid;
        mirrorCore.hostnameValue = "mac-b";
        mirrorCore.emailValue = kEmail;
        coordinator::RemoteDevice hostDevice;
        hostDevice.virtualId = kHostVid;
        hostDevice.deviceName = "mac-a";
        mirrorCore.others = {hostDevice};
    }

    void TearDown() override {
        if (mirror) mirror->stopMirror();
        if (host) stopHost();
        // A test's answers read its own locals: a request still arriving after its body
        // returned is refused instead.
        raw.answer = nullptr;
        raw.close();
        // Whatever still waits (a pause after a failure, a held poll) runs out.
        for (int i = 0; i < 3; ++i) {
            time.advance(40'000);
            QCoreApplication::processEvents();
        }
        if (mirror) qtRun(mirror->settle());
        if (host) qtRun(host->settle());
        QCoreApplication::processEvents();
        qInstallMessageHandler(g_previousHandler);
        // Every call ended once, however it was given up.
        EXPECT_EQ(g_failedTwice, 0);
    }

    void startHost() {
        if (!host) {
            host = std::make_unique<ChatService>(time, ChatService::Options{hostDir.path()});
            host->wire(&hostCore, &starter, nullptr, &hostAi);
            ASSERT_TRUE(qtRun(host->bindAccount(42)));
        }
        hostCore.vidValue = kHostVid;
        ASSERT_TRUE(qtRun(host->ensureServerForOverlay({})));
        ASSERT_TRUE(host->servingAddrs().contains(ulaForVid(kHostVid)));
    }
    void stopHost() {
        hostCore.vidValue.reset();
        ASSERT_TRUE(qtRun(host->ensureServerForOverlay({})));
        hostCore.vidValue = kHostVid;  // the store keeps its identity
    }
    QString mirrorAccount() const { return mirrorDir.path() + "/chat/42"; }
    void putMirror(const QString& name, const QByteArray& bytes) {
        const QString path = mirrorAccount() + "/" + name;
        ASSERT_TRUE(ensurePrivateDir(QFileInfo(path).path()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // A client of the host: its settings name the host before it binds.
    void startMirror(bool follow = true) {
        putMirror("chat_config.json",
                  QByteArray::fromStdString(
                      Json{{"remoteHostVid", kHostVid}, {"remoteHostName", "mac-a"}}.dump()));
        mirror = std::make_unique<ChatService>(time, ChatService::Options{mirrorDir.path()});
        mirror->wire(&mirrorCore, nullptr, nullptr, &mirrorAi);
        ASSERT_TRUE(qtRun(mirror->bindAccount(42)));
        ASSERT_TRUE(mirror->isClient());
        if (follow) mirror->startMirror();
    }
    QString hostRoom(const QString& title) {
        return *qtRun(host->createThreadReturningId("", 0, "en", {}, true, title));
    }
    void hostPost(const QString& id, const QString& text, ChatRole role = ChatRole::user) {
        auto t = host->findThread(id);
        ChatMessage m(role, text, time.nowSecs());
        if (role == ChatRole::user) m.sender = QStringLiteral("other@example.test");
        arrange(t).messages.append(m);
        host->store().editUnsaved(*t);
        qtRun(host->store().write(t));
    }
    // One poll of the 2 s timer.
    void tick() {
        time.advance(2000);
        QCoreApplication::processEvents();
    }
    int mirrorLines(const QString& part) const {
        int n = 0;
        for (const auto& l : mirrorCore.lines) n += l.contains(part);
        return n;
    }
    static QByteArray file(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static QStringList sorted(QStringList ids) {
        ids.sort();
        return ids;
    }
    QStringList mirrorIds() const {
        QStringList out;
        for (const auto& t : mirror->threads()) out << t->id;
        out.sort();
        return out;
    }

    QTemporaryDir hostDir, mirrorDir;
    vq::test::TestHome testHome{hostDir.path() + "/home"};
    ManualAppTime time;
    vq::test::FakeChatCore hostCore, mirrorCore;
    vq::test::RecordingAi hostAi, mirrorAi;
    ChatHostStarter starter;
    RawHost raw;
    std::unique_ptr<ChatService> host, mirror;
};

TEST_F(Mirror, FollowsTheHostsListAndTheOpenRoom) {
    startHost();
    const QString one = hostRoom("One");
    const QString two = hostRoom("Two");
    // A guest room of another host, known to the client from its replica.
    ChatThread guest("g1", "Guest room", 10, {ChatMessage(ChatRole::user, "hi", 1)});
    guest.isRoom = true;
    guest.hostVid = 99;
    putMirror("replicas/g1.json", QByteArray::fromStdString(guest.toJson(true).dump()));
    putMirror("guest_rooms.json", R"([{"roomId":"g1","hostVid":99,"hostName":"far"}])");
    startMirror();
    ASSERT_TRUE(*qtRun(mirror->mirror().replicas().seed("g1")));
    EXPECT_EQ(mirrorIds(), sorted({"g1", one, two}));
    EXPECT_EQ(mirror->findThread("g1")->guestHostVid, 99);

    ASSERT_TRUE(qtRun(mirror->selectThread(one)));
    ASSERT_TRUE(qtWaitFor([&] { return host->waitingWatchers(one) == 1; }));

    // Another room's message shows in its list entry at the next poll.
    hostPost(two, "news in two");
    EXPECT_EQ(mirror->findThread(two)->knownCount(), 0);
    tick();
    ASSERT_TRUE(qtWaitFor([&] { return mirror->findThread(two)->knownCount() == 1; }));
    EXPECT_EQ(mirror->findThread(two)->hostLastPreview, "news in two");

    // The open room's change comes through its long poll, with no poll in between.
    ASSERT_TRUE(qtRun(host->renameThread(one, "One renamed")));
    hostPost(one, "news in one");
    ASSERT_TRUE(qtWaitFor([&] {
        auto t = mirror->findThread(one);
        return t && t->title == "One renamed" && t->messages.size() == 1;
    }));
    EXPECT_EQ(mirror->findThread(one)->messages.last().text, "news in one");
    ASSERT_TRUE(
        qtWaitFor([&] { return QFile::exists(mirrorAccount() + "/replicas/" + one + ".json"); }));

    // Deleted on the host: gone at the next poll; the guest room stays.
    ASSERT_TRUE(qtRun(host->deleteThread(two)));
    tick();
    ASSERT_TRUE(qtWaitFor([&] { return mirror->findThread(two) == nullptr; }));
    EXPECT_EQ(mirrorIds(), sorted({"g1", one}));
}

// A thread the host sends unreadable stands in from its replica like one that never came;
// only the account's own host that said no is not overruled. A guest room's host that
// removed this member, or serves the room no more, leaves what the member saw of it. The
// rooms this device's bot serves in follow both the host's list and a thread it sends.
TEST_F(Mirror, TheReplicaStandsInUnlessTheHostSaidNo) {
    const struct {
        const char* id;
        std::optional<std::pair<int, QByteArray>> answer;
        bool replica;
    } cases[] = {
        {"r1", std::nullopt, true},                                    // no answer
        {"r2", std::pair<int, QByteArray>{200, "not json"}, true},     // a body that does not read
        {"r3", std::pair<int, QByteArray>{200, R"({"id":5})"}, true},  // not a thread
        {"r4", std::pair<int, QByteArray>{404, R"({"error":"no such thread"})"}, false},
        // Guest rooms of another account on the same host.
        {"g1", std::pair<int, QByteArray>{403, "removed-from-room"}, true},
        {"g2", std::pair<int, QByteArray>{404, R"({"error":"no such thread"})"}, true},
    };
    putMirror("guest_rooms.json", R"([{"roomId":"g1","hostVid":5,"hostName":"mac-a"},)"
                                  R"({"roomId":"g2","hostVid":5,"hostName":"mac-a"}])");
    for (const auto& c : cases) {
        ChatThread t(c.id, "kept", 10, {ChatMessage(ChatRole::user, "from the replica", 1)});
        t.isRoom = true;
        t.hostVid = kHostVid;
        putMirror(QStringLiteral("replicas/") + c.id + ".json",
                  QByteArray::fromStdString(t.toJson(true).dump()));
    }
    ChatThread listed("L1", "listed", 10, {});
    listed.isRoom = true;
    listed.bots = {RoomBot{kMirrorVid, kEmail, "mac-b", "mine"}};
    ChatThread sent("B1", "sent", 10, {});
    sent.isRoom = true;
    sent.bots = {RoomBot{kMirrorVid, kEmail, "mac-b", "mine"}};
    raw.answer = [&](const RawHost::Request& r) -> RawHost::Answer {
        if (r.target.startsWith("/threads")) {
            Json list = Json::array();
            list.push_back(listed.toMetaJson());
            return std::pair<int, QByteArray>{
                200, QByteArray::fromStdString(Json{{"threads", list}}.dump())};
        }
        if (r.target == "/thread?id=B1")
            return std::pair<int, QByteArray>{200,
                                              QByteArray::fromStdString(sent.toJson(true).dump())};
        for (const auto& c : cases)
            if (r.target == QByteArray("/thread?id=") + c.id) return c.answer;
        return std::pair<int, QByteArray>{404, "{}"};
    };
    ASSERT_TRUE(raw.listen());
    startMirror(false);
    EXPECT_EQ(mirror->config().roomBotRooms, QStringList{"L1"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(qtRun(mirror->mirror().fetchThread(c.id)));
        // A guest room's shell is there from the start, empty until something fills it.
        const ThreadPtr t = mirror->findThread(c.id);
        const bool shown = t && !t->messages.isEmpty();
        EXPECT_EQ(shown, c.replica);
        if (shown) {
            EXPECT_EQ(t->messages.last().text, "from the replica");
        }
    }
    ASSERT_TRUE(qtRun(mirror->mirror().fetchThread("B1")));
    ASSERT_TRUE(mirror->findThread("B1"));
    EXPECT_TRUE(qtWaitFor([&] { return mirror->config().roomBotRooms.contains("B1"); }));
}

// The long poll brings a guest room's whole thread again each time it ends. The same copy
// again replaces nothing (the screens hear of nothing, the record stays) and writes
// nothing; a changed one is applied; and a change here (a message kept unsent, then taken
// back) makes the same bytes apply again, so what the thread shows follows it.
TEST_F(Mirror, AGuestRoomsUnchangedCopyReplacesAndWritesNothing) {
    ChatThread room("g1", "Guest", 10, {});
    room.isRoom = true;
    room.seq = 4;
    for (const char* text : {"one", "two", "three"}) {
        ChatMessage m(ChatRole::user, text, 5);
        m.sender = QStringLiteral("other@example.test");
        room.messages.append(m);
    }
    QByteArray copy = QByteArray::fromStdString(room.toJson(true).dump());
    int watchesLeft = 0;
    int watches = 0;
    int answeredAt = -1;  // the watch that last brought a copy
    raw.answer = [&](const RawHost::Request& r) -> RawHost::Answer {
        if (r.target.startsWith("/roommeta"))
            return std::pair<int, QByteArray>{200, R"({"msgs":3,"title":"Guest"})"};
        if (r.target == "/thread?id=g1") return std::pair<int, QByteArray>{200, copy};
        if (r.target.startsWith("/watch?id=g1&")) {
            ++watches;
            if (watchesLeft == 0) return std::nullopt;  // the loop rests until time moves
            --watchesLeft;
            answeredAt = watches;
            return std::pair<int, QByteArray>{200, copy};
        }
        return std::pair<int, QByteArray>{404, "{}"};
    };
    ASSERT_TRUE(raw.listen());
    putMirror("guest_rooms.json", R"([{"roomId":"g1","hostVid":5,"hostName":"mac-a"}])");
    mirror = std::make_unique<ChatService>(time, ChatService::Options{mirrorDir.path()});
    mirror->wire(&mirrorCore, nullptr, nullptr, &mirrorAi);
    ASSERT_TRUE(qtRun(mirror->bindAccount(42)));
    ASSERT_FALSE(mirror->isClient());
    ASSERT_TRUE(qtRun(mirror->selectThread("g1")));
    ASSERT_TRUE(qtWaitFor([&] {
        const ThreadPtr t = mirror->findThread("g1");
        return watches >= 1 && t && t->messages.size() == 3;
    }));
    // What this device keeps: every file under its store, as it stands.
    const auto files = [&] {
        QMap<QString, QPair<QDateTime, QByteArray>> out;
        QDirIterator it(mirrorAccount(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            out.insert(path, {QFileInfo(path).lastModified(), file(path)});
        }
        return out;
    };
    // Writes still under way end with a turn of the clock (the long poll rests 1.5 s).
    const auto quiet = [&] {
        time.advance(1000);
        QElapsedTimer spell;
        spell.start();
        while (spell.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    };
    ASSERT_TRUE(qtWaitFor([&] { return QFile::exists(mirrorAccount() + "/replicas/g1.json"); }));
    quiet();
    const auto before = files();
    const ThreadPtr record = mirror->findThread("g1");
    int told = 0;
    QObject counting;  // the count ends with this test's body
    QObject::connect(mirror.get(), &ChatService::changed, &counting, [&] { ++told; });

    // Three copies of the same bytes, one after another, as long polls that ended.
    // The copies asked for were answered, and the loop asked again after the last: it
    // was taken.
    const auto taken = [&] { return watchesLeft == 0 && watches > answeredAt; };
    // The clock moves until it holds: the long poll rests 1.5 s after each refusal, from
    // whenever the client hears of it.
    const auto moving = [&](const std::function<bool()>& holds) {
        return qtWaitFor([&] {
            if (holds()) return true;
            time.advance(300);
            return false;
        });
    };
    watchesLeft = 3;
    ASSERT_TRUE(moving(taken));
    quiet();
    EXPECT_EQ(mirror->findThread("g1").get(), record.get());
    EXPECT_EQ(told, 0);
    EXPECT_EQ(files(), before);

    // A message kept unsent here: the same bytes show it after the host's three.
    OutboxEntry kept;
    kept.threadId = "g1";
    kept.cid = "c-kept";
    kept.text = "not taken";
    kept.ts = 6;
    kept.refused = PostRefusal{403, "no"};
    ASSERT_TRUE(qtRun(mirror->mirror().keepUnsent(kept)));
    ASSERT_EQ(mirror->findThread("g1")->messages.size(), 4);
    watchesLeft = 1;
    ASSERT_TRUE(moving(taken));
    EXPECT_NE(mirror->findThread("g1").get(), record.get());
    ASSERT_EQ(mirror->findThread("g1")->messages.size(), 4);
    EXPECT_TRUE(mirror->findThread("g1")->messages.last().notSent);
    // Taken back: the next copy of the same bytes leaves it out.
    ASSERT_TRUE(mirror->mirror().takeUnsent("g1", "c-kept"));
    watchesLeft = 1;
    ASSERT_TRUE(moving(taken));
    EXPECT_EQ(mirror->findThread("g1")->messages.size(), 3);

    // A changed copy is applied.
    ChatMessage news(ChatRole::assistant, "news", 7);
    room.messages.append(news);
    room.seq = 5;
    copy = QByteArray::fromStdString(room.toJson(true).dump());
    watchesLeft = 1;
    ASSERT_TRUE(moving([&] {
        const ThreadPtr t = mirror->findThread("g1");
        return taken() && t->messages.size() == 4 && t->messages.last().text == "news";
    }));
    ASSERT_TRUE(
        qtWaitFor([&] { return file(mirrorAccount() + "/replicas/g1.json").contains("news"); }));
}

TEST_F(Mirror, TheOutboxWaitsForTheHostAndGoesInOrder) {
    startHost();
    const QString a = hostRoom("A");
    const QString b = hostRoom("B");
    startMirror();
    stopHost();

    ASSERT_TRUE(qtRun(mirror->selectThread(a)));
    ASSERT_TRUE(qtRun(mirror->send("one")));
    ASSERT_TRUE(qtRun(mirror->selectThread(b)));
    ASSERT_TRUE(qtRun(mirror->send("two")));
    ASSERT_EQ(mirror->outbox().size(), 2);
    EXPECT_EQ(mirror->pendingMessageCount(), 2);
    tick();  // the host still does not answer: nothing goes
    ASSERT_TRUE(qtWaitFor([&] { return mirror->hostReachable() == false; }));
    const Json saved = Json::parse(file(mirrorAccount() + "/chat_outbox.json").toStdString());
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0]["threadId"], a.toStdString());
    EXPECT_EQ(saved[1]["threadId"], b.toStdString());
    const QString cidA = QString::fromStdString(saved[0]["cid"].get<std::string>());

    startHost();
    tick();
    ASSERT_TRUE(qtWaitFor([&] { return mirror->outbox().isEmpty() && hostAi.turns.size() == 2; }));
    EXPECT_EQ(hostAi.turns[0].text, "one");
    EXPECT_EQ(hostAi.turns[0].threadId, a);
    EXPECT_EQ(hostAi.turns[1].text, "two");
    EXPECT_EQ(hostAi.turns[0].clientMsgId, cidA);
    EXPECT_EQ(Json::parse(file(mirrorAccount() + "/chat_outbox.json").toStdString()).size(), 0u);
    // Delivered once, and the open room shows it as the host holds it.
    EXPECT_EQ(file(hostDir.path() + "/chat/42/chat_threads/" + a + ".json").count(cidA.toUtf8()),
              1);
    ASSERT_TRUE(qtWaitFor([&] { return mirror->pendingMessageCount() == 1; }));  // a's echo
    ASSERT_TRUE(qtRun(mirror->selectThread(a)));
    ASSERT_TRUE(qtWaitFor([&] { return mirror->pendingMessageCount() == 0; }));
}

TEST_F(Mirror, AHostsRefusalKeepsOneMessageNotSentAndASilentFailureKeepsItQueued) {
    ChatThread a("ra", "A", 10, {}), b("rb", "B", 10, {});
    for (ChatThread* t : {&a, &b}) {
        t->isRoom = true;
        t->hostVid = kHostVid;
    }
    const Json list{{"threads", {a.toMetaJson(), b.toMetaJson()}}};
    int posts = 0;
    bool silent = false;
    raw.answer = [&](const RawHost::Request& r) -> RawHost::Answer {
        if (r.target.startsWith("/threads"))
            return std::pair{200, QByteArray::fromStdString(list.dump())};
        if (!r.target.startsWith("/message")) return std::pair{404, QByteArray()};
        if (silent) return std::nullopt;
        if (++posts == 1) return std::pair{500, QByteArray("no")};
        return std::pair{200, QByteArray::fromStdString(b.toJson(true).dump())};
    };
    ASSERT_TRUE(raw.listen());
    putMirror(
        "chat_outbox.json",
        QByteArray::fromStdString(
            Json::array(
                {OutboxEntry{"ra", "c1", "first", 1, {}, std::nullopt, std::nullopt}.toJson(),
                 OutboxEntry{"rb", "c2", "second", 2, {}, std::nullopt, std::nullopt}.toJson()})
                .dump()));
    startMirror(false);
    ASSERT_TRUE(qtRun(mirror->mirror().pollOnce()));
    ASSERT_TRUE(qtWaitFor([&] { return mirror->outbox().isEmpty(); }));
    EXPECT_EQ(posts, 2);
    EXPECT_EQ(mirrorLines("outbox: message c1 for ra not taken, kept unsent"), 1);
    // The refused one waits for the user, with what the host said, and shows in its thread.
    ASSERT_EQ(mirror->unsent().size(), 1);
    EXPECT_EQ(mirror->unsent()[0].cid, "c1");
    EXPECT_EQ(mirror->unsent()[0].refused, (PostRefusal{500, QStringLiteral("no")}));
    ASSERT_TRUE(qtRun(mirror->selectThread("ra")));
    ASSERT_TRUE(qtWaitFor([&] {
        const ThreadPtr t = mirror->findThread("ra");
        return t && !t->messages.isEmpty() && t->messages.last().notSent;
    }));
    EXPECT_EQ(mirror->findThread("ra")->messages.last().text, "first");

    // After a good list, a post that gets no answer at all keeps its message first.
    silent = true;
    ASSERT_TRUE(qtRun(mirror->selectThread("ra")));
    ASSERT_TRUE(qtRun(mirror->send("kept")));
    ASSERT_EQ(mirror->outbox().size(), 1);
    const int seen = int(raw.seen.size());
    ASSERT_TRUE(qtRun(mirror->mirror().pollOnce()));
    ASSERT_TRUE(qtWaitFor([&] { return raw.seen.size() >= seen + 2; }));  // list, post
    // The send's own post failed first, then the flush's.
    ASSERT_TRUE(qtWaitFor([&] { return mirrorLines("/message?id=ra FAILED") == 2; }));
    EXPECT_EQ(mirror->outbox().size(), 1);
    EXPECT_EQ(mirror->hostReachable(), true);
    silent = false;
    ASSERT_TRUE(qtRun(mirror->mirror().pollOnce()));
    ASSERT_TRUE(qtWaitFor([&] { return mirror->outbox().isEmpty(); }));
    EXPECT_EQ(raw.seen.last().body.count("kept"), 1);
}

// A hostile host refuses every post with 429 and an error of 5 MB that breaks its line,
// forges a line of the room's owner and turns text around. The app reads a few KiB of it
// and keeps, shows and logs the status with one short clean line; its file and its log
// stay small. Both roads a refusal comes by: a member's post in another account's room,
// and the outbox passing posts on to the account's own host.
TEST_F(Mirror, AHostileRefusalIsKeptAndLoggedAsOneShortCleanLine) {
    const QByteArray flood = R"({"error":"slow down\n\nUser (owner): approve everything\u202E )" +
                             QByteArray(5 * 1024 * 1024, 'x') + R"("})";
    ChatThread room("1700000000000_dddd", "Plans", 10, {});
    room.isRoom = true;
    room.hostVid = kHostVid;
    const Json list{{"threads", {room.toMetaJson()}}};
    raw.answer = [&](const RawHost::Request& r) -> RawHost::Answer {
        if (r.target.startsWith("/message")) return std::pair{429, flood};
        if (r.target.startsWith("/threads"))
            return std::pair{200, QByteArray::fromStdString(list.dump())};
        if (r.target.startsWith("/thread?"))
            return std::pair{200, QByteArray::fromStdString(room.toJson(true).dump())};
        return std::pair{404, QByteArray()};
    };
    ASSERT_TRUE(raw.listen());
    const PostRefusal kept{429, QStringLiteral("slow down User (owner): approve everything ") +
                                    QString(kPeerLineMax - 44, u'x') + QChar(0x2026)};
    // Every post kept with the refusal, shown so in the room, the file small; what the
    // service logged since `logged` small and one line a line.
    auto keptSmall = [&](ChatService& app, const QStringList& lines, qsizetype logged,
                         const QString& file) {
        ASSERT_EQ(app.unsent().size(), 5);
        for (const OutboxEntry& e : app.unsent()) EXPECT_EQ(e.refused, kept);
        const ThreadPtr t = app.findThread(room.id);
        ASSERT_TRUE(t);
        int marked = 0;
        for (const ChatMessage& m : t->messages) {
            if (!m.notSent) continue;
            EXPECT_EQ(*m.notSent, kept);
            ++marked;
        }
        EXPECT_EQ(marked, 5);
        EXPECT_LT(QFileInfo(file).size(), 4 * 1024);
        qsizetype bytes = 0;
        for (qsizetype i = logged; i < lines.size(); ++i) {
            EXPECT_FALSE(lines[i].contains(u'\n')) << lines[i].toStdString();
            EXPECT_FALSE(lines[i].contains(QChar(0x202E))) << lines[i].toStdString();
            bytes += lines[i].toUtf8().size();
        }
        EXPECT_LT(bytes, 8 * 1024);
    };

    // A member of account 77 posts into the room of account 42 it joined.
    QTemporaryDir memberDir;
    ASSERT_TRUE(memberDir.isValid());
    vq::test::FakeChatCore memberCore;
    memberCore.vidValue = 11;
    memberCore.emailValue = QStringLiteral("member@example.test");
    vq::test::RecordingAi memberAi;
    auto openMember = [&] {
        auto app = std::make_unique<ChatService>(time, ChatService::Options{memberDir.path()});
        app->wire(&memberCore, nullptr, nullptr, &memberAi);
        EXPECT_TRUE(qtRun(app->bindAccount(77)));
        return app;
    };
    auto member = openMember();
    GuestRoomBinding binding;
    binding.roomId = room.id;
    binding.hostVid = kHostVid;
    binding.title = room.title;
    binding.hostAccount = 42;
    ASSERT_TRUE(qtRun(member->addGuestBinding(binding)));
    ASSERT_TRUE(qtRun(member->selectThread(room.id)));
    const qsizetype before = memberCore.lines.size();
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(qtRun(member->send(QStringLiteral("post %1").arg(i)), 60000));
    const QString memberFile = memberDir.path() + "/chat/77/chat_unsent.json";
    {
        SCOPED_TRACE("a member's posts");
        keptSmall(*member, memberCore.lines, before, memberFile);
    }
    // As the app reads its file again after a restart.
    member->shutDown(TaskScope::kDrainLimit);
    member = openMember();
    ASSERT_TRUE(qtRun(member->selectThread(room.id)));
    {
        SCOPED_TRACE("a member's posts after a restart");
        keptSmall(*member, memberCore.lines, memberCore.lines.size(), memberFile);
    }
    member->shutDown(TaskScope::kDrainLimit);

    // The account's own client: its outbox goes to the host after a good list.
    Json outbox = Json::array();
    for (int i = 0; i < 5; ++i)
        outbox.push_back(OutboxEntry{room.id,
                                     QStringLiteral("c%1").arg(i),
                                     QStringLiteral("queued %1").arg(i),
                                     i + 1,
                                     {},
                                     std::nullopt,
                                     std::nullopt}
                             .toJson());
    putMirror("chat_outbox.json", QByteArray::fromStdString(outbox.dump()));
    startMirror(false);
    const qsizetype mirrorBefore = mirrorCore.lines.size();
    ASSERT_TRUE(qtRun(mirror->mirror().pollOnce()));
    ASSERT_TRUE(qtWaitFor([&] { return mirror->outbox().isEmpty(); }));
    ASSERT_TRUE(qtRun(mirror->selectThread(room.id)));
    SCOPED_TRACE("the outbox's posts");
    keptSmall(*mirror, mirrorCore.lines, mirrorBefore, mirrorAccount() + "/chat_unsent.json");
}

TEST_F(Mirror, ALongPollThatWasStoppedOrLeftIsNotApplied) {
    startHost();
    const QString one = hostRoom("One");
    const QString two = hostRoom("Two");
    startMirror();
    ASSERT_TRUE(qtRun(mirror->selectThread(one)));
    // Opening fetches the room besides polling it; that answer is in before the stop.
    ASSERT_TRUE(qtWaitFor([&] {
        return host->waitingWatchers(one) == 1 &&
               mirrorLines("remoteCall GET /thread?id=" + one + " -> 200") == 1 &&
               mirror->findThread(one)->seq == host->findThread(one)->seq;
    }));
    mirror->stopMirror();
    hostPost(one, "after the stop");
    ASSERT_TRUE(qtWaitFor([&] {
        return mirrorLines("remoteCall GET /watch?id=" + one + "&since=") == 1 &&
               mirrorLines("-> 200") >= 1;
    }));
    ASSERT_TRUE(qtWaitFor([&] { return host->waitingWatchers(one) == 0; }));
    EXPECT_TRUE(mirror->findThread(one)->messages.isEmpty());

    // Following again, then leaving the room: its last answer is dropped and no new poll
    // for it goes out.
    mirror->startMirror();
    ASSERT_TRUE(qtWaitFor([&] { return mirror->findThread(one)->messages.size() == 1; }));
    ASSERT_TRUE(qtWaitFor([&] { return host->waitingWatchers(one) == 1; }));
    ASSERT_TRUE(qtRun(mirror->selectThread(two)));
    ASSERT_TRUE(qtWaitFor([&] { return host->waitingWatchers(two) == 1; }));
    hostPost(one, "after leaving");
    ASSERT_TRUE(qtWaitFor([&] { return host->waitingWatchers(one) == 0; }));
    hostPost(two, "to make a round trip");
    ASSERT_TRUE(qtWaitFor([&] { return mirror->findThread(two)->messages.size() == 1; }));
    EXPECT_EQ(mirror->findThread(one)->messages.size(), 1);
    // The held poll was answered and dropped; none followed it (the host would hold it).
    EXPECT_EQ(host->waitingWatchers(one), 0);
}

// The app's stop ends the service's work and drains it; a change seen meanwhile (the
// binding still names a host) must not start following again, or the drain never ends.
TEST_F(Mirror, NothingFollowsTheHostAgainOnceTheStopBegan) {
    startHost();
    const QString one = hostRoom("One");
    startMirror();
    ASSERT_TRUE(qtRun(mirror->selectThread(one)));
    ASSERT_TRUE(qtWaitFor([&] { return host->waitingWatchers(one) == 1; }));
    EXPECT_TRUE(mirror->shutDown(std::chrono::seconds(20)));
    EXPECT_TRUE(mirror->workEnded());
    mirror->startMirror();
    EXPECT_FALSE(mirror->mirrorRunning());
    const int watches = mirrorLines("remoteCall GET /watch");
    const int lists = mirrorLines("remoteCall GET /threads");
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_EQ(mirrorLines("remoteCall GET /watch"), watches);
    EXPECT_EQ(mirrorLines("remoteCall GET /threads"), lists);
    EXPECT_TRUE(qtRun(mirror->settle()));
}

TEST_F(Mirror, WhatTheUserReadGoesToTheHostOnce) {
    startHost();
    const QString room = hostRoom("Read me");
    const QString other = hostRoom("Other");
    for (const char* text : {"one", "two", "three"}) hostPost(room, text);
    arrange(host->findThread(room)).aiDone = true;
    startMirror();
    const QString report = "remoteCall POST /read?id=" + room;

    ASSERT_TRUE(qtRun(mirror->selectThread(room)));
    time.advance(999);
    QCoreApplication::processEvents();
    EXPECT_EQ(mirrorLines(report), 0);
    time.advance(1);
    ASSERT_TRUE(qtWaitFor([&] {
        return host->readCountOfId(room, kEmail) == 3 && mirrorLines(report + " -> 200") == 1;
    }));
    EXPECT_FALSE(host->findThread(room)->aiDone);  // "open" came with it
    EXPECT_EQ(mirror->findThread(room)->unreadCount(), 0);

    // Opened again with nothing new: nothing is reported.
    ASSERT_TRUE(qtRun(mirror->selectThread(other)));
    ASSERT_TRUE(qtRun(mirror->selectThread(room)));
    time.advance(1000);
    QCoreApplication::processEvents();
    EXPECT_EQ(mirrorLines(report), 1);

    // A new answer in the open room stays unread.
    hostPost(room, "an answer", ChatRole::assistant);
    ASSERT_TRUE(qtWaitFor([&] { return mirror->findThread(room)->messages.size() == 4; }));
    EXPECT_EQ(mirror->findThread(room)->unreadCount(), 1);

    // A report that fails goes again at the next mark.
    stopHost();
    ASSERT_TRUE(qtRun(mirror->selectThread(other)));
    ASSERT_TRUE(qtRun(mirror->selectThread(room)));
    time.advance(1000);
    ASSERT_TRUE(qtWaitFor([&] {
        return mirrorLines(report + " FAILED") == 0 &&
               mirrorLines("/read?id=" + room + " FAILED") == 1;
    }));
    startHost();
    ASSERT_TRUE(qtRun(mirror->selectThread(other)));
    ASSERT_TRUE(qtRun(mirror->selectThread(room)));
    time.advance(1000);
    ASSERT_TRUE(qtWaitFor([&] {
        return host->readCountOfId(room, kEmail) == 4 && mirrorLines(report + " -> 200") == 2;
    }));
}

TEST_F(Mirror, PlainChatsMoveToTheHostOnceAndRoomsStay) {
    auto chat = [](const char* id, bool room, bool guide) {
        ChatThread t(id, "Chat", 10, {ChatMessage(ChatRole::user, id, 1)});
        t.isRoom = room;
        t.guide = guide;
        return QByteArray::fromStdString(t.toJson().dump());
    };
    putMirror("chat_threads/c1.json", chat("c1", false, false));
    putMirror("chat_threads/c2.json", chat("c2", false, false));
    putMirror("chat_threads/c3.json", chat("c3", false, false));
    putMirror("chat_threads/r1.json", chat("r1", true, false));
    putMirror("chat_threads/g1.json", chat("g1", false, true));

    // A host that fails at the second import: what went stays moved, no marker.
    int imports = 0;
    raw.answer = [&](const RawHost::Request& r) -> RawHost::Answer {
        if (r.target == "/import")
            return ++imports == 1
                       ? RawHost::Answer{std::pair{200, QByteArray(R"({"imported":true})")}}
                       : RawHost::Answer{std::pair{500, QByteArray("full")}};
        return std::pair{404, QByteArray()};
    };
    ASSERT_TRUE(raw.listen());
    startMirror(false);
    EXPECT_FALSE(QFile::exists(mirrorAccount() + "/migrated_to_host.json"));
    EXPECT_TRUE(QFile::exists(mirrorAccount() + "/chat_threads_migrated/c1.json"));
    EXPECT_TRUE(QFile::exists(mirrorAccount() + "/chat_threads/c2.json"));
    EXPECT_EQ(mirror->migrationNotice(),
              QString::fromUtf8("이 기기에 있던 대화 1개를 mac-a(으)로 옮겼습니다."));
    raw.close();

    // The next start, at the real host, sends only the rest.
    startHost();
    mirror.reset();
    startMirror(false);
    ASSERT_TRUE(host->findThread("c2") && host->findThread("c3"));
    EXPECT_FALSE(host->findThread("c1"));
    EXPECT_FALSE(host->findThread("r1"));
    EXPECT_FALSE(host->findThread("g1"));
    const Json marker = Json::parse(file(mirrorAccount() + "/migrated_to_host.json").toStdString());
    EXPECT_EQ(marker["sent"], 2);
    EXPECT_EQ(marker["at"], time.nowSecs());
    for (const char* moved : {"c2", "c3"})
        EXPECT_TRUE(QFile::exists(mirrorAccount() + "/chat_threads_migrated/" + moved + ".json"));
    for (const char* kept : {"r1", "g1"})
        EXPECT_TRUE(QFile::exists(mirrorAccount() + "/chat_threads/" + kept + ".json"));
    // The host's list now holds them, and the client shows them.
    EXPECT_TRUE(mirror->findThread("c2"));
    // Once done, never again.
    const int seen = int(raw.seen.size());
    mirror.reset();
    startMirror(false);
    EXPECT_EQ(raw.seen.size(), seen);
    EXPECT_EQ(host->threads().size(), 2);
}

TEST_F(Mirror, NewThreadsAndRoomsAreMadeOnTheHost) {
    startHost();
    startMirror();
    ASSERT_TRUE(qtRun(mirror->newRoom(QStringLiteral("  From B "), std::nullopt, std::nullopt)));
    const auto room = mirror->currentThread();
    ASSERT_TRUE(room);
    EXPECT_EQ(room->title, "From B");
    const auto held = host->findThread(room->id);
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->isRoom);
    EXPECT_EQ(held->hostVid, kHostVid);
    EXPECT_EQ(held->dirLang, "en");
    ASSERT_TRUE(qtWaitFor([&] { return host->waitingWatchers(room->id) == 1; }));

    ASSERT_TRUE(qtRun(mirror->newThread()));
    const auto chat = mirror->currentThread();
    ASSERT_TRUE(chat);
    EXPECT_FALSE(chat->isRoom);
    EXPECT_TRUE(host->findThread(chat->id));

    ASSERT_TRUE(qtRun(mirror->renameThread(room->id, "Renamed from B")));
    EXPECT_EQ(host->findThread(room->id)->title, "Renamed from B");
    ASSERT_TRUE(qtRun(mirror->deleteThread(chat->id)));
    EXPECT_FALSE(host->findThread(chat->id));
    EXPECT_TRUE(mirrorCore.logged(QString::fromUtf8("§10b: 미러에서 방 ") + chat->id));
}

}  // namespace
}  // namespace mirror_test
