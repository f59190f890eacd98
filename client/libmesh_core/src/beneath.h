#pragma once
// File access confined to a share's folder: every path is opened relative to the
// share's directory descriptor with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS),
// so ".." and symbolic links that lead out of the folder fail in the kernel.
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "vq/common/fd.h"

namespace vq::core {

using vq::Fd;

// Opens `rel` ("" is the folder itself) beneath `root`. Sets errno on failure.
Fd open_beneath(int root, const std::string& rel, int flags, mode_t mode = 0);

// The HTTP status for an errno of the calls above: 404, 403, 409 or 500.
int status_for_errno(int err);

// Removes `name` in `dir`: a file or link at once, a folder with everything in it,
// never following a link. Returns 0 or an errno value. With `stop`, it ends early with
// ECANCELED once `stop` is set (what is left stays in place); `step` is called with
// each entry's name and `stop` before it is handled.
using TreeStep = std::function<void(const std::string&, const std::atomic<bool>&)>;
int remove_tree_at(int dir, const std::string& name, const std::atomic<bool>* stop = nullptr,
                   const TreeStep* step = nullptr);

// "a/b/c" split into the folder "a/b" and the name "c" ("" and "c" for one segment).
struct LastSplit {
    std::string parent;
    std::string name;
};
LastSplit split_last(const std::string& rel);

}  // namespace vq::core
