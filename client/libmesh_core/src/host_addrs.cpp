#include "host_addrs.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

#include "vq/common/overlay.h"

namespace vq::core {

QList<QHostAddress> host_addresses() {
    QList<QHostAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
        QHostAddress a(i->ifa_addr);
        a.setScopeId(QString());
        if (!out.contains(a)) out.append(a);
    }
    ::freeifaddrs(list);
    return out;
}

namespace {

// IPv4 as ::ffff:a.b.c.d, as the caller rule takes it.
in6_addr in6_of(const QHostAddress& addr) {
    const QHostAddress a = plain(addr);
    if (a.protocol() == QAbstractSocket::IPv4Protocol) return v4_mapped(a.toIPv4Address());
    in6_addr v6{};
    if (a.protocol() != QAbstractSocket::IPv6Protocol) return v6;
    Q_IPV6ADDR raw = a.toIPv6Address();
    std::memcpy(&v6, raw.c, 16);
    return v6;
}

}  // namespace

bool is_overlay(const QHostAddress& addr) {
    const QHostAddress a = plain(addr);
    if (a.protocol() == QAbstractSocket::IPv4Protocol) return device_overlay_v4(a.toIPv4Address());
    if (a.protocol() == QAbstractSocket::IPv6Protocol) return overlay_vid(in6_of(a)).has_value();
    return false;
}

CallerOrigin caller_origin_of(const QHostAddress& peer, const QHostAddress& local,
                              const QString& ingress) {
    return caller_origin_now({in6_of(peer), in6_of(local), ingress.toStdString()});
}

QList<QHostAddress> overlay_addresses(const QList<QHostAddress>& all) {
    QList<QHostAddress> out;
    for (const auto& a : all)
        if (is_overlay(a)) out.append(plain(a));
    return out;
}

QHostAddress plain(const QHostAddress& a) {
    bool ok = false;
    quint32 v4 = a.toIPv4Address(&ok);
    if (ok && a.protocol() == QAbstractSocket::IPv6Protocol) return QHostAddress(v4);
    return a;
}

}  // namespace vq::core
