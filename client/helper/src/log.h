#pragma once
// The daemon's and the agent's one logging call. Every line goes to stderr at once
// and into a bounded queue that the "log-writer" thread drains into the log file,
// so no caller ever waits for the disk.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vq::log {

inline constexpr size_t kQueueCapacity = 8192;
inline constexpr const char* kFileName = "dax_service.log";

// Rotates "<dir>/dax_service.log" to ".1", creates a new file and starts the writer.
// `dir` defaults to the log directory of Paths (the executable's directory unless
// CORVANE_LOG_DIR says otherwise). Never fails: without a file, logging is stderr only.
void init();
void init_in(const std::filesystem::path& dir, std::string_view file_name = kFileName);

// Callable from any thread at any time, also before init(). Lines logged after
// shutdown() reach stderr only.
void log(std::string_view text);

// Writes what is queued, ends the writer thread and joins it (the process's end does
// this too). Later lines reach stderr only.
void shutdown();

// Path of the log file once it was created.
std::optional<std::filesystem::path> log_path();

// Lines refused because the queue was full, not yet reported.
uint64_t dropped();

// A fatal failure of the calling thread: logs "panic in thread '<name>': <what>" (name
// "<unnamed>" for an unnamed thread), writes it to stderr once more and appends it to
// the log file directly, so it survives even when the process ends right after.
void report_panic(std::string_view what);

// Uncaught exceptions (std::terminate) are reported through report_panic before the
// process ends.
void install_panic_hook();

// "[unix seconds] text\n"
std::string format_line(std::string_view text);

// Test seams: a sink that replaces writes to the file (it may block to stall the
// writer), and the quiet period after which drops are reported.
using Sink = std::function<void(const std::string& line)>;
void set_test_sink(Sink sink);
void set_quiet_period_for_tests(std::chrono::milliseconds quiet);

}  // namespace vq::log
