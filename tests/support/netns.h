#pragma once
// Test isolation in network namespaces. Everything a test sends stays inside
// namespaces it created itself.
#include <functional>
#include <string>
#include <vector>

namespace vq::test {

// Moves the calling process into a new, private network namespace with `lo` up.
// Must be called before any thread is started. Returns false (with a reason) when
// the kernel refuses, e.g. without CAP_SYS_ADMIN.
bool enter_private_netns(std::string* why = nullptr);

// Runs `fn` in a forked child inside a fresh private network namespace and returns
// the child's exit status (0 when fn returned and no gtest assertion failed in it).
int run_in_fresh_netns(const std::function<void()>& fn);

// The name of a namespace this process makes under /run/netns, which every process on
// the machine shares: "vqt<pid>-<role>". The pid makes it this process's own while it
// runs; a test removes only names of its own, and anything else only once its owner
// process is gone.
std::string netns_name(const std::string& role);

// Brings an interface up by name with an ioctl (no tools needed).
bool link_up(const std::string& ifname);

// Names the interfaces that stand for the tunnel adapter in this process
// (CORVANE_TUNNEL_IFACE, comma-separated): the overlay addresses put on them are the other
// devices of the test's mesh, and connections that come in on them are the tunnel's.
// Empty: the daemon's adapters again.
void name_tunnel_interfaces(const std::string& names);

// Whether the process can create namespaces (root with CAP_SYS_ADMIN).
bool have_netns_privilege();

// argv prefix that runs a command as an unprivileged uid/gid with no groups.
std::vector<std::string> as_uid_prefix(unsigned uid, unsigned gid);

}  // namespace vq::test
