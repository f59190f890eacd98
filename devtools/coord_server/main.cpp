// coord_dev_server --listen ADDR:PORT (repeatable; default 127.0.0.1:8443) --data DIR
//                  [--require-token]
#include <QCoreApplication>
#include <QHostAddress>
#include <QStringList>

#include <cstdio>

#include "coord_server.h"
#include "tls_material.h"

namespace {

bool parseListen(const QString& s, QHostAddress* a, quint16* port) {
    int colon = s.lastIndexOf(':');
    if (colon <= 0) return false;
    QString host = s.left(colon);
    if (host.startsWith('[') && host.endsWith(']')) host = host.mid(1, host.size() - 2);
    bool ok = false;
    uint p = s.mid(colon + 1).toUInt(&ok);
    if (!ok || p > 65535 || !a->setAddress(host)) return false;
    *port = quint16(p);
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: coord_dev_server [--listen ADDR:PORT]... --data DIR [--require-token]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList listens;
    coord::Options opt;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--listen" && i + 1 < args.size())
            listens << args[++i];
        else if (args[i] == "--data" && i + 1 < args.size())
            opt.dataDir = args[++i];
        else if (args[i] == "--require-token")
            opt.requireToken = true;
        else
            return usage();
    }
    if (opt.dataDir.isEmpty()) return usage();
    if (listens.isEmpty()) listens << "127.0.0.1:8443";
    QList<QPair<QHostAddress, quint16>> addrs;
    for (const auto& l : listens) {
        QHostAddress a;
        quint16 p;
        if (!parseListen(l, &a, &p)) {
            std::fprintf(stderr, "coord_dev_server: bad --listen %s\n", qPrintable(l));
            return 2;
        }
        addrs.append({a, p});
    }
    coord::CoordServer server(opt);
    QString error;
    if (!server.open(&error)) {
        std::fprintf(stderr, "coord_dev_server: %s\n", qPrintable(error));
        return 1;
    }
    QList<QHostAddress> hosts;
    for (const auto& a : addrs) hosts << a.first;
    QSslConfiguration tls;
    if (!coord::prepareTls(opt.dataDir, hosts, &tls, &error)) {
        std::fprintf(stderr, "coord_dev_server: %s\n", qPrintable(error));
        return 1;
    }
    qhttp::Server http;
    http.setTlsConfiguration(tls);
    http.setHandler([&](qhttp::Exchange* e) { server.handle(e); });
    for (int i = 0; i < addrs.size(); ++i) {
        if (!http.listen(addrs[i].first, addrs[i].second)) {
            std::fprintf(stderr, "coord_dev_server: cannot listen on %s: %s\n",
                         qPrintable(listens[i]), qPrintable(http.errorString()));
            return 1;
        }
        QString host = addrs[i].first.protocol() == QAbstractSocket::IPv6Protocol
                           ? "[" + addrs[i].first.toString() + "]"
                           : addrs[i].first.toString();
        std::printf("coord_dev_server: listening on https://%s:%u\n", qPrintable(host),
                    unsigned(http.serverPort(i)));
    }
    std::printf("coord_dev_server: CA %s/ca.pem\n", qPrintable(opt.dataDir));
    std::fflush(stdout);
    return app.exec();
}
