#include "talk/webdav_tables.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include "vq/common/overlay.h"

namespace vq::helper::talk::webdav {

namespace {

template <typename T>
struct Table {
    std::mutex mu;
    T value;

    void replace(T next) {
        std::lock_guard lk(mu);
        value.swap(next);
        // the old content goes with `next` after the lock is released
    }
    T copy() {
        std::lock_guard lk(mu);
        return value;
    }
};

Table<GuestAccounts> g_guest_accounts;
Table<FolderAcl> g_folder_acl;
Table<FileAcl> g_file_acl;
Table<RoomShares> g_room_shares;
Table<GuestSources> g_guest_sources;

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    if (text.size() > INET6_ADDRSTRLEN) return std::nullopt;
    std::string s(text);
    IpAddress a;
    if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
    a.v6 = true;
    if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
    return std::nullopt;
}

IpAddress IpAddress::from_v4(uint32_t host_order) {
    IpAddress a;
    uint32_t n = htonl(host_order);
    std::memcpy(a.bytes.data(), &n, 4);
    return a;
}

IpAddress IpAddress::from_v6(const in6_addr& v6) {
    IpAddress a;
    a.v6 = true;
    std::memcpy(a.bytes.data(), &v6, 16);
    return a;
}

std::string IpAddress::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

void set_guest_accounts(const std::vector<std::pair<IpAddress, uint32_t>>& pairs) {
    GuestAccounts next;
    for (const auto& [addr, account] : pairs) next[addr] = account;
    g_guest_accounts.replace(std::move(next));
}

void set_folder_acl(const std::vector<std::pair<std::string, std::vector<uint32_t>>>& entries) {
    FolderAcl next;
    for (const auto& [share, accounts] : entries)
        next[share] = std::set<uint32_t>(accounts.begin(), accounts.end());
    g_folder_acl.replace(std::move(next));
}

void set_file_acl(const std::vector<std::pair<uint32_t, std::vector<std::string>>>& entries) {
    FileAcl next;
    for (const auto& [account, paths] : entries) {
        std::set<std::string> keys;
        for (std::string p : paths) {
            for (char& c : p)
                if (c == '\\') c = '/';
            size_t start = p.find_first_not_of('/');
            if (start == std::string::npos) continue;
            std::string_view rest(p);
            rest.remove_prefix(start);
            size_t slash = rest.find('/');
            if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) continue;
            keys.insert(file_key(rest.substr(0, slash), rest.substr(slash + 1)));
        }
        next[account] = std::move(keys);
    }
    g_file_acl.replace(std::move(next));
}

void set_room_shares(const std::vector<std::pair<std::string, RoomShare>>& entries) {
    RoomShares next;
    for (const auto& [share, room] : entries) next[share] = room;
    g_room_shares.replace(std::move(next));
}

void set_guest_sources(const std::vector<wg::PeerConfig>& peers) {
    GuestSources next;
    for (const auto& p : peers) {
        auto src = p.source_ipv4();
        if (!src) continue;
        next[IpAddress::from_v6(vq::overlay_ipv6(p.virtual_id))] = *src;
    }
    g_guest_sources.replace(std::move(next));
}

GuestAccounts guest_accounts() {
    return g_guest_accounts.copy();
}
FolderAcl folder_acl() {
    return g_folder_acl.copy();
}
FileAcl file_acl() {
    return g_file_acl.copy();
}
RoomShares room_shares() {
    return g_room_shares.copy();
}
GuestSources guest_sources() {
    return g_guest_sources.copy();
}

}  // namespace vq::helper::talk::webdav
