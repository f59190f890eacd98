// The server against real clients: curl for HTTP, openssl s_client for TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslKey>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <map>

#include "qhttp/server.h"
#include "qt_testutil.h"
#include "testutil.h"

namespace {

using qhttp::Exchange;
using vq::test::qtRunProcess;
using vq::test::qtWaitFor;

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override { start(); }

    void start(const qhttp::Limits& limits = {}) {
        server = std::make_unique<qhttp::Server>();
        server->setLimits(limits);
        server->setHandler([this](Exchange* e) {
            ++requests;
            auto it = routes.find(e->path());
            if (it == routes.end())
                e->respond(404, "nope\n", "text/plain");
            else
                it->second(e);
        });
        ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0))
            << server->errorString().toStdString();
    }

    QString url(const QString& path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(server->serverPort()).arg(path);
    }

    // curl with a status line we can read: body, then "\n#<status>".
    vq::test::ProcResult curl(QStringList args, const QByteArray& input = {}) {
        args.prepend("-sS");
        args << "-w"
             << "\n#%{http_code}";
        return qtRunProcess("curl", args, input);
    }
    static int statusOf(const vq::test::ProcResult& r) {
        int at = r.out.lastIndexOf("\n#");
        return at < 0 ? -1 : r.out.mid(at + 2).toInt();
    }
    static QByteArray bodyOf(const vq::test::ProcResult& r) {
        int at = r.out.lastIndexOf("\n#");
        return at < 0 ? r.out : r.out.left(at);
    }

    std::unique_ptr<qhttp::Server> server;
    std::map<QString, std::function<void(Exchange*)>> routes;
    int requests = 0;
};

QByteArray randomBytes(qsizetype n) {
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator gen(42);
    for (qsizetype i = 0; i < n; ++i) b[i] = char(gen.generate() & 0xff);
    return b;
}

TEST_F(ServerTest, RefusesWildcardAddresses) {
    qhttp::Server s;
    for (const auto& a : {QHostAddress(QHostAddress::Any), QHostAddress(QHostAddress::AnyIPv4),
                          QHostAddress(QHostAddress::AnyIPv6), QHostAddress("0.0.0.0"),
                          QHostAddress("::"), QHostAddress()}) {
        EXPECT_FALSE(s.listen(a, 0)) << a.toString().toStdString();
    }
}

// A chunked upload read slowly by the handler: the whole body arrives intact, and
// the server never holds much more than its body buffer ahead of the handler.
TEST_F(ServerTest, ChunkedUploadWithBackPressure) {
    const QByteArray data = randomBytes(12 * 1024 * 1024);
    qint64 maxBuffered = 0;
    routes["/up"] = [&](Exchange* e) {
        EXPECT_TRUE(e->head().chunked);
        auto* hash = new QCryptographicHash(QCryptographicHash::Sha256);
        auto* total = new qint64(0);
        auto* slow = new QTimer(e);
        slow->setInterval(1);
        QObject::connect(e, &Exchange::bodyReadyRead, e,
                         [&, e] { maxBuffered = qMax(maxBuffered, e->bodyAvailable()); });
        QObject::connect(slow, &QTimer::timeout, e, [e, hash, total, slow] {
            QByteArray piece = e->readBody(48 * 1024);
            hash->addData(piece);
            *total += piece.size();
            if (e->bodyComplete() && e->bodyAvailable() == 0) {
                slow->stop();
                e->respond(200, hash->result().toHex() + " " + QByteArray::number(*total));
                delete hash;
                delete total;
            }
        });
        e->acceptBody();
        slow->start();
    };
    auto r = curl({"-T", "-", "-H", "Transfer-Encoding: chunked", url("/up")}, data);
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(statusOf(r), 200);
    EXPECT_EQ(bodyOf(r), QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex() + " " +
                             QByteArray::number(data.size()));
    EXPECT_LE(maxBuffered, server->limits().bodyBufferBytes + 16 * 1024);
}

