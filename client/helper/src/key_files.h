#pragma once
// The daemon's files that give the device a stable WireGuard identity and bring the
// tunnel back after a reboot: "wg_private.key" (32 raw bytes), "wg_port" (decimal
// text) and "tunnel_autostart.json", all in the daemon directory.
//
// The functions without a directory argument use Paths::get().daemon_dir and the
// daemon log; the others exist so that tests can point them elsewhere.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vq/common/error.h"
#include "vq/common/files.h"
#include "vq/common/hex.h"

namespace vq::helper {

using LogFn = std::function<void(std::string_view)>;

inline constexpr const char* kPrivateKeyFile = "wg_private.key";
inline constexpr const char* kPortFile = "wg_port";
inline constexpr const char* kAutostartFile = "tunnel_autostart.json";
inline constexpr uint16_t kFallbackWgPort = 51820;

// A port from 49152 to 65535: 32 random bits with 0xC000 or-ed into the low half.
uint16_t random_wg_port();

// Creates the daemon directory with its parents; a directory created here gets
// 0700, an existing one is left as it is.
Result<void> create_daemon_dir(const std::filesystem::path& dir);

// Serialises creation of the key and port files across every caller of this
// process (tunnel start, get_wg_info, the legacy import).
std::mutex& key_files_mutex();

using vq::write_new_secret_file;

namespace wg_keys {

Result<Key32> load_or_create_private();
Result<uint16_t> load_or_create_udp_port();

Result<Key32> load_or_create_private_in(const std::filesystem::path& dir, const LogFn& log);
Result<uint16_t> load_or_create_udp_port_in(const std::filesystem::path& dir, const LogFn& log);

}  // namespace wg_keys

// The automatic-restart record.
struct AutostartParams {
    uint32_t virtual_id = 0;
    std::string my_ipv4;
    friend bool operator==(const AutostartParams&, const AutostartParams&) = default;
};

// {"virtual_id":300,"my_ipv4":"100.64.1.44"}
std::string encode_autostart(const AutostartParams& p);
// The object form (extra members ignored) or a two-element array in the same order.
std::optional<AutostartParams> decode_autostart(std::string_view text);

// Written atomically so a crash never leaves a torn record.
Result<void> write_autostart(const AutostartParams& p);
std::optional<AutostartParams> read_autostart();
void delete_autostart();

Result<void> write_autostart_in(const std::filesystem::path& dir, const AutostartParams& p);
std::optional<AutostartParams> read_autostart_in(const std::filesystem::path& dir);
void delete_autostart_in(const std::filesystem::path& dir);

}  // namespace vq::helper
