// A file that grows while it is being sent (a bot still writing it) is not deleted once
// the host accepts the upload: it stays for the next push. The host here is a small
// server of this test on 127.0.0.2:9800 of its private namespace that appends to the
// local file before it answers the PUT, and answers MKCOL with 405.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "qt_testutil.h"
#include "room_host/room_share_push.h"
#include "scripted_http_server.h"

using namespace vq::app;
using vq::test::qtRun;

namespace {

TEST(RoomPushGrowing, AFileWrittenDuringItsUploadStays) {
    QTemporaryDir tmp;
    const QString out = tmp.filePath(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkpath(out + QStringLiteral("/logs")));
    const QString growing = out + QStringLiteral("/logs/run.log");
    const QString done = out + QStringLiteral("/logs/done.txt");
    for (const QString& p : {growing, done}) {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("first part\n");
    }

    vq::test::ScriptedHttpServer server(
        [&](QTcpSocket* s, const QByteArray& request) {
            const QByteArray head = request.left(request.indexOf("\r\n"));
            if (head.startsWith("MKCOL")) {
                s->write("HTTP/1.1 405 Not Allowed\r\nContent-Length: 0\r\n\r\n");
                return;
            }
            if (head.contains("run.log")) {
                QFile f(growing);
                if (f.open(QIODevice::Append)) f.write("second part, written meanwhile\n");
            }
            s->write("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
        },
        QHostAddress(QStringLiteral("127.0.0.2")), 9800);
    ASSERT_TRUE(server.listening());

    const auto r = qtRun(pushRoomOutputs(QStringLiteral("127.0.0.2"), out, QStringLiteral("room")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pushed, 1);
    EXPECT_EQ(r->left, 1);
    EXPECT_FALSE(r->err);
    EXPECT_FALSE(QFile::exists(done));
    QFile kept(growing);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "first part\nsecond part, written meanwhile\n");
    // One MKCOL for the shared parent (answered 405, which is fine), then both PUTs.
    QStringList seen;
    for (const QByteArray& r : server.requests)
        seen << QString::fromUtf8(r.left(r.indexOf("\r\n")));
    EXPECT_EQ(seen.filter(QStringLiteral("MKCOL")),
              QStringList{QStringLiteral("MKCOL /room/logs/ HTTP/1.1")});
    EXPECT_EQ(seen.filter(QStringLiteral("PUT")).size(), 2);
}

}  // namespace
