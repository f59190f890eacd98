#pragma once
#include <string>
#include <string_view>

namespace vq {

// Names the calling thread (Linux keeps 15 characters).
void set_thread_name(std::string_view name);
// The calling thread's name as given to set_thread_name, or empty for an unnamed thread.
std::string current_thread_name();

}  // namespace vq
