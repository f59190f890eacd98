#include "vq/schema/client.h"

#include <cmath>
#include <stdexcept>
#include <type_traits>

namespace vq::helper {

namespace {

// ---- requests

Json object_with_cmd(const Request& r) {
    Json j = Json::object();
    j["cmd"] = std::string(command_name(r));
    return j;
}

Json nullable_u32(const std::optional<uint32_t>& v) {
    return v ? Json(*v) : Json(nullptr);
}

Json peer_list(const std::vector<wg::PeerConfig>& peers) {
    Json a = Json::array();
    for (const auto& p : peers) a.push_back(wg::to_json(p));
    return a;
}

Json candidate_list(const std::vector<wg::RelayCandidate>& list) {
    Json a = Json::array();
    for (const auto& c : list) a.push_back(wg::to_json(c));
    return a;
}

template <typename T, typename F>
Json array_of(const std::vector<T>& list, F each) {
    Json a = Json::array();
    for (const auto& e : list) a.push_back(each(e));
    return a;
}

// Each command's members, in the order of the command table.
struct Members {
    Json& j;

    void operator()(const StartTunnel& r) {
        j["virtual_id"] = r.virtual_id;
        j["wintun_dll_path"] = r.wintun_dll_path;
        j["my_ipv4"] = r.my_ipv4;
    }
    void operator()(const Log& r) { j["line"] = r.line; }
    void operator()(const SetPeers& r) { j["peers"] = peer_list(r.peers); }
    void operator()(const SetFolderShareAddrs& r) { j["addrs"] = r.addrs; }
    void operator()(const SetFolderAcl& r) {
        j["addr_accounts"] = array_of(r.addr_accounts, [](const FolderAclAddr& a) {
            Json e = Json::object();
            e["addr"] = a.addr;
            e["account"] = a.account;
            return e;
        });
        j["acl"] = array_of(r.acl, [](const FolderAclEntry& a) {
            Json e = Json::object();
            e["share"] = a.share;
            e["accounts"] = a.accounts;
            return e;
        });
        j["files"] = array_of(r.files, [](const FileAclEntry& f) {
            Json e = Json::object();
            e["account"] = f.account;
            e["paths"] = f.paths;
            return e;
        });
        j["rooms"] = array_of(r.rooms, [](const RoomShareEntry& s) {
            Json e = Json::object();
            e["share"] = s.share;
            e["room"] = s.room;
            e["host"] = s.host;
            e["device"] = s.device;
            e["accounts"] = s.accounts;
            e["parent"] = s.parent;
            return e;
        });
    }
    void operator()(const SetGuestCaps& r) {
        j["caps"] = array_of(r.caps, [](const GuestCapEntry& c) {
            Json e = Json::object();
            e["addr"] = c.addr;
            e["capabilities"] = c.capabilities;
            return e;
        });
    }
    void operator()(const SetBackupConfig& r) { j["config"] = r.config.to_json(); }
    void operator()(const QueryBackupIndex& r) {
        j["query"] = r.query;
        j["limit"] = r.limit;
    }
    void operator()(const SetRelayCandidates& r) { j["candidates"] = candidate_list(r.candidates); }
    void operator()(const SetRelayAllowlist& r) {
        j["own"] = r.own;
        j["grants"] = array_of(r.grants, [](const RelayAllowGrant& g) {
            Json e = Json::object();
            e["device_key"] = g.device_key;
            e["peer_keys"] = g.peer_keys;
            return e;
        });
    }
    void operator()(const SetExitGateway& r) { j["enabled"] = r.enabled; }
    void operator()(const SetVpnConsume& r) {
        j["exit_virtual_id"] = nullable_u32(r.exit_virtual_id);
    }
    // The commands without members.
    template <typename T>
    void operator()(const T&) {
        static_assert(std::is_empty_v<T>, "a command with members needs its writer");
    }
};

// ---- lenient reading: a failure is thrown inside this file and returned as an error
// by the reader that began the reading.

struct Bad : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void bad(const char* key, const char* want) {
    throw Bad(std::string("\"") + key + "\" is not " + want);
}

// The member, or nullptr when it is absent or null.
const Json* member(const Json& j, const char* key) {
    if (!j.is_object()) throw Bad("record is not an object");
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> opt_text(const Json& j, const char* key) {
    const Json* v = member(j, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) bad(key, "a text");
    return v->get<std::string>();
}

std::string text(const Json& j, const char* key, const std::string& dflt = {}) {
    return opt_text(j, key).value_or(dflt);
}

bool boolean(const Json& j, const char* key, bool dflt) {
    const Json* v = member(j, key);
    if (!v) return dflt;
    if (!v->is_boolean()) bad(key, "a boolean");
    return v->get<bool>();
}

std::optional<int64_t> opt_integer(const Json& j, const char* key) {
    const Json* v = member(j, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto u = v->get<uint64_t>();
        if (u > uint64_t(INT64_MAX)) bad(key, "a 64-bit integer");
        return int64_t(u);
    }
    if (!v->is_number_integer()) bad(key, "an integer");
    return v->get<int64_t>();
}

int64_t integer(const Json& j, const char* key, int64_t dflt) {
    return opt_integer(j, key).value_or(dflt);
}

// Any number, cut toward zero.
int64_t number(const Json& j, const char* key, int64_t dflt) {
    const Json* v = member(j, key);
    if (!v) return dflt;
    if (v->is_number_unsigned()) {
        auto u = v->get<uint64_t>();
        if (u > uint64_t(INT64_MAX)) bad(key, "a 64-bit number");
        return int64_t(u);
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    if (v->is_number_float()) {
        double d = std::trunc(v->get<double>());
        if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) bad(key, "a finite number");
        return int64_t(d);
    }
    bad(key, "a number");
}

const Json& list(const Json& j, const char* key) {
    static const Json empty = Json::array();
    const Json* v = member(j, key);
    if (!v) return empty;
    if (!v->is_array()) bad(key, "a list");
    return *v;
}

std::vector<std::string> texts(const Json& j, const char* key, bool any_to_text = false) {
    std::vector<std::string> out;
    for (const auto& e : list(j, key)) {
        if (e.is_string())
            out.push_back(e.get<std::string>());
        else if (any_to_text)
            out.push_back(e.dump());
        else
            bad(key, "a list of texts");
    }
    return out;
}

template <typename F>
auto reading(F&& read) -> Result<decltype(read())> {
    try {
        return read();
    } catch (const Bad& e) {
        return fail(ErrorKind::InvalidData, e.what());
    } catch (const Json::exception& e) {
        // A value the checks above let through but the library refuses to convert.
        return fail(ErrorKind::InvalidData, e.what());
    }
}

backup::BackupConfig config_of(const Json& j) {
    backup::BackupConfig c;
    if (j.is_null()) return c;
    c.enabled = boolean(j, "enabled", false);
    c.target_host = text(j, "target_host");
    c.target_share = text(j, "target_share");
    c.target_label = text(j, "target_label");
    c.my_device = text(j, "my_device");
    for (const auto& r : list(j, "roots"))
        c.roots.push_back(
            {text(r, "id"), text(r, "name"), text(r, "path"), texts(r, "excludes", true)});
    return c;
}

}  // namespace

Json write_request(const Request& request) {
    Json j = object_with_cmd(request);
    std::visit(Members{j}, request);
    return j;
}

namespace answer {

bool ok(const Json& reply) {
    if (!reply.is_object()) return false;
    auto it = reply.find("ok");
    return it != reply.end() && it->is_boolean() && it->get<bool>();
}

std::string error_text(const Json& reply) {
    if (!reply.is_object()) return "null";
    auto it = reply.find("error");
    return it != reply.end() && it->is_string() ? it->get<std::string>() : "null";
}

Result<Status> read_status(const Json& j) {
    return reading([&] {
        Status s;
        s.tunnel_active = boolean(j, "tunnel_active", false);
        s.address = opt_text(j, "address");
        s.service_version = integer(j, "service_version", 0);
        s.vpn_consume_vid = opt_integer(j, "vpn_consume_vid");
        s.exit_capability_available = boolean(j, "exit_capability_available", true);
        for (const auto& p : list(j, "peers"))
            s.peers.push_back({integer(p, "virtual_id", 0), text(p, "state")});
        return s;
    });
}

Result<WgInfo> read_wg_info(const Json& j) {
    return reading([&] {
        WgInfo w;
        const Json* key = member(j, "wg_public_key");
        if (!key) throw Bad("\"wg_public_key\" is missing");
        if (!key->is_string()) bad("wg_public_key", "a text");
        w.wg_public_key = key->get<std::string>();
        w.candidates = texts(j, "candidates");
        w.reachability_grade = integer(j, "reachability_grade", 0);
        w.relay_443_port = integer(j, "relay_443_port", 0);
        w.relay_443_cert_fp = text(j, "relay_443_cert_fp");
        return w;
    });
}

Result<Start> read_start(const Json& j) {
    return reading([&] {
        Start s;
        s.ok = boolean(j, "ok", false);
        s.address = opt_text(j, "address");
        s.error = opt_text(j, "error");
        return s;
    });
}

Result<std::vector<MigratedFile>> read_import(const Json& j) {
    return reading([&] {
        std::vector<MigratedFile> files;
        for (const auto& f : list(j, "files")) {
            MigratedFile m{text(f, "path"), text(f, "hex")};
            if (!m.path.empty()) files.push_back(std::move(m));
        }
        return files;
    });
}

Result<backup::BackupConfig> read_backup_config(const Json& value) {
    return reading([&] { return config_of(value); });
}

Result<BackupStatus> read_backup_status(const Json& j) {
    return reading([&] {
        BackupStatus s;
        s.phase = text(j, "phase", "off");
        s.watching = number(j, "watching", 0);
        s.roots = number(j, "roots", 0);
        s.indexed = number(j, "indexed", 0);
        s.pending = number(j, "pending", 0);
        s.last_error = text(j, "last_error");
        for (const auto& r : list(j, "root_states"))
            s.root_states.push_back(
                {text(r, "id"), text(r, "name"), text(r, "state", "ok"), text(r, "detail")});
        if (const Json* cfg = member(j, "config")) s.config = config_of(*cfg);
        return s;
    });
}

Result<std::vector<IndexRow>> read_index(const Json& j) {
    return reading([&] {
        std::vector<IndexRow> rows;
        for (const auto& x : list(j, "rows"))
            rows.push_back({text(x, "path"), number(x, "size", 0), number(x, "uploaded_ms", 0),
                            boolean(x, "source_exists", false)});
        return rows;
    });
}

}  // namespace answer

}  // namespace vq::helper
