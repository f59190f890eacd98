#include "access.h"

#include <arpa/inet.h>

#include "vq/common/overlay.h"
#include "vq/common/rel_path.h"

namespace vq::core {

using json = nlohmann::json;

namespace {

std::optional<uint32_t> parse_v4(const json& j) {
    if (!j.is_string()) return std::nullopt;
    in_addr a{};
    if (::inet_pton(AF_INET, j.get_ref<const std::string&>().c_str(), &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}

std::optional<uint32_t> parse_account(const json& j) {
    if (!j.is_number_integer() && !j.is_number_unsigned()) return std::nullopt;
    if (j.is_number_integer() && j.get<int64_t>() < 0) return std::nullopt;
    uint64_t v = j.get<uint64_t>();
    if (v > UINT32_MAX) return std::nullopt;
    return uint32_t(v);
}

Result<void> read_share_lists(const json& msg, const char* key,
                              std::map<std::string, std::set<uint32_t>>* out) {
    auto it = msg.find(key);
    if (it == msg.end() || it->is_null()) return {};
    if (!it->is_array()) return fail(ErrorKind::InvalidData, std::string(key) + ": not a list");
    for (const auto& e : *it) {
        if (!e.is_object() || !e.contains("share") || !e["share"].is_string())
            return fail(ErrorKind::InvalidData, std::string(key) + ": entry without a share");
        auto& set = (*out)[e["share"].get<std::string>()];
        auto acc = e.find("accounts");
        if (acc == e.end() || acc->is_null()) continue;
        if (!acc->is_array())
            return fail(ErrorKind::InvalidData, std::string(key) + ": accounts not a list");
        for (const auto& a : *acc) {
            auto v = parse_account(a);
            if (!v) return fail(ErrorKind::InvalidData, std::string(key) + ": bad account");
            set.insert(*v);
        }
    }
    return {};
}

// A byte count of the message: a whole number from 0 up; absent or null is 0.
std::optional<int64_t> parse_bytes(const json& e, const char* key) {
    auto it = e.find(key);
    if (it == e.end() || it->is_null()) return 0;
    if (it->is_number_unsigned()) {
        const uint64_t v = it->get<uint64_t>();
        if (v > uint64_t(INT64_MAX)) return std::nullopt;
        return int64_t(v);
    }
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<int64_t>();
    return std::nullopt;
}

Result<void> read_limits(const json& msg, std::map<std::string, FolderLimit>* out) {
    auto it = msg.find("limits");
    if (it == msg.end() || it->is_null()) return {};
    if (!it->is_array()) return fail(ErrorKind::InvalidData, "limits: not a list");
    for (const auto& e : *it) {
        if (!e.is_object() || !e.contains("share") || !e["share"].is_string())
            return fail(ErrorKind::InvalidData, "limits: entry without a share");
        FolderLimit limit;
        auto quota = parse_bytes(e, "quota");
        auto min_free = parse_bytes(e, "min_free");
        if (!quota || !min_free) return fail(ErrorKind::InvalidData, "limits: bad byte count");
        limit.quota = *quota;
        limit.min_free = *min_free;
        if (auto kept = e.find("kept"); kept != e.end() && !kept->is_null()) {
            if (!kept->is_array()) return fail(ErrorKind::InvalidData, "limits: kept not a list");
            for (const auto& k : *kept) {
                if (!k.is_string()) return fail(ErrorKind::InvalidData, "limits: bad kept path");
                // A path inside the share: never the share itself, never one that climbs.
                std::string rel = normalize_rel(k.get<std::string>());
                const bool climbs = rel == ".." || rel.starts_with("../") ||
                                    rel.find("/../") != std::string::npos || rel.ends_with("/..");
                if (rel.empty() || climbs)
                    return fail(ErrorKind::InvalidData, "limits: bad kept path");
                limit.kept.push_back(std::move(rel));
            }
        }
        (*out)[e["share"].get<std::string>()] = std::move(limit);
    }
    return {};
}

// ASCII letters without case.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Whether `inner` is `outer` or lies below it (whole segments, names without case).
bool within_loosely(std::string_view inner, std::string_view outer) {
    if (inner.size() < outer.size()) return false;
    if (!same_name(inner.substr(0, outer.size()), outer)) return false;
    return inner.size() == outer.size() || inner[outer.size()] == '/';
}

Caller caller_of(CallerKind kind) {
    Caller c;
    c.kind = kind;
    return c;
}

bool listed(const std::map<std::string, std::set<uint32_t>>& m, const std::string& key,
            uint32_t account) {
    auto it = m.find(key);
    return it != m.end() && it->second.contains(account);
}

}  // namespace

Result<AccessTables> AccessTables::from_message(const json& msg) {
    if (!msg.is_object()) return fail(ErrorKind::InvalidData, "folder access: not an object");
    AccessTables t;
    if (auto it = msg.find("guest_addrs"); it != msg.end() && !it->is_null()) {
        if (!it->is_array()) return fail(ErrorKind::InvalidData, "guest_addrs: not a list");
        for (const auto& a : *it) {
            auto v = parse_v4(a);
            if (!v) return fail(ErrorKind::InvalidData, "guest_addrs: not an IPv4 address");
            t.guest_addrs.insert(*v);
        }
    }
    if (auto it = msg.find("addr_accounts"); it != msg.end() && !it->is_null()) {
        if (!it->is_array()) return fail(ErrorKind::InvalidData, "addr_accounts: not a list");
        for (const auto& e : *it) {
            if (!e.is_object()) return fail(ErrorKind::InvalidData, "addr_accounts: bad entry");
            auto addr = parse_v4(e.value("addr", json()));
            auto acc = parse_account(e.value("account", json()));
            if (!addr || !acc) return fail(ErrorKind::InvalidData, "addr_accounts: bad entry");
            t.addr_accounts[*addr] = *acc;
        }
    }
    if (auto r = read_share_lists(msg, "acl", &t.acl); !r) return std::unexpected(r.error());
    if (auto r = read_share_lists(msg, "rooms", &t.rooms); !r) return std::unexpected(r.error());
    if (auto r = read_limits(msg, &t.limits); !r) return std::unexpected(r.error());
    if (auto it = msg.find("files"); it != msg.end() && !it->is_null()) {
        if (!it->is_array()) return fail(ErrorKind::InvalidData, "files: not a list");
        for (const auto& e : *it) {
            if (!e.is_object()) return fail(ErrorKind::InvalidData, "files: bad entry");
            auto acc = parse_account(e.value("account", json()));
            auto paths = e.find("paths");
            if (!acc || paths == e.end() || !paths->is_array())
                return fail(ErrorKind::InvalidData, "files: bad entry");
            auto& keys = t.files[*acc];
            for (const auto& p : *paths) {
                if (!p.is_string()) return fail(ErrorKind::InvalidData, "files: bad path");
                // "<share>/<rel>": the share is the first segment, the rest normalised.
                std::string key = p.get<std::string>();
                std::string norm = normalize_rel(key);
                auto slash = norm.find('/');
                if (slash == std::string::npos) continue;
                keys.insert(file_key(norm.substr(0, slash), norm.substr(slash + 1)));
            }
        }
    }
    return t;
}

Caller classify_overlay_v4(uint32_t v4, const AccessTables& t) {
    if (!device_overlay_v4(v4)) return caller_of(CallerKind::Refused);
    if (!t.guest_addrs.contains(v4)) return caller_of(CallerKind::OwnDevice);
    Caller c = caller_of(CallerKind::Guest);
    if (auto it = t.addr_accounts.find(v4); it != t.addr_accounts.end()) c.account = it->second;
    in_addr a{htonl(v4)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    c.address = text;
    return c;
}

Caller classify_overlay_v6(const in6_addr& v6, const AccessTables& t) {
    const std::optional<uint32_t> vid = overlay_vid(v6);
    if (!vid) return caller_of(CallerKind::Refused);
    return classify_overlay_v4(overlay_ipv4(*vid), t);
}

bool guest_may_open_share(const AccessTables& t, uint32_t account, const std::string& name,
                          const std::string& path) {
    return listed(t.acl, name, account) || listed(t.acl, path, account) ||
           listed(t.rooms, name, account) || listed(t.rooms, path, account);
}

bool guest_has_any_right(const AccessTables& t, uint32_t account) {
    auto listed_anywhere = [&](const std::map<std::string, std::set<uint32_t>>& m) {
        for (const auto& [share, accounts] : m)
            if (accounts.contains(account)) return true;
        return false;
    };
    auto files = t.files.find(account);
    return listed_anywhere(t.acl) || listed_anywhere(t.rooms) ||
           (files != t.files.end() && !files->second.empty());
}

bool guest_may_read_file(const AccessTables& t, uint32_t account, const std::string& key) {
    auto it = t.files.find(account);
    return it != t.files.end() && it->second.contains(key);
}

const FolderLimit* folder_limit(const AccessTables& t, const std::string& name,
                                const std::string& path) {
    if (auto it = t.limits.find(name); it != t.limits.end()) return &it->second;
    if (auto it = t.limits.find(path); it != t.limits.end()) return &it->second;
    return nullptr;
}

bool touches_kept(const FolderLimit& limit, const std::string& rel, bool deep) {
    // The share itself holds them all.
    if (deep && rel.empty()) return !limit.kept.empty();
    for (const auto& k : limit.kept)
        if (within_loosely(rel, k) || (deep && within_loosely(k, rel))) return true;
    return false;
}

std::shared_ptr<const AccessTables> AccessStore::current() const {
    std::lock_guard lk(mu_);
    return tables_;
}

bool AccessStore::received() const {
    std::lock_guard lk(mu_);
    return received_;
}

void AccessStore::replace(AccessTables next) {
    auto fresh = std::make_shared<const AccessTables>(std::move(next));
    std::lock_guard lk(mu_);
    tables_.swap(fresh);
    received_ = true;
}

}  // namespace vq::core
