#pragma once
// Who may open which share. The app hands over one folder-access message; it becomes
// one immutable table set that replaces the previous one at once, so a request always
// sees one consistent set.
//
// Callers (decided from the socket alone, vq/common/caller_origin.h):
//   - local: loopback or an address of this host; served when the kernel names the
//     caller socket's owner as our user or root;
//   - guest: a device of the tunnel whose overlay IPv4 is in "guest_addrs", or whose
//     overlay IPv6 carries a vid that maps to one; its account comes from
//     "addr_accounts" (none: it sees nothing);
//   - own device: any other device of the tunnel; sees every share;
//   - anyone else is refused.
//
// A share may carry limits on what guests write into it (a member folder of another
// account): what the folder may hold, what its disk keeps free, and the paths inside it
// that guests may read but never change.
#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vq/common/error.h"

namespace vq::core {

// What guests may write into one share. The share server counts the folder's contents
// (folder_usage.h) and refuses a guest's change that would pass either bound (507).
struct FolderLimit {
    int64_t quota = 0;     // bytes the folder may hold; 0: no bound
    int64_t min_free = 0;  // bytes of its disk that guests' writes leave free
    // Paths inside the share ("a/b", normalised) that guests cannot change, nor anything
    // below them: the host's own records in a folder another account writes.
    std::vector<std::string> kept;
};

struct AccessTables {
    std::set<uint32_t> guest_addrs;                   // overlay IPv4, host order
    std::map<uint32_t, uint32_t> addr_accounts;       // overlay IPv4 -> account
    std::map<std::string, std::set<uint32_t>> acl;    // share name or path -> accounts
    std::map<std::string, std::set<uint32_t>> rooms;  // share name or path -> accounts
    std::map<uint32_t, std::set<std::string>> files;  // account -> "<share>/<rel>"
    std::map<std::string, FolderLimit> limits;        // share name or path -> its limit

    // Reads the folder-access message; wrong types fail the whole message.
    static Result<AccessTables> from_message(const nlohmann::json& msg);
};

enum class CallerKind { Local, OwnDevice, Guest, Refused };

struct Caller {
    CallerKind kind = CallerKind::Refused;
    std::optional<uint32_t> account;  // guests only
    std::string address;              // guests: the device's overlay IPv4, dotted
};

// The overlay part of the decision, for a device of the tunnel; `v4` / `v6` is the
// caller's address (only a device's range counts: fd2f:9c0a:71e4::/96, 100.64.0.0/10
// without its network address).
Caller classify_overlay_v4(uint32_t v4, const AccessTables& t);
Caller classify_overlay_v6(const in6_addr& v6, const AccessTables& t);

// What a guest of `account` may do with a share.
bool guest_may_open_share(const AccessTables& t, uint32_t account, const std::string& name,
                          const std::string& path);
// Whether a guest of `account` may open anything at all: a share or a single file.
bool guest_has_any_right(const AccessTables& t, uint32_t account);
// A guest may read single files its account was granted: key "<share>/<rel>".
bool guest_may_read_file(const AccessTables& t, uint32_t account, const std::string& key);
// The limit of a share (by name, else by path); none when it has none.
const FolderLimit* folder_limit(const AccessTables& t, const std::string& name,
                                const std::string& path);
// Whether a change at `rel` (below it too when `deep`) touches a kept path of `limit`:
// the path itself, something inside it, or (deep) a folder holding it. Names are
// compared without ASCII case, as a file system that ignores case would.
bool touches_kept(const FolderLimit& limit, const std::string& rel, bool deep);

class AccessStore {
  public:
    std::shared_ptr<const AccessTables> current() const;
    // False until the first message of this run: guests cannot be told from own devices.
    bool received() const;
    void replace(AccessTables next);

  private:
    mutable std::mutex mu_;  // guards tables_ and received_
    std::shared_ptr<const AccessTables> tables_ = std::make_shared<AccessTables>();
    bool received_ = false;
};

}  // namespace vq::core
