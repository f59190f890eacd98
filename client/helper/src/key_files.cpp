#include "key_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "log.h"
#include "text_util.h"
#include "vq/common/files.h"
#include "vq/common/paths.h"
#include "vq/common/utf8.h"
#include "vq/mesh/keys.h"

namespace vq::helper {

namespace fs = std::filesystem;

namespace {

void ensure_sodium() {
    static const bool ok = sodium_init() >= 0;
    (void)ok;
}

void default_log(std::string_view text) {
    vq::log::log(text);
}

Result<Key32> read_key_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(error_from_errno(errno));
    Key32 key{};
    size_t got = 0;
    while (got < key.size()) {
        ssize_t n = ::read(fd, key.data() + got, key.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            sodium_memzero(key.data(), key.size());
            return std::unexpected(error_from_errno(e));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got < key.size()) {
        sodium_memzero(key.data(), key.size());
        return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    }
    return key;
}

// True when the path exists; an error other than "missing" is passed on.
Result<bool> file_present(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(error_from_errno(errno));
}

}  // namespace

uint16_t random_wg_port() {
    ensure_sodium();
    uint32_t r = randombytes_random();
    return static_cast<uint16_t>((r & 0xFFFF) | 0xC000);
}

Result<void> create_daemon_dir(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    if (dir.has_parent_path()) {
        fs::create_directories(dir.parent_path(), ec);
        if (ec)
            return fail(kind_from_errno(ec.value()),
                        ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(error_from_errno(errno));
    if (!fs::is_directory(dir, ec)) return std::unexpected(error_from_errno(ENOTDIR));
    return {};
}

std::mutex& key_files_mutex() {
    static std::mutex mu;
    return mu;
}

namespace wg_keys {

Result<Key32> load_or_create_private() {
    return load_or_create_private_in(Paths::get().daemon_dir, default_log);
}

Result<uint16_t> load_or_create_udp_port() {
    return load_or_create_udp_port_in(Paths::get().daemon_dir, default_log);
}

Result<Key32> load_or_create_private_in(const fs::path& dir, const LogFn& log) {
    std::lock_guard lk(key_files_mutex());
    if (auto d = create_daemon_dir(dir); !d) return std::unexpected(d.error());
    const fs::path path = dir / kPrivateKeyFile;
    auto present = file_present(path);
    if (!present) return std::unexpected(present.error());
    if (!*present) {
        // Stored as generated; X25519 clamps when the key is used.
        Key32 fresh = vq::wg::generate_wg_private_key();
        auto created = write_new_secret_file(
            path, std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()));
        sodium_memzero(fresh.data(), fresh.size());
        if (!created) return std::unexpected(created.error());
        if (*created) log("wg_keys: generated a new WireGuard keypair");
    }
    // Always answer what is on disk, so every caller agrees on one key.
    return read_key_file(path);
}

Result<uint16_t> load_or_create_udp_port_in(const fs::path& dir, const LogFn& log) {
    std::lock_guard lk(key_files_mutex());
    if (auto d = create_daemon_dir(dir); !d) return std::unexpected(d.error());
    const fs::path path = dir / kPortFile;
    auto present = file_present(path);
    if (!present) return std::unexpected(present.error());
    if (*present) {
        auto text = read_file(path);
        if (!text) return std::unexpected(text.error());
        if (!vq::utf8::is_valid(*text))
            return fail(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
        auto port = parse_u16_text(vq::utf8::trim(*text));
        if (port && *port != 0) return *port;
    }
    uint16_t port = random_wg_port();
    if (auto w = write_file_atomic(path, std::to_string(port), 0644); !w)
        return std::unexpected(w.error());
    log("wg_keys: assigned per-device UDP port " + std::to_string(port));
    return port;
}

}  // namespace wg_keys

std::string encode_autostart(const AutostartParams& p) {
    nlohmann::ordered_json j;
    j["virtual_id"] = p.virtual_id;
    j["my_ipv4"] = p.my_ipv4;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<AutostartParams> decode_autostart(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    const nlohmann::json* vid = nullptr;
    const nlohmann::json* ip = nullptr;
    if (j.is_object()) {
        auto v = j.find("virtual_id");
        auto i = j.find("my_ipv4");
        if (v == j.end() || i == j.end()) return std::nullopt;
        vid = &*v;
        ip = &*i;
    } else if (j.is_array() && j.size() == 2) {
        vid = &j[0];
        ip = &j[1];
    } else {
        return std::nullopt;
    }
    if (!vid->is_number_unsigned() || vid->get<uint64_t>() > UINT32_MAX) return std::nullopt;
    if (!ip->is_string()) return std::nullopt;
    return AutostartParams{static_cast<uint32_t>(vid->get<uint64_t>()), ip->get<std::string>()};
}

Result<void> write_autostart(const AutostartParams& p) {
    return write_autostart_in(Paths::get().daemon_dir, p);
}
std::optional<AutostartParams> read_autostart() {
    return read_autostart_in(Paths::get().daemon_dir);
}
void delete_autostart() {
    delete_autostart_in(Paths::get().daemon_dir);
}

Result<void> write_autostart_in(const fs::path& dir, const AutostartParams& p) {
    (void)create_daemon_dir(dir);  // a failure shows in the write below
    return write_file_atomic(dir / kAutostartFile, encode_autostart(p), 0644);
}

std::optional<AutostartParams> read_autostart_in(const fs::path& dir) {
    auto text = read_file(dir / kAutostartFile);
    if (!text) return std::nullopt;
    return decode_autostart(*text);
}

void delete_autostart_in(const fs::path& dir) {
    std::error_code ec;
    fs::remove(dir / kAutostartFile, ec);
}

}  // namespace vq::helper
