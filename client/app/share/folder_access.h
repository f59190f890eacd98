#pragma once
// The folder-access message the core library's share server takes
// (vq_talk_set_folder_acl), built in one place from what this device knows: its share
// grants (who calls from which overlay address), the folder access store, the room
// shares, and the bounds of the member folders other accounts write into.
//
// A member folder is a share open to FolderAclStore::kEveryMember (every member folder
// is, beside its member). Its bounds come from the store, not from a folder made in
// this run, so they reach the library with the first message after a start, before any
// guest is served.
#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include "util/device_records.h"

namespace vq::app {

class FolderAclStore;
class RoomShareRegistry;

// What another account may keep in its member folder here. The folder has a quota of
// its own, apart from the room host's hourly allowance: what it holds stays until the
// member removes it, so it is bounded by what it holds, files the host's AI made there
// included; and the disk keeps the upload gate's floor free of it.
struct MemberFolderLimits {
    static constexpr qint64 kQuota = 4'294'967'296;  // 4 GiB
    // The host's floor: other accounts' bytes stop while less than this is free.
    static constexpr qint64 kMinFree = 10'737'418'240;  // 10 GiB
    qint64 quota = kQuota;
    qint64 minFree = kMinFree;
    // What in a member folder is the host's: its records of the member's rooms
    // (MemberFolder::privateDirFor). The member reads it and never changes it.
    QStringList kept = {QStringLiteral(".corvane")};
};

// The message, keys in this order: "guest_addrs", "addr_accounts", "acl", "files",
// "rooms", "limits" ({"share", "quota", "min_free", "kept"} per member folder).
nlohmann::ordered_json folderAccessMessage(const QList<coordinator::DeviceShareGrant>& grants,
                                           const FolderAclStore& acl,
                                           const RoomShareRegistry& rooms,
                                           const MemberFolderLimits& limits);

}  // namespace vq::app
