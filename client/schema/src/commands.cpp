#include "vq/schema/commands.h"

#include <functional>

namespace vq::helper {

using json::field;
using json::Field;
using json::RecordShape;

namespace {

Result<FolderAclAddr> read_folder_acl_addr(const Json& v) {
    return json::read_struct<FolderAclAddr>(v, {"FolderAclAddr"}, {}, [](FolderAclAddr& r) {
        return std::vector<Field>{field("addr", true, r.addr, json::read_string),
                                  field("account", true, r.account, json::read_u32)};
    });
}

Result<FolderAclEntry> read_folder_acl_entry(const Json& v) {
    return json::read_struct<FolderAclEntry>(v, {"FolderAclEntry"}, {}, [](FolderAclEntry& r) {
        return std::vector<Field>{field("share", true, r.share, json::read_string),
                                  field("accounts", false, r.accounts, json::read_u32_list)};
    });
}

Result<FileAclEntry> read_file_acl_entry(const Json& v) {
    return json::read_struct<FileAclEntry>(v, {"FileAclEntry"}, {}, [](FileAclEntry& r) {
        return std::vector<Field>{field("account", true, r.account, json::read_u32),
                                  field("paths", false, r.paths, json::read_string_list)};
    });
}

Result<RoomShareEntry> read_room_share_entry(const Json& v) {
    return json::read_struct<RoomShareEntry>(v, {"RoomShareEntry"}, {}, [](RoomShareEntry& r) {
        return std::vector<Field>{field("share", true, r.share, json::read_string),
                                  field("room", false, r.room, json::read_string),
                                  field("host", false, r.host, json::read_string),
                                  field("device", false, r.device, json::read_string),
                                  field("accounts", false, r.accounts, json::read_u32_list),
                                  field("parent", false, r.parent, json::read_string)};
    });
}

Result<GuestCapEntry> read_guest_cap_entry(const Json& v) {
    return json::read_struct<GuestCapEntry>(v, {"GuestCapEntry"}, {}, [](GuestCapEntry& r) {
        return std::vector<Field>{field("addr", true, r.addr, json::read_string),
                                  field("capabilities", false, r.capabilities, json::read_u32)};
    });
}

Result<RelayAllowGrant> read_relay_allow_grant(const Json& v) {
    return json::read_struct<RelayAllowGrant>(v, {"RelayAllowGrant"}, {}, [](RelayAllowGrant& r) {
        return std::vector<Field>{field("device_key", true, r.device_key, json::read_string),
                                  field("peer_keys", false, r.peer_keys, json::read_string_list)};
    });
}

template <typename T, typename F>
auto list_of(F elem) {
    return [elem](const Json& v) { return json::read_list<T>(v, elem); };
}

Result<std::optional<uint32_t>> read_optional_u32(const Json& v) {
    if (v.is_null()) return std::optional<uint32_t>();
    auto r = json::read_u32(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<uint32_t>(*r);
}

// Reads the members of command `T` from the request object (the "cmd" member is
// unknown to every command and so skipped).
template <typename T>
Result<Request> members(const Json& obj, std::vector<Field> (*fields_of)(T&)) {
    auto value = json::read_struct<T>(obj, RecordShape{"Request", false}, T{}, fields_of);
    if (!value) return std::unexpected(std::move(value.error()));
    return Request(std::move(*value));
}

template <typename T>
Result<Request> no_members(const Json&) {
    return Request(T{});
}

using CommandReader = Result<Request> (*)(const Json&);

const std::array<CommandReader, 20> kReaders = {
    [](const Json& o) {
        return members<StartTunnel>(o, [](StartTunnel& r) {
            return std::vector<Field>{
                field("wintun_dll_path", true, r.wintun_dll_path, json::read_string),
                field("virtual_id", true, r.virtual_id, json::read_u32),
                field("my_ipv4", false, r.my_ipv4, json::read_string)};
        });
    },
    no_members<StopTunnel>,
    no_members<GetStatus>,
    [](const Json& o) {
        return members<Log>(o, [](Log& r) {
            return std::vector<Field>{field("line", true, r.line, json::read_string)};
        });
    },
    no_members<GetWgInfo>,
    [](const Json& o) {
        return members<SetPeers>(o, [](SetPeers& r) {
            return std::vector<Field>{field("peers", true, r.peers, wg::read_peer_configs)};
        });
    },
    [](const Json& o) {
        return members<SetFolderShareAddrs>(o, [](SetFolderShareAddrs& r) {
            return std::vector<Field>{field("addrs", false, r.addrs, json::read_string_list)};
        });
    },
    [](const Json& o) {
        return members<SetFolderAcl>(o, [](SetFolderAcl& r) {
            return std::vector<Field>{
                field("addr_accounts", false, r.addr_accounts,
                      list_of<FolderAclAddr>(read_folder_acl_addr)),
                field("acl", false, r.acl, list_of<FolderAclEntry>(read_folder_acl_entry)),
                field("files", false, r.files, list_of<FileAclEntry>(read_file_acl_entry)),
                field("rooms", false, r.rooms, list_of<RoomShareEntry>(read_room_share_entry))};
        });
    },
    [](const Json& o) {
        return members<SetGuestCaps>(o, [](SetGuestCaps& r) {
            return std::vector<Field>{
                field("caps", false, r.caps, list_of<GuestCapEntry>(read_guest_cap_entry))};
        });
    },
    no_members<GetBackupStatus>,
    [](const Json& o) {
        return members<SetBackupConfig>(o, [](SetBackupConfig& r) {
            return std::vector<Field>{
                field("config", true, r.config, backup::BackupConfig::from_json)};
        });
    },
    no_members<BackupNow>,
    [](const Json& o) {
        return members<QueryBackupIndex>(o, [](QueryBackupIndex& r) {
            return std::vector<Field>{field("query", false, r.query, json::read_string),
                                      field("limit", false, r.limit, json::read_u64)};
        });
    },
    [](const Json& o) {
        return members<SetRelayCandidates>(o, [](SetRelayCandidates& r) {
            return std::vector<Field>{
                field("candidates", false, r.candidates, wg::read_relay_candidates)};
        });
    },
    [](const Json& o) {
        return members<SetRelayAllowlist>(o, [](SetRelayAllowlist& r) {
            return std::vector<Field>{
                field("own", false, r.own, json::read_string_list),
                field("grants", false, r.grants, list_of<RelayAllowGrant>(read_relay_allow_grant))};
        });
    },
    [](const Json& o) {
        return members<SetExitGateway>(o, [](SetExitGateway& r) {
            return std::vector<Field>{field("enabled", true, r.enabled, json::read_bool)};
        });
    },
    [](const Json& o) {
        return members<SetVpnConsume>(o, [](SetVpnConsume& r) {
            return std::vector<Field>{
                field("exit_virtual_id", false, r.exit_virtual_id, read_optional_u32)};
        });
    },
    no_members<InstallExitCapability>,
    no_members<NetworkChanged>,
    no_members<MigrateLegacy>,
};

std::string unknown_command_text(const std::string& name) {
    std::string t = "unknown variant " +
                    json::Json(name).dump(-1, ' ', false, Json::error_handler_t::replace) +
                    ", expected one of ";
    for (size_t i = 0; i < kCommandNames.size(); ++i) {
        if (i) t += ", ";
        t += "`" + std::string(kCommandNames[i]) + "`";
    }
    return t;
}

Json optional_text(const std::optional<std::string>& s) {
    return s ? Json(*s) : Json(nullptr);
}
Json optional_u32(const std::optional<uint32_t>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

bool is_backup_command(const Request& r) {
    return std::holds_alternative<GetBackupStatus>(r) ||
           std::holds_alternative<SetBackupConfig>(r) || std::holds_alternative<BackupNow>(r) ||
           std::holds_alternative<QueryBackupIndex>(r);
}

Result<Request> read_request(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const Json& obj = *parsed;
    if (!obj.is_object()) return std::unexpected(json::invalid_type(obj, "a request object"));

    const Json* cmd = nullptr;
    for (const auto& [key, value] : obj.items()) {
        if (key != "cmd") continue;
        if (cmd) return fail(ErrorKind::InvalidData, "duplicate field `cmd`");
        cmd = &value;
    }
    if (!cmd) return fail(ErrorKind::InvalidData, "missing field `cmd`");
    if (!cmd->is_string()) return std::unexpected(json::invalid_type(*cmd, "a command name"));
    const std::string& name = cmd->get_ref<const std::string&>();
    for (size_t i = 0; i < kCommandNames.size(); ++i)
        if (kCommandNames[i] == name) return kReaders[i](obj);
    return fail(ErrorKind::InvalidData, unknown_command_text(name));
}

Json plain_reply() {
    Json j = Json::object();
    j["ok"] = true;
    return j;
}

Json error_reply(std::string_view text) {
    Json j = Json::object();
    j["ok"] = false;
    j["error"] = std::string(text);
    return j;
}

Json address_reply(std::string_view address) {
    Json j = Json::object();
    j["ok"] = true;
    j["address"] = std::string(address);
    return j;
}

Json status_reply(const StatusReply& s) {
    Json j = Json::object();
    j["registered"] = s.virtual_id.has_value();
    j["virtual_id"] = optional_u32(s.virtual_id);
    j["tunnel_active"] = s.tunnel_active;
    j["address"] = optional_text(s.address);
    j["error"] = optional_text(s.error);
    j["service_version"] = kServiceVersion;
    j["exit_gateway_enabled"] = s.exit_gateway_enabled;
    j["vpn_consume_vid"] = optional_u32(s.vpn_consume_vid);
    j["exit_capability_available"] = true;
    j["peers"] = wg::to_json(s.peers);
    return j;
}

Json wg_info_reply(const WgInfoReply& w) {
    Json j = Json::object();
    j["ok"] = true;
    j["wg_public_key"] = w.wg_public_key;
    j["candidates"] = w.candidates;
    j["udp_port"] = w.udp_port;
    j["reachability_grade"] = w.reachability_grade;
    j["relay_443_port"] = w.relay_443_port;
    j["relay_443_cert_fp"] = w.relay_443_cert_fp;
    return j;
}

Json backup_status_reply(const BackupStatusReply& b) {
    Json j = Json::object();
    j["ok"] = true;
    j["phase"] = b.phase;
    j["watching"] = b.watching;
    j["roots"] = b.roots;
    j["indexed"] = b.indexed;
    j["pending"] = b.pending;
    j["last_upload_ms"] = b.last_upload_ms;
    j["last_error"] = b.last_error;
    j["current"] = b.current;
    j["uploaded"] = b.uploaded;
    Json states = Json::array();
    for (const auto& r : b.root_states) {
        Json s = Json::object();
        s["id"] = r.id;
        s["name"] = r.name;
        s["state"] = r.state;
        s["detail"] = r.detail;
        states.push_back(std::move(s));
    }
    j["root_states"] = std::move(states);
    j["config"] = b.config;
    return j;
}

Json index_reply(const std::vector<BackupIndexRow>& rows) {
    Json j = Json::object();
    j["ok"] = true;
    j["total"] = uint64_t(rows.size());
    Json list = Json::array();
    for (const auto& r : rows) {
        Json e = Json::object();
        e["root"] = r.root;
        e["path"] = r.path;
        e["size"] = r.size;
        e["uploaded_ms"] = r.uploaded_ms;
        e["dest"] = r.dest;
        e["source_exists"] = r.source_exists;
        list.push_back(std::move(e));
    }
    j["rows"] = std::move(list);
    return j;
}

Json capability_reply() {
    Json j = Json::object();
    j["ok"] = true;
    j["restart_required"] = false;
    return j;
}

Json import_reply(const std::vector<MigratedFile>& files) {
    Json j = Json::object();
    j["ok"] = true;
    Json list = Json::array();
    for (const auto& f : files) {
        Json e = Json::object();
        e["path"] = f.path;
        e["hex"] = f.hex;
        list.push_back(std::move(e));
    }
    j["files"] = std::move(list);
    return j;
}

Result<std::string> encode_reply(const Json& reply) {
    try {
        return reply.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return fail(ErrorKind::InvalidData, e.what());
    }
}

std::string encode_reply_or_fallback(const Json& reply) {
    auto r = encode_reply(reply);
    return r ? std::move(*r) : std::string(kFallbackReply);
}

}  // namespace vq::helper