// An upload refused on its head: the answer comes, the body is never read, with and
// without "Expect: 100-continue".
TEST_F(ServerTest, BigUploadRefusedUnread) {
    vq::test::TempDir tmp;
    QString big = QString::fromStdString((tmp / "big").string());
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(256LL * 1024 * 1024));  // sparse
    }
    qint64 received = -1;
    bool continueSent = false;
    routes["/up"] = [&](Exchange* e) {
        QPointer<Exchange> p(e);
        EXPECT_EQ(e->head().contentLength, 256ull * 1024 * 1024);
        e->respond(413, "too big\n", "text/plain");
        continueSent = e->bodyAccepted();
        QTimer::singleShot(300, [&, p] { received = p ? p->bodyReceived() : 0; });
    };
    for (bool expect : {true, false}) {
        SCOPED_TRACE(expect);
        received = -1;
        QStringList args = {"-T", big, url("/up")};
        if (!expect)
            args << "-H"
                 << "Expect:";
        auto r = curl(args);
        EXPECT_EQ(statusOf(r), 413) << r.err.toStdString();
        EXPECT_EQ(bodyOf(r), "too big\n");
        EXPECT_FALSE(continueSent);
        ASSERT_TRUE(qtWaitFor([&] { return received >= 0; }));
        EXPECT_EQ(received, 0);
    }
}

// A held long-poll does not stop other requests; a client that leaves is noticed.
TEST_F(ServerTest, LongPollHeldWhileOthersServedAndLeavingNoticed) {
    QList<QPointer<Exchange>> held;
    int left = 0;
    routes["/wait"] = [&](Exchange* e) {
        held.append(e);
        QObject::connect(e, &Exchange::clientLeft, [&] { ++left; });
    };
    routes["/ping"] = [](Exchange* e) { e->respond(200, "pong"); };

    QProcess waiter;
    waiter.start("curl", {"-sS", url("/wait")});
    ASSERT_TRUE(qtWaitFor([&] { return held.size() == 1; }));
    for (int i = 0; i < 3; ++i) {
        auto r = curl({url("/ping")});
        EXPECT_EQ(bodyOf(r), "pong");
    }
    EXPECT_EQ(waiter.state(), QProcess::Running);
    held[0]->respond(200, "released");
    ASSERT_TRUE(qtWaitFor([&] { return waiter.state() == QProcess::NotRunning; }));
    EXPECT_EQ(waiter.readAllStandardOutput(), "released");
    EXPECT_EQ(left, 0);

    // A client that gives up: the handler hears of it and the exchange goes away.
    auto r = curl({"-m", "1", url("/wait")});
    EXPECT_NE(r.code, 0);
    ASSERT_TRUE(qtWaitFor([&] { return left == 1; }));
    ASSERT_TRUE(qtWaitFor([&] { return held.size() == 2 && held[1].isNull(); }));
}

// A chunked answer streamed line by line: each line reaches the client before the
// next is written.
TEST_F(ServerTest, ChunkedAnswerReadLineByLine) {
    QPointer<Exchange> stream;
    routes["/lines"] = [&](Exchange* e) {
        stream = e;
        e->beginResponse(200, {{"Content-Type", "text/plain"}});
        e->write("line 0\n");
    };
    QProcess c;
    c.start("curl", {"-sSN", url("/lines")});
    QByteArray seen;
    for (int i = 1; i <= 4; ++i) {
        ASSERT_TRUE(qtWaitFor([&] {
            seen += c.readAllStandardOutput();
            return seen.count('\n') == i;
        })) << seen.toStdString();
        ASSERT_TRUE(stream);
        stream->write("line " + QByteArray::number(i) + "\n");
    }
    stream->end();
    ASSERT_TRUE(qtWaitFor([&] { return c.state() == QProcess::NotRunning; }));
    seen += c.readAllStandardOutput();
    EXPECT_EQ(seen, "line 0\nline 1\nline 2\nline 3\nline 4\n");
    EXPECT_EQ(c.exitCode(), 0);
}

