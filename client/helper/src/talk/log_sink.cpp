#include "talk/log_sink.h"

#include <mutex>

namespace vq::helper::talk {

namespace {
std::mutex g_mu;
LogSink g_sink;
}  // namespace

void set_log_sink(LogSink sink) {
    std::lock_guard lk(g_mu);
    g_sink.swap(sink);
}

void log(std::string_view text) {
    LogSink sink;
    {
        std::lock_guard lk(g_mu);
        sink = g_sink;
    }
    if (sink) sink(text);
}

}  // namespace vq::helper::talk
