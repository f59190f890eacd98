// The share listing against real WebDAV servers serving one folder in this test's
// private namespace: ours (the core library through mesh_core_serve) on 127.0.0.1,
// rclone on 127.0.0.2 and nginx with dav-ext on 127.0.0.3, all on port 9800.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "qt_testutil.h"
#include "testutil.h"
#include "webdav_client/dav_shares.h"

using namespace vq::app::webdav;
using vq::test::qtRun;
using vq::test::qtWaitFor;

namespace {

const QStringList kShares = {QStringLiteral("Backups"), QStringLiteral("My Files"),
                             QStringLiteral("Photos"), QStringLiteral("사진")};

// A server process, stopped and waited for when the test ends.
struct Server {
    QProcess process;
    ~Server() {
        if (process.state() == QProcess::NotRunning) return;
        process.terminate();
        if (!process.waitForFinished(10'000)) {
            process.kill();
            process.waitForFinished(10'000);
        }
    }
};

bool listening(const QString& address) {
    QTcpSocket s;
    s.connectToHost(address, 9800);
    const bool ok = s.waitForConnected(500);
    s.abort();
    return ok;
}

QStringList sorted(QStringList l) {
    l.sort();
    return l;
}

TEST(ShareListingServers, OursRcloneAndNginxDavExtListTheSameShares) {
    for (const char* tool : {"rclone", "nginx"})
        if (QStandardPaths::findExecutable(QString::fromUtf8(tool), {"/usr/bin", "/usr/sbin"})
                .isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    const QString module = QStringLiteral("/usr/lib/nginx/modules/ngx_http_dav_ext_module.so");
    if (!QFile::exists(module)) GTEST_SKIP() << "nginx dav-ext is not installed";

    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString root = tmp.filePath(QStringLiteral("root"));
    for (const QString& s : kShares) {
        ASSERT_TRUE(QDir().mkpath(root + u'/' + s));
        QFile f(root + u'/' + s + QStringLiteral("/inside.txt"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }

    // Ours.
    Server ours;
    QStringList args = {QStringLiteral("--app-dir"), tmp.filePath(QStringLiteral("app")),
                        QStringLiteral("--lib"),
                        QString::fromStdString(
                            vq::test::build_path("client/libmesh_core/libmesh_core.so").string())};
    for (const QString& s : kShares)
        args << QStringLiteral("--call")
             << QStringLiteral(
                    "vq_share_register {\"path\":\"%1\",\"peers\":\"account\",\"listen\":"
                    "\"\",\"user\":\"\",\"pass\":\"\",\"origin\":\"user\"}")
                    .arg(root + u'/' + s);
    QDir().mkpath(tmp.filePath(QStringLiteral("app")));
    ours.process.start(QString::fromStdString(
                           vq::test::build_path("client/libmesh_core/mesh_core_serve").string()),
                       args);
    ASSERT_TRUE(ours.process.waitForStarted());
    // Every share is registered once it says "ready".
    QByteArray said;
    ASSERT_TRUE(qtWaitFor(
        [&] {
            said += ours.process.readAllStandardOutput();
            return said.contains("ready");
        },
        30'000))
        << said.toStdString();

    // rclone.
    Server rclone;
    rclone.process.start(QStringLiteral("rclone"),
                         {QStringLiteral("--config"), QStringLiteral("/nonexistent"),
                          QStringLiteral("serve"), QStringLiteral("webdav"),
                          QStringLiteral("--addr"), QStringLiteral("127.0.0.2:9800"), root});
    ASSERT_TRUE(rclone.process.waitForStarted());

    // nginx with dav-ext, in the foreground, every path of its own inside the test folder.
    const QString conf = tmp.filePath(QStringLiteral("nginx.conf"));
    {
        QFile f(conf);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        const QString t = tmp.path();
        f.write(QStringLiteral(
                    "load_module %1;\n"
                    "user root;\nworker_processes 1;\ndaemon off;\npid %2/nginx.pid;\n"
                    "error_log %2/nginx.err;\nevents { worker_connections 64; }\n"
                    "http {\n  access_log off;\n  client_body_temp_path %2/body;\n"
                    "  proxy_temp_path %2/proxy;\n  fastcgi_temp_path %2/fcgi;\n"
                    "  uwsgi_temp_path %2/uwsgi;\n  scgi_temp_path %2/scgi;\n"
                    "  server {\n    listen 127.0.0.3:9800;\n    root %3;\n"
                    "    location / { dav_ext_methods PROPFIND OPTIONS; autoindex on; }\n  }\n}\n")
                    .arg(module, t, root)
                    .toUtf8());
    }
    Server nginx;
    nginx.process.start(QStringLiteral("nginx"), {QStringLiteral("-c"), conf});
    ASSERT_TRUE(nginx.process.waitForStarted());

    DavShareLister lister;
    for (const char* host : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        SCOPED_TRACE(host);
        const QString h = QString::fromUtf8(host);
        ASSERT_TRUE(qtWaitFor([&] { return listening(h); }, 30'000));
        const auto names = qtRun(listShares(lister, h));
        ASSERT_TRUE(names);
        ASSERT_TRUE(names->has_value()) << names->error().toStdString();
        EXPECT_EQ(sorted(names->value()), kShares);
        const auto drives = qtRun(remoteShares(lister, h));
        ASSERT_TRUE(drives && *drives);
        EXPECT_EQ(sorted(**drives), kShares);
    }

    // A port where nothing listens: no answer, "HTTP" nowhere.
    const auto none = qtRun(listShares(lister, QStringLiteral("127.0.0.4")));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

}  // namespace
