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

struct AccessTables {
    std::set<uint32_t> guest_addrs;                   // overlay IPv4, host order
    std::map<uint32_t, uint32_t> addr_accounts;       // overlay IPv4 -> account
    std::map<std::string, std::set<uint32_t>> acl;    // share name or path -> accounts
    std::map<std::string, std::set<uint32_t>> rooms;  // share name or path -> accounts
    std::map<uint32_t, std::set<std::string>> files;  // account -> "<share>/<rel>"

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
