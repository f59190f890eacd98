#include "beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vq::core {

Fd open_beneath(int root, const std::string& rel, int flags, mode_t mode) {
    open_how how{};
    how.flags = uint64_t(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const char* p = rel.empty() ? "." : rel.c_str();
    long fd;
    do {
        fd = ::syscall(SYS_openat2, root, p, &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    return Fd(int(fd));
}

int status_for_errno(int err) {
    switch (err) {
        case ENOENT:
            return 404;
        case ENOTDIR:
            return 409;
        case EXDEV:  // a path or link leading out of the folder
        case ELOOP:
        case EACCES:
        case EPERM:
        case EROFS:
            return 403;
        case ENOSPC:
        case EDQUOT:
            return 507;
        default:
            return 500;
    }
}

int remove_tree_at(int dir, const std::string& name, const std::atomic<bool>* stop,
                   const TreeStep* step) {
    if (step && *step && stop) (*step)(name, *stop);
    if (stop && stop->load()) return ECANCELED;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0 ? 0 : errno;
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int e = errno;
        ::close(fd);
        return e;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    int err = 0;
    for (const auto& n : names) {
        if (int e = remove_tree_at(::dirfd(d), n, stop, step); e != 0 && e != ENOENT) err = e;
        if (err == ECANCELED) break;
    }
    ::closedir(d);
    if (err) return err;
    return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

LastSplit split_last(const std::string& rel) {
    auto slash = rel.rfind('/');
    if (slash == std::string::npos) return {{}, rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

}  // namespace vq::core