// An accept that fails for want of descriptors does not end the listener: once
// descriptors are free, the connection that waited meanwhile is served.
TEST_F(ServerTest, AListenerOutOfDescriptorsServesAgainOnceSomeAreFree) {
    if (!vq::test::NoDescriptorsLeft::possible())
        GTEST_SKIP() << "a sanitizer's runtime needs descriptors";
    routes["/x"] = [](Exchange* e) { e->respond(200, "ok\n", "text/plain"); };
    // The caller's socket is made first; it connects once nothing is left.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server->serverPort());
    auto usedUp = std::make_unique<vq::test::NoDescriptorsLeft>();
    ASSERT_TRUE(usedUp->ok());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const char request[] = "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request, sizeof request - 1, MSG_NOSIGNAL), ssize_t(sizeof request - 1));
    // The server's accepts fail meanwhile.
    qtWaitFor([] { return false; }, 500);
    EXPECT_EQ(requests, 0);
    usedUp.reset();

    QByteArray got;
    ASSERT_TRUE(qtWaitFor([&] {
        char buf[512];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, n);
        return n == 0;
    })) << got.toStdString();
    ::close(fd);
    EXPECT_TRUE(got.startsWith("HTTP/1.1 200")) << got.toStdString();
    EXPECT_TRUE(got.endsWith("ok\n")) << got.toStdString();
    EXPECT_EQ(requests, 1);
}

TEST_F(ServerTest, FileAnswerAndKeepAlive) {
    vq::test::TempDir tmp;
    const QByteArray data = randomBytes(3 * 1024 * 1024 + 17);
    QString path = QString::fromStdString((tmp / "f").string());
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    }
    QList<quint16> ports;
    qint64 maxPending = 0;
    routes["/file"] = [&](Exchange* e) {
        ports << e->peerPort();
        auto f = std::make_unique<QFile>(path);
        f->open(QIODevice::ReadOnly);
        QObject::connect(e, &Exchange::bytesWritten, e,
                         [&, e] { maxPending = qMax(maxPending, e->bytesPending()); });
        e->respondDevice(200, {{"Content-Type", "application/octet-stream"}}, std::move(f));
    };
    // Two transfers in one curl run share the connection.
    auto r = qtRunProcess("curl", {"-sS", url("/file"), url("/file")});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, data + data);
    ASSERT_EQ(ports.size(), 2);
    EXPECT_EQ(ports[0], ports[1]);
    EXPECT_LE(maxPending, server->limits().outputBufferBytes + 64 * 1024);
}

