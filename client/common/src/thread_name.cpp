#include "vq/common/thread_name.h"

#include <pthread.h>

namespace vq {

static thread_local std::string t_name;

void set_thread_name(std::string_view name) {
    t_name = std::string(name);
    std::string kernel_name = t_name.substr(0, 15);
    pthread_setname_np(pthread_self(), kernel_name.c_str());
}

std::string current_thread_name() {
    return t_name;
}

}  // namespace vq
