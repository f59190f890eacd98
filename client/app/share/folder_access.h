#pragma once
// The folder-access message the core library's share server takes
// (vq_talk_set_folder_acl), built in one place from what this device knows: its share
// grants (who calls from which overlay address), the folder access store, the room
// shares, and the bounds of every share other accounts write into.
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

// What other accounts may keep in the shares they write here; the disk keeps the
// upload gate's floor free of all of them.
//   - A member folder has a quota of its own, apart from the room host's hourly
//     allowance: what it holds stays until the member removes it, so it is bounded by
//     what it holds, files the host's AI made there included.
//   - A room's share has one quota for the folder, whoever wrote what: the disk does not
//     say who put a file there, members replace and remove each other's files, and the
//     room's attachments and outputs lie there too; the folder's count from the disk is
//     what the share takes of the host's disk, after a restart as well.
//   - A folder this device's user shared with other accounts (per-share grants) keeps
//     only the floor: it is the user's own folder, often larger than any quota already.
struct GuestShareLimits {
    static constexpr qint64 kMemberQuota = 4'294'967'296;  // 4 GiB
    static constexpr qint64 kRoomQuota = 4'294'967'296;    // 4 GiB
    // The host's floor: other accounts' bytes stop while less than this is free.
    static constexpr qint64 kMinFree = 10'737'418'240;  // 10 GiB
    qint64 memberQuota = kMemberQuota;
    qint64 roomQuota = kRoomQuota;
    qint64 minFree = kMinFree;
    // What in a member folder is the host's: its records of the member's rooms
    // (MemberFolder::privateDirFor). The member reads it and never changes it.
    QStringList kept = {QStringLiteral(".corvane")};
};

// The message, keys in this order: "guest_addrs", "addr_accounts", "acl", "files",
// "rooms", "limits" ({"share", "quota", "min_free", "kept"}: each member folder, then
// each room share open to another account, then each other share open to one).
nlohmann::ordered_json folderAccessMessage(const QList<coordinator::DeviceShareGrant>& grants,
                                           const FolderAclStore& acl,
                                           const RoomShareRegistry& rooms,
                                           const GuestShareLimits& limits);

}  // namespace vq::app
