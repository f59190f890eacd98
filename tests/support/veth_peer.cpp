#include "veth_peer.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "netns.h"

extern char** environ;

namespace vq::test {

namespace {

int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Asked of the kernel by ioctl: /sys/class/net shows the namespace sysfs was mounted in.
std::string linkAddress(const std::string& ifname) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    const bool ok = ::ioctl(fd, SIOCGIFHWADDR, &ifr) == 0;
    ::close(fd);
    if (!ok) return {};
    char mac[18];
    const auto* b = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
    return mac;
}

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

}  // namespace

int run_ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

bool VethPeer::up(const Spec& spec, std::string* why) {
    down();
    const std::string ns = netns_name(spec.role);
    const std::vector<std::string> noDad{"sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0",
                                         "net.ipv6.conf.default.accept_dad=0"};
    run(noDad);
    // Each step, in order; the first that fails stops it.
    std::vector<std::vector<std::string>> steps = {
        {"addr", "replace", spec.nearAddr + "/128", "dev", "lo", "nodad"},
        {"netns", "add", ns},
    };
    auto fail = [&](const std::string& step) {
        if (why) *why = "ip " + step + " failed";
        down();
        return false;
    };
    for (const auto& step : steps)
        if (run_ip(step) != 0) return fail(joined(step));
    name_ = ns;
    std::vector<std::string> inNs{"ip", "netns", "exec", ns};
    inNs.insert(inNs.end(), noDad.begin(), noDad.end());
    run(inNs);
    steps = {
        {"-n", ns, "link", "set", "lo", "up"},
        {"link", "add", spec.nearIf, "type", "veth", "peer", "name", spec.farIf, "netns", ns},
        {"-n", ns, "addr", "add", spec.farAddr + "/128", "dev", spec.farIf, "nodad"},
        {"link", "set", spec.nearIf, "up"},
        {"-n", ns, "link", "set", spec.farIf, "up"},
        {"-6", "route", "replace", spec.farAddr + "/128", "dev", spec.nearIf, "src", spec.nearAddr},
        {"-n", ns, "-6", "route", "replace", spec.nearAddr + "/128", "dev", spec.farIf},
    };
    for (const auto& step : steps)
        if (run_ip(step) != 0) return fail(joined(step));
    // The near address lives on loopback, where neighbour discovery does not answer for
    // it: the far side learns its link address once.
    const std::string mac = linkAddress(spec.nearIf);
    if (mac.empty()) return fail("link address of " + spec.nearIf);
    const std::vector<std::string> neigh{"-n",          ns,       "-6", "neigh", "replace",
                                         spec.nearAddr, "lladdr", mac,  "dev",   spec.farIf};
    if (run_ip(neigh) != 0) return fail(joined(neigh));
    return true;
}

void VethPeer::down() {
    if (name_.empty()) return;
    run_ip({"netns", "del", name_});
    name_.clear();
}

bool VethPeer::inside(const std::function<void()>& fn) const {
    if (name_.empty()) return false;
    const int here = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = here >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0;
    if (ok) {
        fn();
        ok = ::setns(here, CLONE_NEWNET) == 0;
    }
    if (here >= 0) ::close(here);
    if (there >= 0) ::close(there);
    return ok;
}

}  // namespace vq::test
