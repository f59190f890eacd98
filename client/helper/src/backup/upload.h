#pragma once
// Copies one local file to the backup target, a WebDAV share on TCP 9800 of another
// device: remote path share/device/root name/relative path (in NFC), every remote
// folder on the way made with MKCOL, then the file streamed with one PUT.
//
//   1. remote path and its folders; MKCOL for each folder not yet in `created_dirs`,
//      each over a connection of its own (hand-written request, first answer line only);
//   2. the local file opened without following links, checked against the scan
//      (a regular file of the scanned size), then sent as the PUT body straight from
//      the file, right behind its head, over the uploader's one kept connection.
//
// An exchange is limited by its progress (UploadLimits, RequestPace): a body may take as
// long as the target keeps taking it at a floor rate, the answer is due soon after the
// target has the whole request. A target below that pace, one that answers a byte at a
// time or takes the request and never answers, ends the upload with a Transfer failure
// that says so, with its figures.
//
// Every failure comes back as one UploadError, whose kind the engine acts on:
// Transfer means the target cannot be reached; PermissionDenied is reported per file
// apart from the others; Rejected and Source count as failed files. No retries here.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "backup/config.h"
#include "backup/pace.h"
#include "backup/scan.h"

namespace vq::backup {

inline constexpr uint16_t kWebDavPort = 9800;
// This device's folder on the target when the configuration names none.
inline constexpr const char* kDefaultDeviceLabel = "이 컴퓨터";

struct UploadTarget {
    std::string host;    // host name, IPv4, or IPv6 with or without brackets
    std::string share;   // first remote segment, used as it is
    std::string device;  // second remote segment, before sanitising
    uint16_t port = kWebDavPort;

    static UploadTarget from_config(const BackupConfig& config);
};

class UploadError {
  public:
    enum class Kind { Transfer, Rejected, Source, PermissionDenied };

    static UploadError transfer(std::string text) { return {Kind::Transfer, std::move(text), 0}; }
    static UploadError rejected(uint16_t status) { return {Kind::Rejected, {}, status}; }
    static UploadError source(std::string text) { return {Kind::Source, std::move(text), 0}; }
    static UploadError permission_denied(std::string text) {
        return {Kind::PermissionDenied, std::move(text), 0};
    }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }  // empty for Rejected
    uint16_t status() const { return status_; }        // Rejected only
    // "전송 실패: {}", "대상이 거절함(HTTP {})", "원본을 읽지 못함: {}",
    // "권한 거부 — 이 폴더의 파일 접근 허용이 필요함: {}"
    std::string display() const;

  private:
    UploadError(Kind k, std::string t, uint16_t s) : kind_(k), text_(std::move(t)), status_(s) {}
    Kind kind_;
    std::string text_;
    uint16_t status_;
};

using UploadResult = std::expected<void, UploadError>;

inline constexpr const char* kSizeChangedText = "전송 직전에 크기가 바뀜(쓰는 중)";

// One name made usable as a remote path segment ("backup" when nothing is left).
std::string sanitize_segment(std::string_view name);
// Percent-encodes every UTF-8 byte except A-Z a-z 0-9 ( ) - . / _ ~ (upper-case hex).
std::string encode_path(std::string_view text);
// "host:port", or "[host]:port" for an IPv6 address not yet in brackets.
std::string host_port_text(std::string_view host, uint16_t port);
// share/sanitized device/sanitized root name/rel_path, in NFC.
std::string remote_path(const UploadTarget& target, std::string_view root_name,
                        std::string_view rel_path);
// The folders above the remote path's last segment, cumulatively: S, S/D, S/D/R, ...
std::vector<std::string> remote_dirs(std::string_view remote_path);
// Unicode normalisation form C of UTF-8 text.
std::string to_nfc(std::string_view text);

// What the engine uploads through; the engine's tests stand in for the target here.
class FileUploader {
  public:
    virtual ~FileUploader() = default;
    // `root_name` is the name the root's files go under on the target.
    virtual UploadResult upload(std::string_view root_name, const scan::PendingFile& file) = 0;
};

// Belongs to one thread (the engine's); uploads run one after the other.
class Uploader final : public FileUploader {
  public:
    explicit Uploader(UploadTarget target, UploadLimits limits = {});
    ~Uploader() override;
    Uploader(const Uploader&) = delete;
    Uploader& operator=(const Uploader&) = delete;

    UploadResult upload(std::string_view root_name, const scan::PendingFile& file) override;

    const UploadTarget& target() const { return target_; }
    // Remote folders (not encoded, no leading "/") made or found present so far.
    const std::unordered_set<std::string>& created_dirs() const { return created_dirs_; }

    struct Http;

  private:
    UploadResult mkcol(const std::string& dir);
    UploadResult put(const std::string& remote, int fd, uint64_t size);
    // Resolves the target and connects within `deadline` (a non-blocking socket).
    std::expected<int, UploadError> connect_to(std::chrono::steady_clock::time_point deadline);

    UploadTarget target_;
    UploadLimits limits_;
    std::string host_port_;
    std::unordered_set<std::string> created_dirs_;
    std::unique_ptr<Http> http_;
};

}  // namespace vq::backup
