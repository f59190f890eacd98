#pragma once
// nginx serving a folder over WebDAV (its DAV module with dav-ext) on 127.0.0.1:9800 of
// the test's private namespace, every path of its own inside a temporary folder; stopped
// and waited for when the object goes.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "qt_testutil.h"

namespace vq::test {

class NginxDav {
  public:
    static constexpr const char* kModule = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so";

    // Why this machine cannot run it, or "".
    static QString missing() {
        if (QStandardPaths::findExecutable(QStringLiteral("nginx"), {"/usr/sbin", "/usr/bin"})
                .isEmpty())
            return QStringLiteral("nginx is not installed");
        if (!QFile::exists(QString::fromLatin1(kModule)))
            return QStringLiteral("nginx dav-ext is not installed");
        return {};
    }

    // Serves `root`; `locations` come before the catch-all DAV location.
    bool start(const QString& root, const QString& locations = {}) {
        const QString conf = work_.filePath(QStringLiteral("nginx.conf"));
        QFile f(conf);
        if (!f.open(QIODevice::WriteOnly)) return false;
        f.write(
            QStringLiteral(
                "load_module %1;\nuser root;\nworker_processes 1;\ndaemon off;\n"
                "pid %2/nginx.pid;\nerror_log %2/nginx.err;\nevents { worker_connections 64; }\n"
                "http {\n  access_log off;\n  client_body_temp_path %2/body;\n"
                "  proxy_temp_path %2/proxy;\n  fastcgi_temp_path %2/fcgi;\n"
                "  uwsgi_temp_path %2/uwsgi;\n  scgi_temp_path %2/scgi;\n"
                "  server {\n    listen 127.0.0.1:9800;\n    root %3;\n%4"
                "    location / { dav_methods PUT DELETE MKCOL COPY MOVE;"
                " dav_ext_methods PROPFIND OPTIONS; create_full_put_path off; }\n  }\n}\n")
                .arg(QString::fromLatin1(kModule), work_.path(), root, locations)
                .toUtf8());
        f.close();
        process_.start(QStringLiteral("nginx"), {QStringLiteral("-c"), conf});
        if (!process_.waitForStarted()) return false;
        return qtWaitFor(
            [] {
                QTcpSocket s;
                s.connectToHost(QStringLiteral("127.0.0.1"), 9800);
                const bool ok = s.waitForConnected(500);
                s.abort();
                return ok;
            },
            30'000);
    }

    void stop() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.terminate();
        if (!process_.waitForFinished(10'000)) {
            process_.kill();
            process_.waitForFinished(10'000);
        }
    }
    ~NginxDav() { stop(); }

  private:
    QTemporaryDir work_;
    QProcess process_;
};

}  // namespace vq::test
