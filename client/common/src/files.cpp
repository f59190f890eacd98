#include "vq/common/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace vq {

namespace fs = std::filesystem;

Result<void> write_all(int fd, std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(error_from_errno(errno));
        }
        off += static_cast<size_t>(n);
    }
    return {};
}

void fsync_dir(const fs::path& dir) {
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

Result<void> write_file_atomic(const fs::path& path, std::string_view data, mode_t mode) {
    std::random_device rd;
    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = path;
        tmp += ".tmp." + std::to_string(rd());
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST)
            return std::unexpected(error_from_errno(errno, tmp.string()));
    }
    if (fd < 0)
        return fail(ErrorKind::Other, "cannot create a temporary file for " + path.string());
    ::fchmod(fd, mode);
    auto cleanup = [&] {
        ::close(fd);
        ::unlink(tmp.c_str());
    };
    if (auto w = write_all(fd, data); !w) {
        cleanup();
        return w;
    }
    if (::fsync(fd) != 0) {
        int e = errno;
        cleanup();
        return std::unexpected(error_from_errno(e, tmp.string()));
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(error_from_errno(e, path.string()));
    }
    fsync_dir(path.parent_path());
    return {};
}

namespace {

// Moves `from` to `to` unless `to` exists. False with EEXIST when it does.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without RENAME_NOREPLACE: a hard link is just as exclusive.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

}  // namespace

Result<bool> write_new_secret_file(const fs::path& path, std::string_view data) {
    std::random_device rd;
    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp =
            path.parent_path() / ("." + path.filename().string() + ".tmp." + std::to_string(rd()));
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) return std::unexpected(error_from_errno(errno));
    }
    if (fd < 0) return std::unexpected(error_from_errno(EEXIST));
    auto drop = [&](int e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(error_from_errno(e));
    };
    if (::fchmod(fd, 0600) != 0) return drop(errno);
    if (auto w = write_all(fd, data); !w) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(w.error());
    }
    if (::fsync(fd) != 0) return drop(errno);
    ::close(fd);
    if (!rename_no_replace(tmp, path)) {
        int e = errno;
        ::unlink(tmp.c_str());
        if (e == EEXIST) return false;
        return std::unexpected(error_from_errno(e));
    }
    fsync_dir(path.parent_path());
    return true;
}

Result<std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(error_from_errno(errno, path.string()));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return std::unexpected(error_from_errno(e, path.string()));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<void> ensure_dir(const fs::path& dir, mode_t mode) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(kind_from_errno(ec.value()), dir.string() + ": " + ec.message());
    if (::chmod(dir.c_str(), mode) != 0)
        return std::unexpected(error_from_errno(errno, dir.string()));
    return {};
}

}  // namespace vq
