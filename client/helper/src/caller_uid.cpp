#include "caller_uid.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "vq/common/files.h"
#include "vq/common/strict_json.h"

namespace vq::helper::ipc {

namespace {

bool parse_uid_list(std::string_view text, std::set<uid_t>* out) {
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (!item.empty()) {
            uint32_t v = 0;
            auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
            if (ec != std::errc() || p != item.data() + item.size()) return false;
            out->insert(static_cast<uid_t>(v));
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return true;
}

}  // namespace

AccessPolicy daemon_access_policy(const std::filesystem::path& daemon_dir, std::string* note) {
    AccessPolicy p;
    if (const char* env = std::getenv(kAllowedUidsEnv)) {
        if (!parse_uid_list(env, &p.uids)) {
            p.uids.clear();
            *note = std::string("ipc: ") + kAllowedUidsEnv +
                    " is not a list of uids; serving root only";
        } else {
            *note = "ipc: serving root and " + std::to_string(p.uids.size()) + " uid(s) from " +
                    kAllowedUidsEnv;
        }
        return p;
    }
    auto path = daemon_dir / kAllowedUidsFile;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        *note = "ipc: no " + path.string() + "; serving root only";
        return p;
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *note = "ipc: ignoring " + path.string() + " (not owned by us or writable by others)";
        return p;
    }
    auto text = read_file(path);
    auto parsed =
        text ? json::parse_strict(*text) : Result<json::Json>(std::unexpected(text.error()));
    std::vector<uint32_t> uids;
    std::vector<json::Field> fields = {
        json::field("allowed_uids", true, uids, json::read_u32_list)};
    if (!parsed || !json::read_record(*parsed, {"IpcSettings", false}, fields)) {
        *note = "ipc: cannot read " + path.string() + "; serving root only";
        return p;
    }
    p.uids.insert(uids.begin(), uids.end());
    *note =
        "ipc: serving root and " + std::to_string(p.uids.size()) + " uid(s) from " + path.string();
    return p;
}

AccessPolicy agent_access_policy() {
    AccessPolicy p;
    p.uids.insert(::geteuid());
    return p;
}

}  // namespace vq::helper::ipc
