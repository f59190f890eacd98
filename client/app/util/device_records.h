#pragma once
// The coordination server's device records, as the device list answer gives them. The
// chat room service and the screens read them as much as the synchronisation does, so
// they sit in the base library with the overlay addressing they use.
#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <optional>

namespace vq::app::coordinator {

using Json = nlohmann::ordered_json;

struct DeviceShareGrant {
    QString granteeIpv4;
    qint64 capabilities = 0;
    qint64 granteeAccountId = 0;
    QString granteeEmail;
    QString roomId;  // the room a room invitation opened it for; "" otherwise
    bool ai() const { return (capabilities & 8) != 0; }
    static DeviceShareGrant fromJson(const Json& j);
};

struct CrossMeshPeer {
    QString mySourceIpv4;
    qint64 virtualId = 0;  // low 32 bits
    QString wgPublicKey;
    QStringList endpoints;
    QString peerIpv4;
    QString origin;
    static CrossMeshPeer fromJson(const Json& j);
};

struct RemoteDevice {
    qint64 virtualId = 0;
    QString wgPublicKey;
    QStringList endpoints;  // IPv4 candidates as a.b.c.d:port
    qint64 relayRole = 0;
    QString deviceName;
    QString osInfo;
    std::optional<qint64> sharedFromAccount;
    QString sharedFromEmail;
    qint64 sharedCapabilities = 0;
    QString sharedOrigin;
    QString ipv4;
    std::optional<qint64> lastSeenAgoSecs;
    bool aiHost = false;
    bool aiHostServing = false;
    QList<CrossMeshPeer> crossMeshPeers;
    QList<DeviceShareGrant> shares;

    static RemoteDevice fromJson(const Json& j);  // throws json::FieldError

    bool isAndroidDevice() const;
    bool isIOSDevice() const;
    bool isMobileDevice() const { return isAndroidDevice() || isIOSDevice(); }
    bool hasWgKey() const;
    bool reachViaRoom() const;
    bool canBeExitNode() const;
    // The IPv4 the server lists, else the one computed from the vid.
    QString overlayAddress() const;
    // The listed IPv4, else the ULA; empty for vid 0 without one.
    QString dialAddress() const;
};

// "candidates": [{"addr": [bytes], "port": n}] → the IPv4 ones as "a.b.c.d:port".
QStringList endpointsFromCandidates(const Json& candidates);
// A usable WireGuard key: not empty and not 64 zeros.
bool usableKey(const QString& key);

}  // namespace vq::app::coordinator
