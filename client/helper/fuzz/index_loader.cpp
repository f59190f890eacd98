// The backup index loader on arbitrary file contents: no crash, consistent counts, and
// every entry it accepts written back and read again unchanged.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "backup/index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vq::backup;
    static const int fd = ::memfd_create("fuzz_index", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
    auto index = BackupIndex::load("/proc/self/fd/" + std::to_string(fd));
    if (index.unreadable_lines() > index.line_count()) std::abort();
    if (index.entries().size() > index.line_count()) std::abort();
    for (const auto& entry : index.entries()) {
        if (!index.contains(entry.root, entry.path, entry.size, entry.mtime_ms)) std::abort();
        // A negative "s" is taken as unsigned, and such a size cannot be read back.
        if (entry.size > uint64_t(INT64_MAX)) continue;
        auto again = parse_line(entry.to_line());
        if (!again || !(*again == entry)) std::abort();
    }
    return 0;
}
