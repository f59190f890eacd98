#pragma once
// The library's log ("dax_log.txt" in the app directory): "[unix seconds] text" lines,
// appended under one lock from any thread. Before a file is set, lines are dropped.
#include <string>
#include <string_view>

namespace vq::core {

void set_log_file(const std::string& path);
void log_line(std::string_view text);

}  // namespace vq::core
