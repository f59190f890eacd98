#pragma once
// The one way the daemon starts a system tool (ip, nft, sysctl, resolvectl ...).
//
// A tool gets an argument list (never a shell line), is found either by its absolute
// path or in the daemon's fixed search path (never the caller's PATH), reads /dev/null,
// has its standard output and error captured, inherits no descriptor of ours and runs
// in a process group of its own so that a time limit can kill it together with anything
// it started. Tools are waited for under the tunnel lock, so a tool that hangs must not
// hang the daemon.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vq/common/error.h"

namespace vq {

inline constexpr std::string_view kToolSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr std::chrono::milliseconds kDefaultToolTimeout{10'000};

struct Command {
    std::string program;               // bare name (searched in kToolSearchPath) or absolute path
    std::vector<std::string> args;     // argv[1..]
    std::optional<std::string> input;  // standard input; /dev/null when absent
    std::chrono::milliseconds timeout = kDefaultToolTimeout;

    Command() = default;
    Command(std::string prog, std::vector<std::string> a)
        : program(std::move(prog)), args(std::move(a)) {}

    // "ip addr replace 1.2.3.4/32 dev utun0": for logs and test expectations only,
    // never executed as a line.
    std::string display() const;
};

struct ProcessResult {
    std::optional<int> exit_code;    // set when the process exited
    std::optional<int> term_signal;  // set when a signal ended it
    std::string out;
    std::string err;

    bool success() const { return exit_code && *exit_code == 0; }
    static ProcessResult ok(std::string out = {}) { return {0, std::nullopt, std::move(out), {}}; }
    static ProcessResult failed(int code, std::string err) {
        return {code, std::nullopt, {}, std::move(err)};
    }
};

class ToolRunner {
  public:
    virtual ~ToolRunner() = default;
    // Runs to completion. Errors only when the program could not be started
    // ("spawn {program}: {system error}") or outlived its time limit
    // ("{program} timed out after {N} ms", kind TimedOut; the whole process group is
    // killed). A non-zero exit is a ProcessResult, not an error.
    virtual Result<ProcessResult> run(const Command& cmd) = 0;
};

// Real child processes.
class SystemToolRunner final : public ToolRunner {
  public:
    Result<ProcessResult> run(const Command& cmd) override;
    // The process-wide instance.
    static std::shared_ptr<ToolRunner> shared();
};

// Records every command and answers from a handler (default: exit 0, no output), so the
// exact argument lists of host changes can be checked without touching the host.
class RecordingToolRunner final : public ToolRunner {
  public:
    using Handler = std::function<Result<ProcessResult>(const Command&)>;

    Result<ProcessResult> run(const Command& cmd) override;
    void set_handler(Handler h);
    std::vector<Command> commands() const;
    // Command::display() of each recorded command, in order.
    std::vector<std::string> lines() const;
    void clear();

  private:
    mutable std::mutex mu_;
    std::vector<Command> commands_;
    Handler handler_;
};

// Where a bare program name resolves in kToolSearchPath (or the absolute path itself
// when executable); NotFound otherwise.
Result<std::string> resolve_tool(std::string_view program);

// Runs and demands exit status 0. Failures: "spawn {program}: {system error}",
// "{program} timed out after {N} ms", or "{program} failed: {trimmed stderr}".
// Standard output is returned on success.
Result<std::string> run_ok(ToolRunner& runner, const Command& cmd);

// Turns a finished run into the same result as run_ok.
Result<std::string> require_success(const Command& cmd, const Result<ProcessResult>& r);

// Tool output as text: invalid UTF-8 replaced by U+FFFD, white space trimmed at both ends.
std::string tool_text(std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);
std::string_view trim_ws(std::string_view s);

}  // namespace vq
