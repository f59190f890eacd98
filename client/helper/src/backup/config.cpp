#include "backup/config.h"

#include <sys/stat.h>

#include "backup/scan.h"
#include "vq/common/files.h"
#include "vq/common/overlay.h"
#include "vq/common/sockaddr.h"

namespace vq::backup {

namespace fs = std::filesystem;

scan::BackupRoot to_root(const RootConfig& root) {
    return scan::BackupRoot{root.id, fs::path(root.path), root.excludes};
}

BackupConfig load_config_from(const fs::path& file) {
    auto text = read_file(file);
    if (!text) return {};
    auto parsed = BackupConfig::parse(*text);
    return parsed ? std::move(*parsed) : BackupConfig{};
}

Result<void> save_config_to(const BackupConfig& config, const fs::path& file) {
    if (file.has_parent_path())
        if (auto d = create_dir_keep_existing(file.parent_path(), 0700); !d) return d;
    std::string text;
    try {
        text = config.to_file_text();
    } catch (const std::exception& e) {
        return fail(ErrorKind::InvalidData, e.what());
    }
    return write_file_atomic(file, text, 0600);
}

namespace {

// Outside text in an error: printable, on one line, of bounded length.
std::string shown(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 80))
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return text.size() > 80 ? out + "..." : out;
}

bool overlay_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    auto a = vq::net::SockAddr::parse_ip(host);
    if (!a) return false;
    if (a->is_v4()) return vq::device_overlay_v4(a->v4_host());
    return a->is_v6() && vq::overlay_vid(a->v6_addr()).has_value();
}

bool plain_segment(std::string_view name) {
    if (name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}

}  // namespace

std::optional<std::string> target_refusal(const BackupConfig& config) {
    if (!config.target_host.empty() && !overlay_host(config.target_host))
        return "백업 대상 주소가 오버레이 밖에 있음: " + shown(config.target_host) +
               " (기기의 오버레이 주소 100.64.0.0/10 또는 fd2f:9c0a:71e4::/96만 가능)";
    if (!config.target_share.empty() && !plain_segment(config.target_share))
        return "백업 공유 이름이 올바르지 않음: " + shown(config.target_share) +
               " (/, \\, 제어 문자가 없고 . 이나 .. 이 아닌 한 단계 이름만 가능)";
    return std::nullopt;
}

}  // namespace vq::backup