TEST_F(ServerTest, HeaderCapsAnswered) {
    routes["/"] = [](Exchange* e) { e->respond(200, "ok"); };
    struct Case {
        const char* name;
        QStringList args;
        int status;
    };
    QStringList manyHeaders;
    for (int i = 0; i < 120; ++i) manyHeaders << "-H" << QStringLiteral("X-H%1: v").arg(i);
    const Case cases[] = {
        {"request line", {url("/?q=" + QString(9000, 'a'))}, 414},
        {"header count", manyHeaders + QStringList{url("/")}, 431},
        {"header bytes", {"-H", "X-Big: " + QString(40000, 'b'), url("/")}, 431},
        {"within limits", {"-H", "X-Fine: " + QString(1000, 'c'), url("/")}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(statusOf(curl(c.args)), c.status);
    }
}

// Heads whose framing a server in front of us could read otherwise: a blank between a
// field name and its colon is refused (400), a transfer coding other than chunked is not
// ours (501); both are answered, and the handler never sees them. Well-formed framings
// beside them are served.
TEST_F(ServerTest, HeadFramingAnsweredOverARealListener) {
    routes["/echo"] = [](Exchange* e) {
        auto* got = new QByteArray;
        QObject::connect(e, &QObject::destroyed, [got] { delete got; });
        QObject::connect(e, &Exchange::bodyReadyRead, e, [e, got] { *got += e->readBody(); });
        QObject::connect(e, &Exchange::bodyEnded, e, [e, got] {
            *got += e->readBody();
            e->respond(200, "got " + *got);
        });
        e->acceptBody();
    };
    struct Case {
        const char* name;
        QByteArray fields;  // header lines after the Host lines, each ending in CRLF
        QByteArray body;
        int status;
        QByteArray answer;  // the answer's body, when served
        QByteArray hosts = "Host: x\r\n";
    };
    const QByteArray chunks = "5\r\nhello\r\n0\r\n\r\n";
    const Case cases[] = {
        {"length", "Content-Length: 5\r\n", "hello", 200, "got hello"},
        {"chunked", "Transfer-Encoding: chunked\r\n", chunks, 200, "got hello"},
        {"chunked in capitals", "Transfer-Encoding: CHUNKED\r\n", chunks, 200, "got hello"},
        {"blank before the colon of a length", "Content-Length : 5\r\n", "hello", 400, {}},
        {"blank before the colon of a coding", "Transfer-Encoding : chunked\r\n", chunks, 400, {}},
        {"tab before the colon", "Content-Length\t: 5\r\n", "hello", 400, {}},
        {"blank in another name", "X-Note : a\r\nContent-Length: 5\r\n", "hello", 400, {}},
        {"gzip", "Transfer-Encoding: gzip\r\n", "hello", 501, {}},
        {"identity", "Transfer-Encoding: identity\r\n", "hello", 501, {}},
        {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", chunks, 501, {}},
        {"chunked then gzip", "Transfer-Encoding: chunked, gzip\r\n", chunks, 501, {}},
        {"two fields",
         "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
         chunks,
         501,
         {}},
        {"empty coding", "Transfer-Encoding: \r\n", "hello", 501, {}},
        {"vertical tab before a coding",
         "Transfer-Encoding:\x0b"
         "chunked\r\n",
         chunks,
         400,
         {}},
        {"form feed before a coding",
         "Transfer-Encoding:\x0c"
         "chunked\r\n",
         chunks,
         400,
         {}},
        {"vertical tab after a coding", "Transfer-Encoding: chunked\x0b\r\n", chunks, 400, {}},
        {"form feed before a length",
         "Content-Length:\x0c"
         "5\r\n",
         "hello",
         400,
         {}},
        {"vertical tab in another value",
         "X-Note: a\x0b"
         "b\r\nContent-Length: 5\r\n",
         "hello",
         400,
         {}},
        {"escape in another value",
         "X-Note: a\x1b"
         "b\r\nContent-Length: 5\r\n",
         "hello",
         400,
         {}},
        {"delete in another value",
         "X-Note: a\x7f"
         "b\r\nContent-Length: 5\r\n",
         "hello",
         400,
         {}},
        {"tab and text beyond ASCII in a value",
         "X-Note: a\tb \xed\x95\x9c\r\nContent-Length: 5\r\n", "hello", 200, "got hello"},
        {"no host", "Content-Length: 5\r\n", "hello", 400, {}, ""},
        {"two hosts", "Content-Length: 5\r\n", "hello", 400, {}, "Host: x\r\nHost: y\r\n"},
        {"two hosts apart", "Content-Length: 5\r\nhost: x\r\n", "hello", 400, {}},
        {"empty host", "Content-Length: 5\r\n", "hello", 200, "got hello", "Host:\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = requests;
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, server->serverPort());
        ASSERT_TRUE(qtWaitFor([&] { return s.state() == QAbstractSocket::ConnectedState; }));
        s.write("PUT /echo HTTP/1.1\r\n" + c.hosts + "Connection: close\r\n" + c.fields + "\r\n" +
                c.body);
        QByteArray got;
        EXPECT_TRUE(qtWaitFor([&] {
            got += s.readAll();
            return s.state() == QAbstractSocket::UnconnectedState;
        }));
        got += s.readAll();
        EXPECT_TRUE(got.startsWith("HTTP/1.1 " + QByteArray::number(c.status) + " "))
            << got.toStdString();
        if (c.status == 200) {
            EXPECT_TRUE(got.endsWith("\r\n\r\n" + c.answer)) << got.toStdString();
            EXPECT_EQ(requests, before + 1);
        } else {
            EXPECT_TRUE(got.contains("Connection: close\r\n")) << got.toStdString();
            EXPECT_EQ(requests, before);
        }
    }
}

TEST_F(ServerTest, TimeoutsAndConnectionCap) {
    auto connected = [&](QTcpSocket& s) {
        s.connectToHost(QHostAddress::LocalHost, server->serverPort());
        return qtWaitFor([&] { return s.state() == QAbstractSocket::ConnectedState; });
    };
    qhttp::Limits l;
    // A third connection while two are open: 503.
    l.maxConnections = 2;
    start(l);
    routes["/"] = [](Exchange* e) { e->respond(200, "ok"); };
    {
        QTcpSocket one, two;
        ASSERT_TRUE(connected(one) && connected(two));
        ASSERT_TRUE(qtWaitFor([&] { return server->connectionCount() == 2; }));
        EXPECT_EQ(statusOf(curl({url("/")})), 503);
    }
    ASSERT_TRUE(qtWaitFor([&] { return server->connectionCount() == 0; }));
    EXPECT_EQ(statusOf(curl({url("/")})), 200);

    // A silent client is closed after the idle time.
    l = {};
    l.idleTimeoutMs = 300;
    start(l);
    QTcpSocket silent;
    ASSERT_TRUE(connected(silent));
    ASSERT_TRUE(qtWaitFor([&] { return silent.state() == QAbstractSocket::UnconnectedState; }));

    // A head that trickles in gets 408 after the head time, although bytes keep coming.
    l = {};
    l.headTimeoutMs = 400;
    start(l);
    QTcpSocket slow;
    ASSERT_TRUE(connected(slow));
    QTimer drip;
    QObject::connect(&drip, &QTimer::timeout, [&] { slow.write("X"); });
    slow.write("GET / HTTP/1.1\r\nX-Slow: ");
    drip.start(50);
    QByteArray got;
    ASSERT_TRUE(qtWaitFor([&] {
        got += slow.readAll();
        return slow.state() == QAbstractSocket::UnconnectedState;
    }));
    got += slow.readAll();
    drip.stop();
    EXPECT_TRUE(got.startsWith("HTTP/1.1 408 ")) << got.toStdString();
}

TEST_F(ServerTest, CallersRefusedOrCappedBeforeTheirHead) {
    // Closed at once, unread, when the admission check says no; the check sees the
    // addresses the kernel gives.
    QList<qhttp::Arrival> seen;
    server->setAdmissionCheck([&](const qhttp::Arrival& a) {
        seen << a;
        return a.peer != QHostAddress("127.0.0.3");
    });
    routes["/"] = [](Exchange* e) { e->respond(200, "ok"); };
    auto refused = curl({"--interface", "127.0.0.3", url("/")});
    EXPECT_NE(refused.code, 0);
    EXPECT_EQ(requests, 0);
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].local, QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(seen[0].localPort, server->serverPort());
    EXPECT_EQ(statusOf(curl({url("/")})), 200);

    // One address holding its share of connections does not starve another address.
    qhttp::Limits l;
    l.maxPerSource = 2;
    start(l);
    routes["/"] = [](Exchange* e) { e->respond(200, "ok"); };
    auto connectFrom = [&](QTcpSocket& s, const char* from) {
        s.bind(QHostAddress(from));
        s.connectToHost(QHostAddress::LocalHost, server->serverPort());
        return qtWaitFor([&] { return s.state() == QAbstractSocket::ConnectedState; });
    };
    {
        QTcpSocket one, two;
        ASSERT_TRUE(connectFrom(one, "127.0.0.2") && connectFrom(two, "127.0.0.2"));
        ASSERT_TRUE(qtWaitFor([&] { return server->connectionCount() == 2; }));
        EXPECT_EQ(statusOf(curl({"--interface", "127.0.0.2", url("/")})), 503);
        EXPECT_EQ(statusOf(curl({url("/")})), 200);
    }
    ASSERT_TRUE(qtWaitFor([&] { return server->connectionCount() == 0; }));
    EXPECT_EQ(statusOf(curl({"--interface", "127.0.0.2", url("/")})), 200);
}

// An admission's ticket lives as long as its connection: given back when the client
// leaves, and at once when the server's own cap turns the connection away after all. A
// refusal with a status is answered before the connection closes.
TEST_F(ServerTest, AdmissionTicketsLastAsLongAsTheirConnection) {
    qhttp::Limits l;
    l.maxPerSource = 1;
    start(l);
    routes["/"] = [](Exchange* e) { e->respond(200, "ok"); };
    auto live = std::make_shared<int>(0);
    server->setAdmission(
        [live](const qhttp::Arrival& a) -> std::expected<qhttp::Ticket, qhttp::Refusal> {
            if (a.peer == QHostAddress("127.0.0.3"))
                return std::unexpected(qhttp::Refusal{429, "slow down", {{"Retry-After", "5"}}});
            ++*live;
            return qhttp::Ticket(live.get(), [live](int*) { --*live; });
        });
    QTcpSocket held;
    held.connectToHost(QHostAddress::LocalHost, server->serverPort());
    ASSERT_TRUE(qtWaitFor([&] { return server->connectionCount() == 1; }));
    EXPECT_EQ(*live, 1);
    // The same source again: over its cap, turned away, the ticket given back.
    EXPECT_EQ(statusOf(curl({url("/")})), 503);
    EXPECT_EQ(*live, 1);
    auto refused = curl({"-i", "--interface", "127.0.0.3", url("/")});
    EXPECT_EQ(statusOf(refused), 429);
    EXPECT_TRUE(refused.out.contains("Retry-After: 5")) << refused.out.toStdString();
    EXPECT_TRUE(bodyOf(refused).endsWith("slow down")) << refused.out.toStdString();
    EXPECT_EQ(*live, 1);
    held.abort();
    ASSERT_TRUE(qtWaitFor([&] { return *live == 0; }));
    EXPECT_EQ(statusOf(curl({url("/")})), 200);
    ASSERT_TRUE(qtWaitFor([&] { return *live == 0; }));
    EXPECT_EQ(requests, 1);
}

// However a connection ends, its ticket is given back: a head refused (400), a client
// that leaves while its answer is still streaming, and every connection the server's
// stop ends, streaming, idle or half-way through its head.
TEST_F(ServerTest, AdmissionTicketsGivenBackHoweverTheConnectionEnds) {
    auto live = std::make_shared<int>(0);
    server->setAdmission(
        [live](const qhttp::Arrival&) -> std::expected<qhttp::Ticket, qhttp::Refusal> {
            ++*live;
            return qhttp::Ticket(live.get(), [live](int*) { --*live; });
        });
    QList<QPointer<Exchange>> streaming;
    routes["/stream"] = [&](Exchange* e) {
        e->beginResponse(200);
        e->write("part");
        streaming.append(e);
    };
    auto open = [&](QTcpSocket& s, const QByteArray& sent) {
        s.connectToHost(QHostAddress::LocalHost, server->serverPort());
        ASSERT_TRUE(qtWaitFor([&] { return s.state() == QAbstractSocket::ConnectedState; }));
        s.write(sent);
    };
    const QByteArray stream = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";

    QTcpSocket refused;
    open(refused, "GET / HTTP/1.1\r\nHost: x\r\nContent-Length : 1\r\n\r\n");
    ASSERT_TRUE(qtWaitFor([&] { return refused.bytesAvailable() > 0; }));
    EXPECT_TRUE(refused.readAll().startsWith("HTTP/1.1 400 "));
    refused.abort();
    ASSERT_TRUE(qtWaitFor([&] { return *live == 0; }));

    QTcpSocket left;
    open(left, stream);
    ASSERT_TRUE(qtWaitFor([&] { return streaming.size() == 1 && left.bytesAvailable() > 0; }));
    EXPECT_EQ(*live, 1);
    left.abort();
    ASSERT_TRUE(qtWaitFor([&] { return *live == 0; }));

    QTcpSocket streamed, idle, halfway;
    open(streamed, stream);
    open(idle, {});
    open(halfway, "GET / HTTP/1.1\r\nHost:");
    ASSERT_TRUE(qtWaitFor([&] { return streaming.size() == 2 && *live == 3; }));
    server->close();
    EXPECT_EQ(*live, 0);
    EXPECT_TRUE(qtWaitFor([&] { return streamed.state() == QAbstractSocket::UnconnectedState; }));
}

// A connection admitted with a quiet limit is closed when it sends nothing for that long
// while the server waits for a request, before its first one or between two; one that
// began its head, and one admitted without the limit, stay for the server's own times.
TEST_F(ServerTest, AQuietConnectionClosedWhileOthersKeepTheirSeats) {
    routes["/"] = [](Exchange* e) { e->respond(200, "ok"); };
    auto live = std::make_shared<int>(0);
    server->setAdmission(
        [live](const qhttp::Arrival& a) -> std::expected<qhttp::Admitted, qhttp::Refusal> {
            ++*live;
            const int quiet = a.peer == QHostAddress("127.0.0.2") ? 0 : 300;
            return qhttp::Admitted(qhttp::Ticket(live.get(), [live](int*) { --*live; }), quiet);
        });
    struct Case {
        const char* name;
        const char* from;
        QByteArray sent;
        bool closed;
        QByteArray answer;  // what it reads before its end
    };
    const Case cases[] = {
        {"silent", "127.0.0.1", {}, true, {}},
        {"quiet after its answer", "127.0.0.1", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true,
         "HTTP/1.1 200 "},
        {"half-way through its head", "127.0.0.1", "GET / HTTP/1.1\r\nHo", false, {}},
        {"silent without a limit", "127.0.0.2", {}, false, {}},
    };
    std::vector<std::unique_ptr<QTcpSocket>> socks;
    for (const auto& c : cases) {
        auto s = std::make_unique<QTcpSocket>();
        s->bind(QHostAddress(c.from));
        s->connectToHost(QHostAddress::LocalHost, server->serverPort());
        ASSERT_TRUE(qtWaitFor([&] { return s->state() == QAbstractSocket::ConnectedState; }));
        if (!c.sent.isEmpty()) s->write(c.sent);
        socks.push_back(std::move(s));
    }
    ASSERT_TRUE(qtWaitFor([&] { return *live == 4; }));
    QList<QByteArray> got(std::size(cases));
    ASSERT_TRUE(qtWaitFor([&] {
        bool all = true;
        for (size_t i = 0; i < std::size(cases); ++i) {
            got[i] += socks[i]->readAll();
            if (cases[i].closed && socks[i]->state() != QAbstractSocket::UnconnectedState)
                all = false;
        }
        return all;
    }));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(socks[i]->state() == QAbstractSocket::UnconnectedState, cases[i].closed);
        EXPECT_TRUE(got[i].startsWith(cases[i].answer)) << got[i].toStdString();
        if (cases[i].answer.isEmpty()) {
            EXPECT_TRUE(got[i].isEmpty()) << got[i].toStdString();
        }
    }
    // The closed ones gave their seats back; the others still hold theirs.
    EXPECT_TRUE(qtWaitFor([&] { return *live == 2; }));
    EXPECT_EQ(server->connectionCount(), 2);
}

