#include "vq/common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vq {

namespace {

constexpr size_t kCaptureLimit = 4 << 20;  // per stream; the rest is read and dropped

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string system_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::unexpected<Error> spawn_error(const std::string& program, int err) {
    return fail(kind_from_errno(err), "spawn " + program + ": " + system_error_text(err));
}

void drain(int& fd, std::string& into) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            size_t room = kCaptureLimit - std::min(kCaptureLimit, into.size());
            into.append(buf, std::min(room, static_cast<size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        ::close(fd);  // EOF or a hard error: this stream is done
        fd = -1;
        return;
    }
}

}  // namespace

std::string Command::display() const {
    std::string s = program;
    for (const auto& a : args) {
        s += ' ';
        s += a;
    }
    return s;
}

std::string_view trim_ws(std::string_view s) {
    auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::string utf8_lossy(std::string_view in) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    const auto* b = reinterpret_cast<const unsigned char*>(in.data());
    size_t i = 0;
    while (i < in.size()) {
        unsigned char c = b[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        size_t len = 0;
        uint32_t min = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, min = 0x10000;
        }
        uint32_t cp = len ? (c & (0x7Fu >> len)) : 0;
        size_t k = 1;
        while (len && k < len && i + k < in.size() && (b[i + k] & 0xC0) == 0x80) {
            cp = (cp << 6) | (b[i + k] & 0x3F);
            ++k;
        }
        if (len && k == len && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            // One replacement per broken sequence (a cut-off one counts as one).
            out += kReplacement;
            i += (len && k < len) ? k : 1;
        }
    }
    return out;
}

std::string tool_text(std::string_view bytes) {
    return utf8_lossy(trim_ws(bytes));
}

Result<std::string> resolve_tool(std::string_view program) {
    std::string prog(program);
    if (prog.empty()) return fail(ErrorKind::NotFound, system_error_text(ENOENT));
    if (prog.find('/') != std::string::npos) {
        // Only absolute paths: a relative one would depend on the daemon's directory.
        if (prog.front() != '/') return fail(ErrorKind::InvalidInput, system_error_text(EINVAL));
        if (!executable_file(prog)) {
            int e = ::access(prog.c_str(), F_OK) == 0 ? EACCES : ENOENT;
            return fail(kind_from_errno(e), system_error_text(e));
        }
        return prog;
    }
    std::string_view path = kToolSearchPath;
    while (!path.empty()) {
        size_t colon = path.find(':');
        std::string_view dir = path.substr(0, colon);
        path = colon == std::string_view::npos ? std::string_view{} : path.substr(colon + 1);
        if (dir.empty()) continue;
        std::string candidate = std::string(dir) + "/" + prog;
        if (executable_file(candidate)) return candidate;
    }
    return fail(ErrorKind::NotFound, system_error_text(ENOENT));
}

Result<ProcessResult> SystemToolRunner::run(const Command& cmd) {
    auto resolved = resolve_tool(cmd.program);
    if (!resolved)
        return fail(resolved.error().kind, "spawn " + cmd.program + ": " + resolved.error().text);

    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return spawn_error(cmd.program, errno);
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return spawn_error(cmd.program, errno);
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
    // Standard input through a socket so that a child that stops reading early gives
    // EPIPE here rather than SIGPIPE for the whole daemon.
    Fd in_r, in_w;
    if (cmd.input) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return spawn_error(cmd.program, errno);
        in_r.fd = sv[0];
        in_w.fd = sv[1];
        ::shutdown(in_r.fd, SHUT_WR);
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (cmd.input)
        posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
    // Descriptors of the daemon (the TUN device above all) must not outlive us in a child.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_store;
    argv_store.reserve(cmd.args.size() + 1);
    argv_store.push_back(cmd.program);
    for (const auto& a : cmd.args) argv_store.push_back(a);
    std::vector<char*> argv;
    for (auto& s : argv_store) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string env_path = "PATH=" + std::string(kToolSearchPath);
    std::string env_lang = "LC_ALL=C";
    char* envp[] = {env_path.data(), env_lang.data(), nullptr};

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, resolved->c_str(), &fa, &attr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return spawn_error(cmd.program, rc);

    out_w.reset();
    err_w.reset();
    in_r.reset();
    int outs[2] = {out_r.fd, err_r.fd};
    out_r.fd = err_r.fd = -1;
    for (int fd : outs) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);

    ProcessResult result;
    std::string* sinks[2] = {&result.out, &result.err};
    std::string_view pending = cmd.input ? std::string_view(*cmd.input) : std::string_view{};
    if (in_w.fd >= 0 && pending.empty()) in_w.reset();

    auto deadline = std::chrono::steady_clock::now() + cmd.timeout;
    bool timed_out = false;
    while (outs[0] >= 0 || outs[1] >= 0) {
        pollfd pfd[3];
        int n = 0;
        int idx[3];
        for (int k = 0; k < 2; ++k)
            if (outs[k] >= 0) {
                pfd[n] = {outs[k], POLLIN, 0};
                idx[n++] = k;
            }
        if (in_w.fd >= 0) {
            pfd[n] = {in_w.fd, POLLOUT, 0};
            idx[n++] = 2;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        int pr = ::poll(pfd, n, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
        if (pr < 0) {
            if (errno == EINTR) continue;
            timed_out = true;  // cannot watch the child any more: treat as hung
            break;
        }
        for (int k = 0; k < n; ++k) {
            if (!pfd[k].revents) continue;
            if (idx[k] == 2) {
                ssize_t w = ::send(in_w.fd, pending.data(), pending.size(), MSG_NOSIGNAL);
                if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in_w.reset();
            } else {
                drain(outs[idx[k]], *sinks[idx[k]]);
            }
        }
    }
    in_w.reset();
    for (int& fd : outs)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }

    int status = 0;
    if (timed_out) {
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(ErrorKind::TimedOut, cmd.program + " timed out after " +
                                             std::to_string(cmd.timeout.count()) + " ms");
    }
    // Output closed; the child may still be exiting. Wait, but not past the deadline.
    for (;;) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) return spawn_error(cmd.program, errno);
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return fail(ErrorKind::TimedOut, cmd.program + " timed out after " +
                                                 std::to_string(cmd.timeout.count()) + " ms");
        }
        ::usleep(1000);
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
    return result;
}

std::shared_ptr<ToolRunner> SystemToolRunner::shared() {
    static std::shared_ptr<ToolRunner> instance = std::make_shared<SystemToolRunner>();
    return instance;
}

Result<ProcessResult> RecordingToolRunner::run(const Command& cmd) {
    Handler h;
    {
        std::lock_guard lk(mu_);
        commands_.push_back(cmd);
        h = handler_;
    }
    if (h) return h(cmd);
    return ProcessResult::ok();
}

void RecordingToolRunner::set_handler(Handler h) {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
}

std::vector<Command> RecordingToolRunner::commands() const {
    std::lock_guard lk(mu_);
    return commands_;
}

std::vector<std::string> RecordingToolRunner::lines() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& c : commands_) out.push_back(c.display());
    return out;
}

void RecordingToolRunner::clear() {
    std::lock_guard lk(mu_);
    commands_.clear();
}

Result<std::string> require_success(const Command& cmd, const Result<ProcessResult>& r) {
    if (!r) return std::unexpected(r.error());
    if (!r->success()) return fail(ErrorKind::Other, cmd.program + " failed: " + tool_text(r->err));
    return r->out;
}

Result<std::string> run_ok(ToolRunner& runner, const Command& cmd) {
    return require_success(cmd, runner.run(cmd));
}

}  // namespace vq
