#include "share/folder_access.h"

#include "share/folder_acl_store.h"
#include "share/room_share_registry.h"
#include "util/json_fields.h"

namespace vq::app {

namespace jf = vq::app::json;

nlohmann::ordered_json folderAccessMessage(const QList<coordinator::DeviceShareGrant>& grants,
                                           const FolderAclStore& acl,
                                           const RoomShareRegistry& rooms,
                                           const MemberFolderLimits& limits) {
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
    for (const QString& share : acl.memberFolders()) {
        Json e;
        e["share"] = jf::toStd(share);
        e["quota"] = limits.quota;
        e["min_free"] = limits.minFree;
        e["kept"] = kept;
        bounds.push_back(std::move(e));
    }
    Json msg;
    msg["guest_addrs"] = std::move(guestAddrs);
    msg["addr_accounts"] = std::move(addrAccounts);
    msg["acl"] = acl.aclPayload();
    msg["files"] = acl.fileAclPayload();
    msg["rooms"] = rooms.payload();
    msg["limits"] = std::move(bounds);
    return msg;
}

}  // namespace vq::app
