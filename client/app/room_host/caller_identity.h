#pragma once
// Who is calling the room host, from what the connection proves (the rule of
// vq/common/caller_origin.h): a device of the mesh, by the vid its overlay IPv6 address
// carries when its packets came through the tunnel; a local caller, from any address of
// this machine, which the server takes as this device only from a socket owned by the
// app's own user, root, or the user the app was started for with sudo; or a stranger.
#include <QHostAddress>
#include <QString>

#include <optional>

namespace vq::app {

struct CallerIdentity {
    std::optional<qint64> vid;  // a device of the mesh
    bool local = false;         // a process of this machine (no vid)
};

// `ingress`: the interface the connection came in on ("" when not known).
CallerIdentity callerIdentity(const QHostAddress& peer, const QHostAddress& local,
                              const QString& ingress);
// True when the socket at `peer` connected to `local` belongs to the app's user, root or
// SUDO_USER (the kernel's socket table says who owns it).
bool loopbackCallerIsThisDevice(const QHostAddress& local, quint16 localPort,
                                const QHostAddress& peer, quint16 peerPort);

}  // namespace vq::app
