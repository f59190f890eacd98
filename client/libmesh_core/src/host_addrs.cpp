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

bool is_overlay(const QHostAddress& addr) {
    QHostAddress a = plain(addr);
    if (a.protocol() == QAbstractSocket::IPv4Protocol) return in_overlay_v4(a.toIPv4Address());
    if (a.protocol() == QAbstractSocket::IPv6Protocol) {
        Q_IPV6ADDR raw = a.toIPv6Address();
        in6_addr v6{};
        std::memcpy(&v6, raw.c, 16);
        return in_overlay_v6(v6);
    }
    return false;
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

bool is_local_address(const QHostAddress& addr) {
    QHostAddress a = plain(addr);
    if (a.isLoopback()) return true;
    for (const auto& h : host_addresses())
        if (plain(h) == a) return true;
    return false;
}

}  // namespace vq::core
