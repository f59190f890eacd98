#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vq::test {

// A fresh directory under /tmp, removed with its content when the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Polls `cond` until it holds or `limit` passes; limits are generous on purpose.
bool wait_until(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

// A loopback UDP port that was free a moment ago and has nothing bound now: datagrams
// sent there are refused at once.
uint16_t closed_udp_port();
// A UDP socket bound to 0.0.0.0:port (an owned descriptor; -1 when the bind failed).
int bind_udp_any(uint16_t port);

// A sanitizer's runtime opens files of its own while a test runs (a thread's attributes
// and UBSan's vptr check read /proc/self/maps): with no descriptor left it fails before
// the code under test does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VQ_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VQ_TEST_SANITIZED 1
#endif
#endif
#ifdef VQ_TEST_SANITIZED
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// Uses up this process's descriptors while it lives: the soft descriptor limit is
// lowered to just above the highest open descriptor and every free one below it is
// taken, so the next socket, open or accept fails with EMFILE. `free()` (and the
// destructor) gives them back and restores the limit. Descriptors opened before stay
// usable; a socket made before can still connect.
class NoDescriptorsLeft {
  public:
    // False in a sanitizer's build (above): a test that needs it skips itself there.
    static constexpr bool possible() { return !kSanitizedBuild; }
    NoDescriptorsLeft();
    ~NoDescriptorsLeft() { free(); }
    NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
    NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;
    // True when the next descriptor could not be had.
    bool ok() const { return ok_; }
    void free();

  private:
    std::vector<int> taken_;
    uint64_t soft_ = 0;
    bool lowered_ = false;
    bool ok_ = false;
};

// Path of a built program, e.g. build_path("client/helper/corvane_vudavir").
std::filesystem::path build_path(const std::string& rel);
std::filesystem::path source_path(const std::string& rel);

}  // namespace vq::test
