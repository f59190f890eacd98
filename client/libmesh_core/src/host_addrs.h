#pragma once
// Addresses of this host's interfaces: which ones the servers bind (overlay
// addresses), and whether a caller's address is one of ours (a local process).
#include <QHostAddress>
#include <QList>

namespace vq::core {

// Every address on the host's interfaces (IPv4 and IPv6), loopback included.
QList<QHostAddress> host_addresses();
// Those inside 100.64.0.0/10 or fd2f:9c0a:71e4::/48.
QList<QHostAddress> overlay_addresses(const QList<QHostAddress>& all);
bool is_overlay(const QHostAddress& a);
// An IPv4-mapped IPv6 address as plain IPv4; others unchanged.
QHostAddress plain(const QHostAddress& a);
// Loopback or an address of this host, read from the kernel now.
bool is_local_address(const QHostAddress& a);

}  // namespace vq::core
