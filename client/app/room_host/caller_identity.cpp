#include "room_host/caller_identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include "util/user_account.h"
#include "vq/common/caller_origin.h"
#include "vq/common/tcp_owner.h"

namespace vq::app {

namespace {

QHostAddress plain(const QHostAddress& a) {
    bool mapped = false;
    const quint32 v4 = a.toIPv4Address(&mapped);
    if (mapped && a.protocol() == QAbstractSocket::IPv6Protocol) return QHostAddress(v4);
    return a;
}

// IPv4 as ::ffff:a.b.c.d, as the caller rule takes it.
in6_addr in6Of(const QHostAddress& a) {
    const QHostAddress p = plain(a);
    if (p.protocol() == QAbstractSocket::IPv4Protocol) return v4_mapped(p.toIPv4Address());
    in6_addr out{};
    if (p.protocol() != QAbstractSocket::IPv6Protocol) return out;
    const Q_IPV6ADDR q = p.toIPv6Address();
    std::memcpy(out.s6_addr, q.c, sizeof out.s6_addr);
    return out;
}

std::optional<uid_t> sudoUid() {
    const QByteArray name = qgetenv("SUDO_USER");
    if (name.isEmpty()) return std::nullopt;
    const auto account = userAccountByName(QString::fromLocal8Bit(name));
    if (!account || !*account) return std::nullopt;
    return (*account)->uid;
}

}  // namespace

CallerIdentity callerIdentity(const QHostAddress& peer, const QHostAddress& local,
                              const QString& ingress) {
    ConnectionFacts facts;
    facts.peer = in6Of(peer);
    facts.local = in6Of(local);
    facts.ingress = ingress.toStdString();
    const CallerOrigin origin = caller_origin_now(facts);
    CallerIdentity out;
    out.local = origin.local();
    if (origin.vid) out.vid = qint64(*origin.vid);
    return out;
}

bool loopbackCallerIsThisDevice(const QHostAddress& local, quint16 localPort,
                                const QHostAddress& peer, quint16 peerPort) {
    const QHostAddress l = plain(local), p = plain(peer);
    Result<uid_t> owner = std::unexpected(Error("no address"));
    if (l.protocol() == QAbstractSocket::IPv4Protocol &&
        p.protocol() == QAbstractSocket::IPv4Protocol) {
        sockaddr_in ls{}, ps{};
        ls.sin_family = ps.sin_family = AF_INET;
        ls.sin_addr.s_addr = htonl(l.toIPv4Address());
        ps.sin_addr.s_addr = htonl(p.toIPv4Address());
        ls.sin_port = htons(localPort);
        ps.sin_port = htons(peerPort);
        owner = vq::net::tcp_peer_uid(ls, ps);
    } else if (l.protocol() == QAbstractSocket::IPv6Protocol &&
               p.protocol() == QAbstractSocket::IPv6Protocol) {
        sockaddr_in6 ls{}, ps{};
        ls.sin6_family = ps.sin6_family = AF_INET6;
        const Q_IPV6ADDR la = l.toIPv6Address(), pa = p.toIPv6Address();
        std::memcpy(&ls.sin6_addr, la.c, 16);
        std::memcpy(&ps.sin6_addr, pa.c, 16);
        ls.sin6_port = htons(localPort);
        ps.sin6_port = htons(peerPort);
        owner = vq::net::tcp_peer_uid(ls, ps);
    }
    if (!owner) return false;
    if (*owner == ::getuid() || *owner == 0) return true;
    const auto sudo = sudoUid();
    return sudo && *owner == *sudo;
}

}  // namespace vq::app
