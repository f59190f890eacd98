#include "netns.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vq::test {

std::string netns_name(const std::string& role) {
    return "vqt" + std::to_string(::getpid()) + "-" + role;
}

void name_tunnel_interfaces(const std::string& names) {
    if (names.empty())
        ::unsetenv("CORVANE_TUNNEL_IFACE");
    else
        ::setenv("CORVANE_TUNNEL_IFACE", names.c_str(), 1);
}

bool link_up(const std::string& ifname) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags |= IFF_UP;
        ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(fd);
    return ok;
}

bool enter_private_netns(std::string* why) {
    if (::unshare(CLONE_NEWNET) != 0) {
        if (why) *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    if (!link_up("lo")) {
        if (why) *why = "cannot bring lo up";
        return false;
    }
    return true;
}

bool have_netns_privilege() {
    pid_t pid = ::fork();
    if (pid == 0) _exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int run_in_fresh_netns(const std::function<void()>& fn) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::string why;
        if (!enter_private_netns(&why)) {
            fprintf(stderr, "%s\n", why.c_str());
            _exit(3);
        }
        fn();
        fflush(stdout);
        fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::vector<std::string> as_uid_prefix(unsigned uid, unsigned gid) {
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
            "--clear-groups", "--"};
}

}  // namespace vq::test
