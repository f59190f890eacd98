#include "legacy_import.h"

#include <sodium.h>
#include <sys/stat.h>

#include <mutex>

#include "log.h"
#include "text_util.h"
#include "vq/common/files.h"
#include "vq/common/hex.h"
#include "vq/common/paths.h"
#include "vq/common/utf8.h"

namespace vq::helper {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLegacyKeyFile = "vq_wg_private.hex";
constexpr const char* kLegacyPortFile = "vq_wg_port";
constexpr const char* kHandedBack[] = {"vq_identity_key.bin",  "vq_user_key.bin",
                                       "vq_registration.json", "vq_session.json",
                                       "vq_talk_root.txt",     "chat_config.json"};
constexpr const char* kThreadsDir = "chat_threads";

bool is_dir(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

std::optional<std::string> read_utf8(const fs::path& p) {
    auto t = read_file(p);
    if (!t || !vq::utf8::is_valid(*t)) return std::nullopt;
    return *t;
}

bool all_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

void carry_key(const fs::path& legacy, const fs::path& daemon, const LogFn& log) {
    auto text = read_utf8(legacy / kLegacyKeyFile);
    if (!text) return;
    std::string_view hex = vq::utf8::trim(*text);
    if (hex.size() % 2 != 0 || !all_hex(hex)) {
        log("migrate_legacy: vq_wg_private.hex is not valid hex, skipping");
        return;
    }
    auto bytes = from_hex(hex);
    if (!bytes || bytes->size() != 32) {
        if (bytes) sodium_memzero(bytes->data(), bytes->size());
        log("migrate_legacy: vq_wg_private.hex is not 32 bytes, skipping");
        return;
    }
    auto w = write_new_secret_file(
        daemon / kPrivateKeyFile,
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    sodium_memzero(bytes->data(), bytes->size());
    if (!w) {
        log("migrate_legacy: wg key write failed: " + w.error().text);
        return;
    }
    // False: a key appeared since the check; the device keeps that one.
    if (*w) log("migrate_legacy: WireGuard key carried over (same keypair)");
}

void carry_port(const fs::path& legacy, const fs::path& daemon) {
    auto text = read_utf8(legacy / kLegacyPortFile);
    if (!text) return;
    std::string_view trimmed = vq::utf8::trim(*text);
    if (!parse_u16_text(trimmed)) return;
    (void)write_file_atomic(daemon / kPortFile, trimmed, 0644);
}

}  // namespace

std::vector<MigratedFile> migrate_legacy() {
    return migrate_legacy_in(Paths::get().legacy_dir, Paths::get().daemon_dir,
                             *SystemClock::shared(), [](std::string_view t) { vq::log::log(t); });
}

std::vector<MigratedFile> migrate_legacy_in(const fs::path& legacy_dir, const fs::path& daemon_dir,
                                            const vq::Clock& clock, const LogFn& log) {
    // Two simultaneous requests must not both hand the files out.
    static std::mutex run_mu;
    std::lock_guard run(run_mu);

    std::vector<MigratedFile> out;
    if (!is_dir(legacy_dir)) return out;
    (void)create_daemon_dir(daemon_dir);

    {
        // The same lock as the key and port loaders: a tunnel start racing this import
        // sees either the carried-over key or its own, never two.
        std::lock_guard lk(key_files_mutex());
        if (!path_exists(daemon_dir / kPrivateKeyFile)) carry_key(legacy_dir, daemon_dir, log);
        if (!path_exists(daemon_dir / kPortFile)) carry_port(legacy_dir, daemon_dir);
    }

    for (const char* name : kHandedBack) {
        auto bytes = read_file(legacy_dir / name);
        if (!bytes) continue;
        out.push_back({name, to_hex(std::span<const uint8_t>(
                                 reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()))});
    }

    std::error_code ec;
    fs::directory_iterator it(legacy_dir / kThreadsDir, ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path& p = it->path();
            const std::string name = p.filename().string();
            if (p.extension() != ".json" || !vq::utf8::is_valid(name)) continue;
            auto bytes = read_file(p);
            if (!bytes) continue;
            out.push_back({std::string(kThreadsDir) + "/" + name,
                           to_hex(std::span<const uint8_t>(
                               reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()))});
        }
    }

    fs::path retired = legacy_dir;
    if (!retired.has_filename()) retired = retired.parent_path();
    retired.replace_filename(retired.filename().string() + ".migrated-" +
                             std::to_string(unix_seconds(clock.system_now())));
    if (::rename(legacy_dir.c_str(), retired.c_str()) != 0) {
        log("migrate_legacy: retire rename failed: " + error_from_errno(errno).text);
    } else {
        log("migrate_legacy: " + std::to_string(out.size()) +
            " file(s) handed to the GUI, legacy dir retired");
    }
    return out;
}

}  // namespace vq::helper
