#pragma once
// Who is calling the room host, from what the connection proves. A device of the mesh
// is known by the vid in the last four bytes of its overlay IPv6 address, and only an
// address inside the overlay prefix fd2f:9c0a:71e4::/48 carries one. No vid means this
// device itself, which the server accepts only on loopback and only from a socket owned
// by the app's own user, root, or the user the app was started for with sudo.
#include <QHostAddress>

#include <optional>

namespace vq::app {

// The vid of an overlay IPv6 peer; none for anything else (IPv4 included).
std::optional<qint64> vidFromPeer(const QHostAddress& peer);
bool isLoopbackPeer(const QHostAddress& peer);
// True when the socket at `peer` connected to `local` belongs to the app's user, root or
// SUDO_USER (the kernel's socket table says who owns it).
bool loopbackCallerIsThisDevice(const QHostAddress& local, quint16 localPort,
                                const QHostAddress& peer, quint16 peerPort);

}  // namespace vq::app
