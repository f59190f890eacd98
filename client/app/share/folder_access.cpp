#include "share/folder_access.h"

#include <set>
#include <string>

#include "share/folder_acl_store.h"
#include "share/room_share_registry.h"
#include "util/json_fields.h"

namespace vq::app {

namespace jf = vq::app::json;

nlohmann::ordered_json folderAccessMessage(const QList<coordinator::DeviceShareGrant>& grants,
                                           const FolderAclStore& acl,
                                           const RoomShareRegistry& roomShares,
                                           const GuestShareLimits& limits) {
    using Json = nlohmann::ordered_json;
    Json guestAddrs = Json::array(), addrAccounts = Json::array();
    for (const auto& g : grants) {
        if (g.granteeIpv4 == u"0.0.0.0") continue;
        guestAddrs.push_back(jf::toStd(g.granteeIpv4));
        if (g.granteeAccountId == 0) continue;
        Json e;
        e["addr"] = jf::toStd(g.granteeIpv4);
        e["account"] = g.granteeAccountId;
        addrAccounts.push_back(std::move(e));
    }
    Json kept = Json::array();
    for (const QString& k : limits.kept) kept.push_back(jf::toStd(k));
    Json bounds = Json::array();
    std::set<std::string> bounded;
    const auto bound = [&](const std::string& share, qint64 quota, const Json& keep) {
        if (!bounded.insert(share).second) return;
        Json e;
        e["share"] = share;
        e["quota"] = quota;
        e["min_free"] = limits.minFree;
        e["kept"] = keep;
        bounds.push_back(std::move(e));
    };
    // A share nobody else may open needs no bounds (nor a count of its folder).
    const Json none = Json::array();
    for (const QString& share : acl.memberFolders())
        bound(jf::toStd(share), limits.memberQuota, kept);
    const Json rooms = roomShares.payload();
    for (const auto& r : rooms)
        if (!r.at("accounts").empty())
            bound(r.at("share").get<std::string>(), limits.roomQuota, none);
    const Json shared = acl.aclPayload();
    for (const auto& s : shared)
        if (!s.at("accounts").empty()) bound(s.at("share").get<std::string>(), 0, none);
    Json msg;
    msg["guest_addrs"] = std::move(guestAddrs);
    msg["addr_accounts"] = std::move(addrAccounts);
    msg["acl"] = acl.aclPayload();
    msg["files"] = acl.fileAclPayload();
    msg["rooms"] = rooms;
    msg["limits"] = std::move(bounds);
    return msg;
}

}  // namespace vq::app
