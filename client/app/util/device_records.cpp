#include "util/device_records.h"

#include "util/json_fields.h"
#include "util/overlay_address.h"

namespace vq::app::coordinator {

namespace jf = vq::app::json;

QStringList endpointsFromCandidates(const Json& candidates) {
    QStringList out;
    if (candidates.is_null()) return out;
    if (!candidates.is_array()) throw jf::FieldError("\"candidates\" is not a list");
    for (const auto& c : candidates) {
        const Json& addr = jf::list(c, "addr");
        if (addr.size() != 4) continue;  // IPv6 candidates are not used
        QStringList bytes;
        for (const auto& b : addr) bytes << QString::number(jf::truncNumber(b, "addr"));
        out << bytes.join('.') + ':' + QString::number(jf::integer(c, "port", 0));
    }
    return out;
}

bool usableKey(const QString& key) {
    return !key.isEmpty() && key != QString(64, '0');
}

DeviceShareGrant DeviceShareGrant::fromJson(const Json& j) {
    DeviceShareGrant g;
    g.granteeIpv4 = u32ToDottedIpv4(quint32(jf::number(j, "grantee_mesh_ipv4", 0)));
    g.capabilities = jf::number(j, "capabilities", 0);
    g.granteeAccountId = jf::number(j, "grantee_account_id", 0);
    g.granteeEmail = jf::text(j, "grantee_email");
    g.roomId = jf::text(j, "room_id");
    return g;
}

CrossMeshPeer CrossMeshPeer::fromJson(const Json& j) {
    CrossMeshPeer p;
    p.mySourceIpv4 = u32ToDottedIpv4(
        quint32(jf::truncNumber(jf::required(j, "my_source_ipv4"), "my_source_ipv4")));
    p.virtualId = qint64(quint32(jf::truncNumber(jf::required(j, "virtual_id"), "virtual_id")));
    p.wgPublicKey = jf::text(j, "wg_public_key");
    p.endpoints =
        endpointsFromCandidates(jf::member(j, "candidates") ? j.at("candidates") : Json());
    p.peerIpv4 =
        u32ToDottedIpv4(quint32(jf::truncNumber(jf::required(j, "peer_ipv4"), "peer_ipv4")));
    p.origin = jf::text(j, "origin");
    return p;
}

RemoteDevice RemoteDevice::fromJson(const Json& j) {
    RemoteDevice d;
    const Json& vid = jf::required(j, "virtual_id");
    if (!vid.is_number_integer()) throw jf::FieldError("\"virtual_id\" is not an integer");
    d.virtualId = jf::integer(j, "virtual_id", 0);
    d.wgPublicKey = jf::text(j, "wg_public_key");
    d.endpoints =
        endpointsFromCandidates(jf::member(j, "candidates") ? j.at("candidates") : Json());
    d.relayRole = jf::integer(j, "relay_role", 0);
    d.deviceName = jf::text(j, "device_name");
    d.osInfo = jf::text(j, "os_info");
    d.sharedFromAccount = jf::optInteger(j, "shared_from_account");
    d.sharedFromEmail = jf::text(j, "shared_from_email");
    d.sharedCapabilities = jf::number(j, "shared_capabilities", 0);
    d.sharedOrigin = jf::text(j, "shared_origin");
    d.ipv4 = jf::text(j, "ipv4");
    d.lastSeenAgoSecs = jf::optNumber(j, "last_seen_ago_secs");
    d.aiHost = jf::isTrue(j, "ai_host");
    d.aiHostServing = jf::isTrue(j, "ai_host_serving");
    for (const auto& p : jf::list(j, "cross_mesh_peers"))
        d.crossMeshPeers.append(CrossMeshPeer::fromJson(p));
    for (const auto& g : jf::list(j, "shares")) d.shares.append(DeviceShareGrant::fromJson(g));
    return d;
}

bool RemoteDevice::isAndroidDevice() const {
    return osInfo.toLower().startsWith(QStringLiteral("android"));
}

bool RemoteDevice::isIOSDevice() const {
    return osInfo.toLower().startsWith(QStringLiteral("ios"));
}

bool RemoteDevice::hasWgKey() const {
    return usableKey(wgPublicKey);
}

bool RemoteDevice::reachViaRoom() const {
    return sharedFromAccount.has_value() && sharedOrigin == QStringLiteral("room");
}

bool RemoteDevice::canBeExitNode() const {
    return relayRole != 0 && hasWgKey() && !isMobileDevice();
}

QString RemoteDevice::overlayAddress() const {
    if (!ipv4.isEmpty() && ipv4 != QStringLiteral("0.0.0.0")) return ipv4;
    return overlayAddressFor(virtualId);
}

QString RemoteDevice::dialAddress() const {
    if (!ipv4.isEmpty() && ipv4 != QStringLiteral("0.0.0.0")) return ipv4;
    if (virtualId == 0) return {};
    return ulaForVid(virtualId);
}

}  // namespace vq::app::coordinator
