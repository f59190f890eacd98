#pragma once
// Signals to the process group a child leads (a child started in a session of its own).
#include <sys/types.h>

namespace vq::app {

// Sends `sig` to the group `leader` led. A group keeps its number for as long as one of
// its members lives; once the leader has been reaped (`leaderReaped`), a process that
// holds the leader's number tells that the group is gone and the number another's: a
// signal then would reach a stranger (another engine, another app's child), so none goes.
void signalOwnGroup(pid_t leader, bool leaderReaped, int sig);

}  // namespace vq::app
