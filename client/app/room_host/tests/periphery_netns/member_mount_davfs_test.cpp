// The member folder mounted through davfs2 from a real WebDAV server (nginx) in this
// test's private network namespace, inside a private mount namespace of its own so that
// nothing it mounts is seen outside or outlives it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "nginx_dav.h"
#include "qt_testutil.h"
#include "room_host/host_member_mount.h"
#include "webdav_client/drive_mount.h"

using namespace vq::app;
using vq::test::qtRun;
using vq::test::qtWaitFor;

namespace {

QByteArray mountinfo() {
    QFile f(QStringLiteral("/proc/self/mountinfo"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(MemberMountDavfs, MountsReadsWritesAndUnmounts) {
    if (geteuid() != 0 || !QFile::exists(QStringLiteral("/dev/fuse")) ||
        QStandardPaths::findExecutable(QStringLiteral("mount.davfs"), {"/usr/sbin", "/sbin"})
            .isEmpty())
        GTEST_SKIP() << "davfs2 needs root, /dev/fuse and mount.davfs";
    if (const QString why = vq::test::NginxDav::missing(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);

    QTemporaryDir tmp;
    const QString served = tmp.filePath(QStringLiteral("served"));
    const QString share = served + QStringLiteral("/Team Q");
    ASSERT_TRUE(QDir().mkpath(share));
    {
        QFile f(share + QStringLiteral("/hello.txt"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("hello from the host\n");
    }
    vq::test::NginxDav nginx;
    ASSERT_TRUE(nginx.start(served));

    const QString home = tmp.filePath(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(home));
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", home.toUtf8());
    QStringList log;
    DavHostMemberMount::Parts parts;
    parts.mounter = std::make_shared<webdav::DavfsMounter>();
    parts.log = [&](const QString& l) { log << l; };
    parts.home = home;
    auto mount = std::make_unique<DavHostMemberMount>(std::move(parts));

    const auto path = *qtRun(
        mount->ensure(QStringLiteral("127.0.0.1"), HostMemberDirInfo{QStringLiteral("Team Q"), {}}),
        120'000);
    const QString point = home + QStringLiteral("/.corvane-host/Team Q");
    ASSERT_EQ(path.value_or(QString()), point) << log.join(u'\n').toStdString();
    EXPECT_EQ(log.last(), QStringLiteral("§6bz-121 host member folder mounted: "
                                         "http://127.0.0.1:9800/Team%20Q/ -> ") +
                              point);
    EXPECT_TRUE(webdav::mountinfoHasMountAt(mountinfo(), point));
    {
        QFile f(point + QStringLiteral("/hello.txt"));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), "hello from the host\n");
        QFile w(point + QStringLiteral("/from-member.txt"));
        ASSERT_TRUE(w.open(QIODevice::WriteOnly));
        w.write("written by the member\n");
    }

    // reset() unmounts (davfs2 sends what it cached on the way).
    mount->reset();
    ASSERT_TRUE(qtRun(mount->settle(), 120'000));
    EXPECT_FALSE(webdav::mountinfoHasMountAt(mountinfo(), point));
    // davfs2's daemon may still be sending its cache when the unmount returns.
    QFile landed(share + QStringLiteral("/from-member.txt"));
    ASSERT_TRUE(qtWaitFor([&] { return landed.size() == 22; }, 60'000));
    ASSERT_TRUE(landed.open(QIODevice::ReadOnly));
    EXPECT_EQ(landed.readAll(), "written by the member\n");

    // The host gone (davfs2 would mount it all the same): one failure line, and no second
    // attempt until reset().
    nginx.stop();
    log.clear();
    EXPECT_FALSE(*qtRun(
        mount->ensure(QStringLiteral("127.0.0.1"), HostMemberDirInfo{QStringLiteral("Team Q"), {}}),
        120'000));
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(
        log.first().startsWith(QStringLiteral("§6bz-121 host member folder mount failed: "
                                              "http://127.0.0.1:9800/Team%20Q/ (no answer from ")))
        << log.first().toStdString();
    EXPECT_FALSE(*qtRun(mount->ensure(QStringLiteral("127.0.0.1"),
                                      HostMemberDirInfo{QStringLiteral("Team Q"), {}})));
    EXPECT_EQ(log.size(), 1);
    mount.reset();
    qputenv("HOME", savedHome);
}

}  // namespace
