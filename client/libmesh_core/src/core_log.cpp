#include "core_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "vq/common/files.h"

namespace vq::core {

namespace {

std::mutex g_mu;  // guards g_path and the appends
std::string g_path;

// A line stays one line: peers' names and paths reach the log too.
std::string as_one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 && c != '\t')
            out += '?';
        else
            out += char(c);
    }
    return out;
}

}  // namespace

void set_log_file(const std::string& path) {
    std::lock_guard lk(g_mu);
    g_path = path;
}

void log_line(std::string_view text) {
    std::string line = "[" + std::to_string(std::time(nullptr)) + "] " + as_one_line(text) + "\n";
    std::lock_guard lk(g_mu);
    if (g_path.empty()) return;
    int fd = ::open(g_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    (void)vq::write_all(fd, line);
    ::close(fd);
}

}  // namespace vq::core
