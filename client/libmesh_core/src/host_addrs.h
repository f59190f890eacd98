#pragma once
// Addresses of this host's interfaces: which ones the servers bind (overlay
// addresses), and who a caller is (a local process, a device of the tunnel, or nobody).
#include <QHostAddress>
#include <QList>
#include <QString>

#include "vq/common/caller_origin.h"

namespace vq::core {

// Every address on the host's interfaces (IPv4 and IPv6), loopback included.
QList<QHostAddress> host_addresses();
// Those that are a device's overlay address: inside 100.64.0.0/10 (not its network
// address) or fd2f:9c0a:71e4::/96.
QList<QHostAddress> overlay_addresses(const QList<QHostAddress>& all);
bool is_overlay(const QHostAddress& a);
// An IPv4-mapped IPv6 address as plain IPv4; others unchanged.
QHostAddress plain(const QHostAddress& a);
// Who calls, by the rule of vq/common/caller_origin.h, from a connection's peer and
// local addresses and the interface it came in on.
CallerOrigin caller_origin_of(const QHostAddress& peer, const QHostAddress& local,
                              const QString& ingress);

}  // namespace vq::core
