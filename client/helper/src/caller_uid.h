#pragma once
// Which local users the daemon's channel serves; the caller's uid comes from the
// kernel's socket table (vq/common/tcp_owner.h).
#include <netinet/in.h>
#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>

#include "vq/common/error.h"
#include "vq/common/tcp_owner.h"

namespace vq::helper::ipc {

using vq::net::tcp_peer_uid;

// Root is always served; others only when listed.
struct AccessPolicy {
    std::set<uid_t> uids;
    bool allows(uid_t uid) const { return uid == 0 || uids.contains(uid); }
};

inline constexpr const char* kAllowedUidsFile = "ipc_allowed_uids.json";
inline constexpr const char* kAllowedUidsEnv = "CORVANE_ALLOWED_UIDS";

// The daemon's callers: CORVANE_ALLOWED_UIDS ("1000,1001") when set, otherwise
// {"allowed_uids":[1000]} from the settings file in the daemon directory, which is
// trusted only when owned by this process's user and writable by nobody else.
// `note` receives a line worth logging about where the list came from.
AccessPolicy daemon_access_policy(const std::filesystem::path& daemon_dir, std::string* note);

// The agent serves its own user (and root).
AccessPolicy agent_access_policy();

}  // namespace vq::helper::ipc
