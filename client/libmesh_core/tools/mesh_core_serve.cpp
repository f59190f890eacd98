// mesh_core_serve: runs libmesh_core as the app would, through its exported functions,
// for tests, benchmarks and the demo.
//
//   mesh_core_serve --app-dir DIR [--lib PATH] [--log FILE]
//                   [--call 'FUNCTION JSON']... [--stdin]
//
// It opens the library (--lib, else CORVANE_CORE_LIB, else "libmesh_core.so" by name),
// sets the log file (DIR/dax_log.txt unless --log), calls vq_talk_init(DIR), runs each
// --call in order and prints "ready". With --stdin it then reads one call per line
// ("vq_share_list", "vq_share_register {...}") and prints each answer on one line. It
// serves until SIGTERM or SIGINT (or the end of stdin with --stdin).
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

using TextFn = char* (*)(const char*);
using NoArgFn = char* (*)();
using VoidFn = void (*)(const char*);
using FreeFn = void (*)(char*);

void* g_lib = nullptr;
FreeFn g_free = nullptr;

int usage() {
    std::fprintf(stderr,
                 "usage: mesh_core_serve --app-dir DIR [--lib PATH] [--log FILE] "
                 "[--call 'FUNCTION JSON']... [--stdin]\n");
    return 2;
}

// Runs one call line; prints its answer (or "error: ...") on one line.
void run_call(const std::string& line) {
    std::string name = line, arg;
    if (auto sp = line.find(' '); sp != std::string::npos) {
        name = line.substr(0, sp);
        arg = line.substr(sp + 1);
    }
    if (name.rfind("vq_", 0) != 0) {
        std::printf("error: not a library function: %s\n", name.c_str());
        std::fflush(stdout);
        return;
    }
    void* sym = ::dlsym(g_lib, name.c_str());
    if (!sym) {
        std::printf("error: %s\n", ::dlerror());
        std::fflush(stdout);
        return;
    }
    char* out = nullptr;
    if (name == "vq_log" || name == "vq_set_log_file") {
        reinterpret_cast<VoidFn>(sym)(arg.c_str());
        std::printf("done\n");
    } else if (name == "vq_talk_pending" || name == "vq_share_list") {
        out = reinterpret_cast<NoArgFn>(sym)();
    } else {
        out = reinterpret_cast<TextFn>(sym)(arg.c_str());
    }
    if (out) {
        std::printf("%s\n", out);
        g_free(out);
    } else if (name != "vq_log" && name != "vq_set_log_file") {
        std::printf("null\n");
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string app_dir, lib, log;
    std::vector<std::string> calls;
    bool from_stdin = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--app-dir")
            app_dir = value();
        else if (a == "--lib")
            lib = value();
        else if (a == "--log")
            log = value();
        else if (a == "--call")
            calls.push_back(value());
        else if (a == "--stdin")
            from_stdin = true;
        else
            return usage();
    }
    if (app_dir.empty()) return usage();
    if (lib.empty()) {
        const char* env = std::getenv("CORVANE_CORE_LIB");
        lib = env && *env ? env : "libmesh_core.so";
    }

    // Blocked before the library starts its threads, so they all inherit it and the
    // signals arrive only through the signalfd below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    int sfd = ::signalfd(-1, &stop, SFD_CLOEXEC);

    g_lib = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!g_lib) {
        std::fprintf(stderr, "mesh_core_serve: %s\n", ::dlerror());
        return 1;
    }
    g_free = reinterpret_cast<FreeFn>(::dlsym(g_lib, "vq_free_string"));
    auto set_log = reinterpret_cast<VoidFn>(::dlsym(g_lib, "vq_set_log_file"));
    auto init = reinterpret_cast<TextFn>(::dlsym(g_lib, "vq_talk_init"));
    if (!g_free || !set_log || !init) {
        std::fprintf(stderr, "mesh_core_serve: %s is not the core library\n", lib.c_str());
        return 1;
    }
    set_log((log.empty() ? app_dir + "/dax_log.txt" : log).c_str());
    char* started = init(app_dir.c_str());
    std::string answer = started ? started : "null";
    g_free(started);
    if (answer.find("\"ok\":true") == std::string::npos) {
        std::fprintf(stderr, "mesh_core_serve: vq_talk_init: %s\n", answer.c_str());
        return 1;
    }
    for (const auto& c : calls) run_call(c);
    std::printf("ready\n");
    std::fflush(stdout);

    std::string pending;
    for (;;) {
        pollfd fds[2] = {{sfd, POLLIN, 0}, {from_stdin ? 0 : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents & POLLIN) break;
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[65536];
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, size_t(n));
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (!line.empty()) run_call(line);
            }
        }
    }
    // Stopped here, while everything the library's loop uses is still alive.
    if (auto stop_core = reinterpret_cast<void (*)()>(::dlsym(g_lib, "vq_core_stop"))) stop_core();
    return 0;
}