TEST_F(ServerTest, TricklingBodyClosedWhileASteadyOneIsServed) {
    qhttp::Limits l;
    l.minBodyBytesPerSec = 100;
    l.bodyRateWindowMs = 300;
    start(l);
    routes["/up"] = [](Exchange* e) {
        auto* got = new qint64(0);
        QObject::connect(e, &QObject::destroyed, [got] { delete got; });
        QObject::connect(e, &Exchange::bodyReadyRead, e,
                         [e, got] { *got += e->readBody().size(); });
        QObject::connect(e, &Exchange::bodyEnded, e,
                         [e, got] { e->respond(200, QByteArray::number(*got)); });
        e->acceptBody();
    };
    // Sends a 600-byte body, `step` bytes every 50 ms; what the server answered.
    auto upload = [&](int step) {
        QTcpSocket c;
        c.connectToHost(QHostAddress::LocalHost, server->serverPort());
        if (!qtWaitFor([&] { return c.state() == QAbstractSocket::ConnectedState; }))
            return QByteArray();
        c.write("PUT /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 600\r\n\r\n");
        int sent = 0;
        QTimer drip;
        QObject::connect(&drip, &QTimer::timeout, [&] {
            const int n = qMin(step, 600 - sent);
            if (n > 0) c.write(QByteArray(n, 'x'));
            sent += n;
        });
        drip.start(50);
        QByteArray got;
        qtWaitFor([&] {
            got += c.readAll();
            return c.state() == QAbstractSocket::UnconnectedState;
        });
        return got + c.readAll();
    };
    // 20 bytes a second: closed. 400 a second, over several windows: served whole.
    const QByteArray trickle = upload(1);
    EXPECT_TRUE(trickle.startsWith("HTTP/1.1 408 ")) << trickle.toStdString();
    const QByteArray steady = upload(20);
    EXPECT_TRUE(steady.startsWith("HTTP/1.1 200 ")) << steady.toStdString();
    EXPECT_TRUE(steady.endsWith("\r\n\r\n600")) << steady.toStdString();
}

