#pragma once
// Runs a test body in a child process inside a user namespace of its own, where the
// inotify watch limit can be lowered without touching the host's setting.
#include <functional>

namespace vq::test {

enum class ChildOutcome { Done, NoUserNamespaces, Failed };

// `body` runs in the child with root mapped to the caller's uid and the namespace's
// max_inotify_watches set to `max_watches`; it reports through files of its own.
ChildOutcome in_user_namespace(int max_watches, const std::function<void()>& body);

}  // namespace vq::test
