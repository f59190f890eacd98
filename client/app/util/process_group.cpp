#include "util/process_group.h"

#include <cerrno>
#include <csignal>

namespace vq::app {

void signalOwnGroup(pid_t leader, bool leaderReaped, int sig) {
    if (leader <= 0) return;
    if (leaderReaped && (::kill(leader, 0) == 0 || errno != ESRCH)) return;
    ::kill(-leader, sig);
}

}  // namespace vq::app
