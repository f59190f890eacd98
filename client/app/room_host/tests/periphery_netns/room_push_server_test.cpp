// A room's outputs pushed into a real WebDAV server (nginx with its DAV modules) in this
// test's private namespace: the tree as the share sees it, what stays here, and a second
// push that finds nothing to accept.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <unistd.h>

#include "nginx_dav.h"
#include "qt_testutil.h"
#include "room_host/room_share_push.h"
#include "webdav_client/dav_shares.h"

using namespace vq::app;
using vq::test::qtRun;
using vq::test::qtWaitFor;

namespace {

void put(const QString& path, const QByteArray& bytes) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Every entry below `dir` ("d " folders, "f " files, "l " links), sorted.
QStringList treeOf(const QString& dir) {
    QStringList out;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        const QFileInfo i = it.fileInfo();
        out << (i.isSymLink() ? "l " : i.isDir() ? "d " : "f ") + p.mid(dir.size());
    }
    out.sort();
    return out;
}

TEST(RoomPushServer, NginxDavTakesTheTreeAndRefusesItsReadOnlyFolder) {
    if (const QString why = vq::test::NginxDav::missing(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    QTemporaryDir tmp;
    const QString served = tmp.filePath(QStringLiteral("served"));
    const QString share = served + QStringLiteral("/room");
    ASSERT_TRUE(QDir().mkpath(share + QStringLiteral("/notes")));  // MKCOL answers 405
    ASSERT_TRUE(QDir().mkpath(share + QStringLiteral("/readonly")));
    vq::test::NginxDav nginx;
    ASSERT_TRUE(nginx.start(
        served, QStringLiteral(
                    "    location /room/readonly/ { limit_except GET PROPFIND { deny all; } }\n")));

    // The bot's folder.
    const QString out = tmp.filePath(QStringLiteral("out"));
    const QString outside = tmp.filePath(QStringLiteral("outside"));
    put(outside + QStringLiteral("/secret.txt"), "not for the room");
    QByteArray big;
    for (int i = 0; i < 200'000; ++i) big += char(i * 13);
    const struct {
        const char* local;
        const char* inShare;  // nullptr: stays here
        QByteArray bytes;
    } files[] = {
        {"notes/a.md", "notes/a.md", "a"},
        {"room-share/top.md", "top.md", "top"},
        {"room/deeper/b.bin", "deeper/b.bin", big},
        {"보고서 최종/결과 1.md", "보고서 최종/결과 1.md", "결과"},
        {"x-share", "x-share", "lone"},
        {"readonly/refused.txt", nullptr, "refused"},
        {".talk/line", nullptr, "talk"},
        {"deep/.git/config", nullptr, "git"},
    };
    for (const auto& f : files) put(out + u'/' + QString::fromUtf8(f.local), f.bytes);
    ASSERT_EQ(::symlink(qPrintable(outside + QStringLiteral("/secret.txt")),
                        qPrintable(out + QStringLiteral("/link-out"))),
              0);
    ASSERT_EQ(::symlink(qPrintable(outside), qPrintable(out + QStringLiteral("/linkdir"))), 0);

    const auto r = qtRun(pushRoomOutputs(QStringLiteral("127.0.0.1"), out, QStringLiteral("room")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pushed, 5);
    EXPECT_EQ(r->left, 1);
    ASSERT_TRUE(r->err);
    EXPECT_TRUE(r->err->startsWith(QStringLiteral("HTTP 403: "))) << r->err->toStdString();
    EXPECT_TRUE(r->err->contains(QStringLiteral("403 Forbidden")));

    for (const auto& f : files) {
        SCOPED_TRACE(f.local);
        if (f.inShare) {
            EXPECT_EQ(read(share + u'/' + QString::fromUtf8(f.inShare)), f.bytes);
        }
    }
    // Nothing else reached the share: no hidden files, nothing through the links.
    EXPECT_EQ(treeOf(share), (QStringList{"d /deeper", "d /notes", "d /readonly", "d /보고서 최종",
                                          "f /deeper/b.bin", "f /notes/a.md", "f /top.md",
                                          "f /x-share", "f /보고서 최종/결과 1.md"}));
    // Here: what was refused or skipped, the links, and no emptied folder.
    const QStringList left = {"d /.talk",
                              "d /deep",
                              "d /deep/.git",
                              "d /readonly",
                              "f /.talk/line",
                              "f /deep/.git/config",
                              "f /readonly/refused.txt",
                              "l /link-out",
                              "l /linkdir"};
    EXPECT_EQ(treeOf(out), left);
    EXPECT_EQ(read(outside + QStringLiteral("/secret.txt")), "not for the room");

    // Again: nothing accepted, nothing pruned, nothing lost.
    const auto again =
        qtRun(pushRoomOutputs(QStringLiteral("127.0.0.1"), out, QStringLiteral("room")));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pushed, 0);
    EXPECT_EQ(again->left, 1);
    EXPECT_EQ(treeOf(out), left);

    // The listing names the share; a host where nothing listens leaves every file here.
    webdav::DavShareLister lister;
    const auto names = qtRun(webdav::listShares(lister, QStringLiteral("127.0.0.1")));
    ASSERT_TRUE(names && names->has_value());
    EXPECT_TRUE((*names)->contains(QStringLiteral("room")));
    const auto none = qtRun(
        pushRoomOutputs(QStringLiteral("127.0.0.9"), out, QStringLiteral("room"), {2000, 2000}));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->pushed, 0);
    EXPECT_EQ(none->left, 1);
    EXPECT_TRUE(none->err);
    EXPECT_EQ(treeOf(out), left);
}

}  // namespace
