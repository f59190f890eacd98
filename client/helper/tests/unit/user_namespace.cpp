#include "user_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace vq::test {

namespace {

bool write_file(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (fd >= 0) ::close(fd);
    return ok;
}

}  // namespace

ChildOutcome in_user_namespace(int max_watches, const std::function<void()>& body) {
#ifdef __SANITIZE_THREAD__
    // The thread checker keeps a thread of its own in the forked child, and a process
    // with more than one thread cannot enter a new user namespace.
    (void)max_watches;
    (void)body;
    return ChildOutcome::NoUserNamespaces;
#endif
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    pid_t pid = ::fork();
    if (pid < 0) return ChildOutcome::Failed;
    if (pid == 0) {
        if (::unshare(CLONE_NEWUSER) != 0) ::_exit(2);
        write_file("/proc/self/setgroups", "deny");
        if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
            !write_file("/proc/sys/user/max_inotify_watches", std::to_string(max_watches)))
            ::_exit(3);
        body();
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return ChildOutcome::Failed;
    if (WEXITSTATUS(status) == 2) return ChildOutcome::NoUserNamespaces;
    return WEXITSTATUS(status) == 0 ? ChildOutcome::Done : ChildOutcome::Failed;
}

}  // namespace vq::test
