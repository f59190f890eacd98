#pragma once
// Which devices of the coordination server's list become peers of the tunnel. The daemon
// routes every peer's address into the tunnel, so a hostile or broken server could pull
// any destination of this computer into the mesh, the server's own address included,
// after which this device would never reach the server again. A device becomes a peer
// only with the addresses its virtual id owns on the overlay:
//
//   - the virtual id lies in 1-4194303 (0 and higher ids alias other overlay addresses);
//   - its "ipv4", when given, is the overlay address of that id;
//   - that address is not this device's own, not the coordination server's and not a
//     relay's;
//   - no earlier device of the list has the same id.
//
// The daemon checks the same again; the app checks first so that the server's address,
// which only the app knows, is never even sent.
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/service_client.h"

namespace vq::app {

inline constexpr qint64 kMaxOverlayVid = (qint64(1) << 22) - 1;
// The daemon takes the whole peer list in one request of at most 4 MiB: 10,000 peers
// with 8 endpoints each stay under it (about 370 bytes a peer at most). A longer device
// list is not applied at all, and the user is told; further endpoints of a peer go.
inline constexpr qint64 kMaxDevices = 10'000;
inline constexpr int kMaxPeerEndpoints = 8;

struct PeerCheckContext {
    QString ownIpv4;            // this device's overlay address; empty: not known yet
    QSet<quint32> neverRouted;  // the coordination server's and the relays' IPv4 addresses
};

struct PeerCheckResult {
    QList<service_client::PeerConfig> peers;  // in list order, kMaxPeerEndpoints each at most
    QStringList dropped;                      // one line per peer left out, with the reason
};

PeerCheckResult checkPeerRecords(const QList<service_client::PeerConfig>& list,
                                 const PeerCheckContext& context);

// Whether the server's idea of this device's own overlay address can be used: a dotted
// address inside 100.64.0.0/10 other than 100.64.0.0. Empty when it can, else the reason.
QString ownAddressRefusal(const QString& listed);

// The IPv4 addresses of the coordination server's host (its origin's host when that is
// an address, else what the resolver answers; nothing when it does not within 5 s).
QCoro::Task<QSet<quint32>> coordinationServerIpv4s();

// The dotted IPv4 address as a number; none for anything else.
std::optional<quint32> dottedIpv4(const QString& text);

}  // namespace vq::app
