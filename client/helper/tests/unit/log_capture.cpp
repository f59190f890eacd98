#include "log_capture.h"

#include <unistd.h>

#include <cstdlib>

#include "log.h"
#include "testutil.h"

namespace vq::test {

LogCapture& LogCapture::get() {
    static LogCapture* c = new LogCapture();  // lives as long as the writer thread
    return *c;
}

LogCapture::LogCapture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vq-logcap-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    vq::log::set_quiet_period_for_tests(std::chrono::milliseconds(50));
    vq::log::set_test_sink([this](const std::string& line) { sink(line); });
    vq::log::init_in(dir_);
    // The directory goes with the process, once the writer has ended (not with a child
    // forked from it).
    static const pid_t owner = ::getpid();
    std::atexit([] {
        if (::getpid() != owner) return;
        vq::log::shutdown();
        std::error_code ec;
        std::filesystem::remove_all(get().dir_, ec);
    });
}

void LogCapture::sink(const std::string& line) {
    std::unique_lock lk(mu_);
    while (stall_) {
        blocked_ = true;
        cv_.wait(lk);
    }
    blocked_ = false;
    lines_.push_back(line);
}

std::vector<std::string> LogCapture::lines() {
    std::lock_guard lk(mu_);
    return lines_;
}

bool LogCapture::contains(const std::string& text) {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
        auto pos = l.find("] ");
        if (pos != std::string::npos && l.substr(pos + 2) == text + "\n") return true;
    }
    return false;
}

bool LogCapture::wait_for_line(const std::string& text) {
    return wait_until([&] { return contains(text); });
}

void LogCapture::stall(bool on) {
    {
        std::lock_guard lk(mu_);
        stall_ = on;
    }
    cv_.notify_all();
}

bool LogCapture::writer_stalled() {
    std::lock_guard lk(mu_);
    return blocked_;
}

}  // namespace vq::test
