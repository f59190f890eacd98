#include "backup/state_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "backup/config.h"
#include "backup/index.h"
#include "log.h"
#include "startup.h"
#include "vq/common/files.h"

namespace vq::backup {

namespace fs = std::filesystem;

namespace {

// Same directory, compared component by component ("a/b/" and "a/b" are one).
bool same_dir(const fs::path& a, const fs::path& b) {
    auto parts = [](const fs::path& p) {
        std::vector<std::string> out;
        for (const auto& c : p)
            if (!c.empty() && c != ".") out.push_back(c.string());
        return out;
    };
    return parts(a) == parts(b);
}

// Streams `from` into a new temporary file beside `to`, then moves it to `to` unless
// something took that name meanwhile. Returns the number of bytes copied.
Result<uint64_t> copy_new_file(const fs::path& from, const fs::path& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(error_from_errno(errno));
    fs::path tmp;
    auto created = create_temp_beside(to, 0600, tmp);
    if (!created) {
        ::close(in);
        return std::unexpected(created.error());
    }
    int out = *created;
    auto drop = [&](Error err) {
        ::close(in);
        ::close(out);
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(err));
    };
    uint64_t copied = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return drop(error_from_errno(errno));
        }
        if (n == 0) break;
        if (auto w = write_all(out, std::string_view(buf, size_t(n))); !w) return drop(w.error());
        copied += uint64_t(n);
    }
    if (::fsync(out) != 0) return drop(error_from_errno(errno));
    ::close(in);
    ::close(out);
    if (!rename_no_replace(tmp, to)) {
        int e = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(error_from_errno(e));
    }
    fsync_dir(to.parent_path());
    return copied;
}

}  // namespace

fs::path state_dir_for(bool agent, const Paths& paths) {
    if (agent && !paths.agent_dir.empty()) return paths.agent_dir;
    return paths.daemon_dir;
}

fs::path state_dir() {
    return state_dir_for(helper::agent_mode(), Paths::get());
}

void migrate_state(const fs::path& daemon_dir, const fs::path& target, const LogFn& log) {
    if (same_dir(daemon_dir, target)) return;
    if (auto d = create_dir_keep_existing(target, 0700); !d) {
        log("backup: 상태 폴더를 만들지 못함 " + target.string() + ": " + d.error().text);
        return;
    }
    for (const char* name : {kConfigFile, kIndexFile}) {
        struct stat st {};
        fs::path dest = target / name;
        if (::stat(dest.c_str(), &st) == 0) continue;
        fs::path src = daemon_dir / name;
        if (::stat(src.c_str(), &st) != 0) continue;
        auto copied = copy_new_file(src, dest);
        if (copied)
            log("backup: " + std::string(name) + " 이관 " + std::to_string(*copied) + " bytes → " +
                dest.string());
        else
            log("backup: " + std::string(name) + " 이관 실패: " + copied.error().text);
    }
}

void migrate_state_from_daemon() {
    migrate_state(Paths::get().daemon_dir, state_dir(),
                  [](std::string_view line) { vq::log::log(line); });
}

}  // namespace vq::backup
