#include "room_host/caller_identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include "util/user_account.h"
#include "vq/common/overlay.h"
#include "vq/common/tcp_owner.h"

namespace vq::app {

namespace {

QHostAddress plain(const QHostAddress& a) {
    bool mapped = false;
    const quint32 v4 = a.toIPv4Address(&mapped);
    if (mapped && a.protocol() == QAbstractSocket::IPv6Protocol) return QHostAddress(v4);
    return a;
}

std::optional<uid_t> sudoUid() {
    const QByteArray name = qgetenv("SUDO_USER");
    if (name.isEmpty()) return std::nullopt;
    const auto account = userAccountByName(QString::fromLocal8Bit(name));
    if (!account || !*account) return std::nullopt;
    return (*account)->uid;
}

}  // namespace

std::optional<qint64> vidFromPeer(const QHostAddress& peer) {
    if (peer.protocol() != QAbstractSocket::IPv6Protocol) return std::nullopt;
    bool mapped = false;
    peer.toIPv4Address(&mapped);
    if (mapped) return std::nullopt;
    const Q_IPV6ADDR q = peer.toIPv6Address();
    in6_addr a{};
    std::memcpy(a.s6_addr, q.c, sizeof a.s6_addr);
    if (const std::optional<uint32_t> vid = overlay_vid(a)) return qint64(*vid);
    return std::nullopt;
}

bool isLoopbackPeer(const QHostAddress& peer) {
    return plain(peer).isLoopback();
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