TEST_F(ServerTest, TlsWithOpensslClient) {
    vq::test::TempDir tmp;
    QString key = QString::fromStdString((tmp / "k.pem").string());
    QString cert = QString::fromStdString((tmp / "c.pem").string());
    auto gen = qtRunProcess(
        "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-days", "1", "-keyout", key, "-out", cert});
    ASSERT_EQ(gen.code, 0) << gen.err.toStdString();
    QFile kf(key), cf(cert);
    ASSERT_TRUE(kf.open(QIODevice::ReadOnly) && cf.open(QIODevice::ReadOnly));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(cf.readAll()));
    tls.setPrivateKey(QSslKey(kf.readAll(), QSsl::Ec));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);

    server = std::make_unique<qhttp::Server>();
    server->setTlsConfiguration(tls);
    server->setHandler([](Exchange* e) {
        e->respond(200, e->isSecure() ? "secure " + e->path().toUtf8() : "plain");
    });
    ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(server->serverPort());

    auto s = qtRunProcess("openssl",
                          {"s_client", "-connect", "127.0.0.1:" + port, "-quiet",
                           "-verify_return_error", "-CAfile", cert},
                          "GET /tls HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(s.out.startsWith("HTTP/1.1 200 OK\r\n"))
        << s.out.toStdString() << s.err.toStdString();
    EXPECT_TRUE(s.out.endsWith("secure /tls"));

    auto c = qtRunProcess("curl", {"-sS", "--cacert", cert, "https://127.0.0.1:" + port + "/c"});
    EXPECT_EQ(c.out, "secure /c") << c.err.toStdString();
}

}  // namespace
