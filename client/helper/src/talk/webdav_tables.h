#pragma once
// Process-wide access tables of the folder-sharing service. Each table is replaced whole
// by its setter under its own lock; a new daemon starts with empty tables.
#include <netinet/in.h>

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vq/common/rel_path.h"
#include "vq/schema/peer_records.h"

namespace vq::helper::talk::webdav {

// An IPv4 or IPv6 address as a map key.
struct IpAddress {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // IPv4 in the first four, network order

    auto operator<=>(const IpAddress&) const = default;
    static std::optional<IpAddress> parse(std::string_view text);  // dotted v4 or v6 text
    static IpAddress from_v4(uint32_t host_order);
    static IpAddress from_v6(const in6_addr& a);
    std::string text() const;
};

struct RoomShare {
    std::string room;
    std::string host;
    std::string device;
    std::set<uint32_t> accounts;
    std::string parent;
    bool operator==(const RoomShare&) const = default;
};

using GuestAccounts = std::map<IpAddress, uint32_t>;
using FolderAcl = std::map<std::string, std::set<uint32_t>>;
using FileAcl = std::map<uint32_t, std::set<std::string>>;
using RoomShares = std::map<std::string, RoomShare>;
using GuestSources = std::map<IpAddress, uint32_t>;  // peer overlay IPv6 -> IPv4 (host order)

// A later entry for the same key replaces an earlier one (no union).
void set_guest_accounts(const std::vector<std::pair<IpAddress, uint32_t>>& pairs);
void set_folder_acl(const std::vector<std::pair<std::string, std::vector<uint32_t>>>& entries);
void set_file_acl(const std::vector<std::pair<uint32_t, std::vector<std::string>>>& entries);
void set_room_shares(const std::vector<std::pair<std::string, RoomShare>>& entries);
void set_guest_sources(const std::vector<wg::PeerConfig>& peers);

using vq::file_key;

// Copies of the current tables (for inspection; the daemon itself does not read them).
GuestAccounts guest_accounts();
FolderAcl folder_acl();
FileAcl file_acl();
RoomShares room_shares();
GuestSources guest_sources();

}  // namespace vq::helper::talk::webdav
