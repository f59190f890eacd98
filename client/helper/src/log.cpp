#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "vq/common/paths.h"
#include "vq/common/thread.h"
#include "vq/common/thread_name.h"

namespace vq::log {

namespace fs = std::filesystem;

namespace {

struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> lines;
    bool stop = false;  // the writer writes what is queued, then ends
};

std::atomic<Queue*> g_queue{nullptr};  // set once by init; never freed
std::atomic<uint64_t> g_dropped{0};
std::mutex g_path_mu;
std::optional<fs::path> g_path;
std::mutex g_stderr_mu;

std::mutex g_sink_mu;
Sink g_sink;
std::atomic<int64_t> g_quiet_ms{500};

int64_t now_unix() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return s < 0 ? 0 : s;
}

void write_whole(int fd, const std::string& line) {
    size_t off = 0;
    while (off < line.size()) {
        ssize_t n = ::write(fd, line.data() + off, line.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the line is lost; the writer goes on
        }
        off += static_cast<size_t>(n);
    }
}

void emit(int fd, const std::string& line) {
    Sink sink;
    {
        std::lock_guard lk(g_sink_mu);
        sink = g_sink;
    }
    if (sink) {
        sink(line);
        return;
    }
    if (fd >= 0) write_whole(fd, line);
}

void writer_loop(Queue* q, int fd) {
    set_thread_name("log-writer");
    std::deque<std::string> batch;
    for (;;) {
        bool stopping = false;
        {
            std::unique_lock lk(q->mu);
            auto quiet = std::chrono::milliseconds(g_quiet_ms.load());
            q->cv.wait_for(lk, quiet, [&] { return !q->lines.empty() || q->stop; });
            batch.swap(q->lines);
            stopping = q->stop;
        }
        if (batch.empty()) {
            uint64_t n = g_dropped.exchange(0, std::memory_order_relaxed);
            if (n > 0)
                emit(fd,
                     format_line("logger: " + std::to_string(n) + " lines dropped (queue full)"));
            if (stopping) return;
            continue;
        }
        for (const auto& line : batch) emit(fd, line);
        batch.clear();
    }
}

// The writer thread, ended and joined by shutdown() or, at the latest, when the
// process's statics go: lines queued before then reach the file. Defined after what the
// writer uses, so it goes first.
struct Writer {
    std::mutex mu;
    std::thread thread;
    ~Writer() { shutdown(); }
};
Writer g_writer;

}  // namespace

void shutdown() {
    std::lock_guard lk(g_writer.mu);
    if (!g_writer.thread.joinable()) return;
    if (Queue* q = g_queue.load()) {
        {
            std::lock_guard qlk(q->mu);
            q->stop = true;
        }
        q->cv.notify_one();
    }
    g_writer.thread.join();
}

std::string format_line(std::string_view text) {
    std::string line = "[" + std::to_string(now_unix()) + "] ";
    line.append(text);
    line.push_back('\n');
    return line;
}

void init() {
    init_in(Paths::get().log_dir);
}

void init_in(const fs::path& dir, std::string_view file_name) {
    if (g_queue.load()) return;
    if (dir.empty()) return;
    fs::path path = dir / std::string(file_name);
    fs::path old = path;
    old += ".1";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) {
        fs::remove(old, ec);
        fs::rename(path, old, ec);
    }
    // O_NOFOLLOW: the directory may be shared; never write through a planted link.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                    0644);
    if (fd < 0) return;
    {
        std::lock_guard lk(g_path_mu);
        g_path = path;
    }
    auto* q = new Queue();
    try {
        std::lock_guard lk(g_writer.mu);
        g_writer.thread = std::thread(writer_loop, q, fd);
    } catch (const std::system_error& e) {
        // No receiver: this and later lines reach stderr only.
        delete q;
        ::close(fd);
        std::lock_guard lk(g_stderr_mu);
        write_whole(STDERR_FILENO,
                    format_line(std::string("logger: no writer thread: ") + e.what()));
        return;
    }
    g_queue.store(q);
}

void log(std::string_view text) {
    std::string line = format_line(text);
    {
        std::lock_guard lk(g_stderr_mu);
        write_whole(STDERR_FILENO, line);
    }
    Queue* q = g_queue.load();
    if (!q) return;
    {
        std::lock_guard lk(q->mu);
        if (q->stop) return;
        if (q->lines.size() >= kQueueCapacity) {
            g_dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        q->lines.push_back(std::move(line));
    }
    q->cv.notify_one();
}

void report_panic(std::string_view what) {
    std::string text = vq::panic_line(current_thread_name(), what);
    log(text);
    std::string line = format_line(text);
    {
        std::lock_guard lk(g_stderr_mu);
        write_whole(STDERR_FILENO, line);
    }
    if (auto path = log_path()) {
        // Append only: a missing file is not created again.
        int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            write_whole(fd, line);
            ::close(fd);
        }
    }
}

void install_panic_hook() {
    std::set_terminate([] {
        std::string what = "terminate called without an active exception";
        if (auto ex = std::current_exception()) what = vq::panic_message(ex);
        report_panic(what);
        std::_Exit(101);
    });
}

std::optional<fs::path> log_path() {
    std::lock_guard lk(g_path_mu);
    return g_path;
}

uint64_t dropped() {
    return g_dropped.load(std::memory_order_relaxed);
}

void set_test_sink(Sink sink) {
    std::lock_guard lk(g_sink_mu);
    g_sink = std::move(sink);
}

void set_quiet_period_for_tests(std::chrono::milliseconds quiet) {
    g_quiet_ms = quiet.count();
}

}  // namespace vq::log
