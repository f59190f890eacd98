// The real corvane_vudavir in this test process's private network namespace, driven
// over its loopback channel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "netns.h"
#include "testutil.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vq::test::build_path;
using vq::test::TempDir;
using vq::test::wait_until;

std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

// A child process with its own environment, stdout and stderr going to files.
class Child {
  public:
    Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
          const fs::path& out, const fs::path& err) {
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            std::string s = *e;
            if (!env.contains(s.substr(0, s.find('=')))) envs.push_back(s);
        }
        for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
        std::vector<char*> cargv, cenv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto& e : envs) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Exit status once it ended on its own (waits up to the generous limit).
    std::optional<int> wait_exit() {
        wait_until([&] {
            int st;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
            return status_.has_value();
        });
        return status_;
    }
    void kill() {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
        status_ = st;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// One exchange over the channel: send, shut the sending side, read to the end.
std::optional<std::string> exchange(uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
    ::close(fd);
    return reply;
}

bool port_answers(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

struct DaemonDirs {
    TempDir tmp;
    fs::path log = tmp / "log";
    fs::path daemon = tmp / "daemon";
    fs::path agent = tmp / "agent";
    DaemonDirs() {
        fs::create_directories(log);
        // The directory is traversable for the unprivileged caller test's tools.
        ::chmod(tmp.path().c_str(), 0755);
    }
    std::map<std::string, std::string> env() const {
        return {{"CORVANE_LOG_DIR", log.string()},
                {"CORVANE_DAEMON_DIR", daemon.string()},
                {"CORVANE_AGENT_DIR", agent.string()}};
    }
    fs::path log_file() const { return log / "dax_service.log"; }
};

std::unique_ptr<Child> start(const DaemonDirs& d, std::vector<std::string> extra, uint16_t port,
                             const std::string& tag,
                             std::map<std::string, std::string> env_extra = {}) {
    std::vector<std::string> argv = {build_path("client/helper/corvane_vudavir").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto env = d.env();
    env.merge(env_extra);
    auto c = std::make_unique<Child>(argv, env, d.tmp / (tag + ".out"), d.tmp / (tag + ".err"));
    EXPECT_TRUE(c->started());
    EXPECT_TRUE(wait_until([&] { return port_answers(port); }));
    return c;
}

bool log_has(const fs::path& file, const std::string& text) {
    return wait_until([&] { return read_all(file).find(text) != std::string::npos; });
}

constexpr const char* kIdleStatus =
    R"({"registered":false,"virtual_id":null,"tunnel_active":false,"address":null,)"
    R"("error":null,"service_version":28,"exit_gateway_enabled":false,)"
    R"("vpn_consume_vid":null,"exit_capability_available":true,"peers":[]})";

}  // namespace

TEST(DaemonProcess, AnswersStatusLogAndMalformedRequests) {
    DaemonDirs d;
    auto daemon = start(d, {"--console", "--install"}, 17900, "d");
    EXPECT_EQ(exchange(17900, R"({"cmd":"get_status"})"), kIdleStatus);
    EXPECT_EQ(exchange(17900, R"({"cmd":"log","line":"hi"})"), R"({"ok":true})");
    EXPECT_TRUE(log_has(d.log_file(), "] GUI: hi\n"));

    for (const char* bad : {"", R"({"cmd":"get_status","cmd":"get_status"})", R"({"cmd":7})",
                            R"({"cmd":"no_such_command"})"}) {
        auto reply = exchange(17900, bad);
        ASSERT_TRUE(reply) << bad;
        EXPECT_TRUE(reply->starts_with(R"({"ok":false,"error":"malformed request: )")) << *reply;
    }
    std::string log = read_all(d.log_file());
    EXPECT_TRUE(log.find("] dax_service: SERVICE_VERSION=28 build=") != std::string::npos) << log;
    EXPECT_TRUE(log.find("] dax_helper daemon starting (linux)\n") != std::string::npos);
    EXPECT_TRUE(log.find("] IPC listening on 127.0.0.1:17900\n") != std::string::npos);
    EXPECT_EQ(log.find("autostart"), std::string::npos);
    EXPECT_EQ(log.find("malformed"), std::string::npos);  // decoding failures are not logged
}

// The relay and the exit NAT hold many sockets: the daemon lifts its descriptor limit
// to the hard one at start, whatever soft limit it was started with.
TEST(DaemonProcess, StartsWithItsDescriptorLimitLifted) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max <= 256) GTEST_SKIP() << "hard descriptor limit " << before.rlim_max;
    DaemonDirs d;
    rlimit low = before;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto daemon = start(d, {}, 17900, "d");  // started with the low soft limit
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    // "Max open files  <soft>  <hard>  files"
    auto limits = [&] {
        std::istringstream in(read_all("/proc/" + std::to_string(daemon->pid()) + "/limits"));
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with("Max open files")) return line.substr(14);
        return std::string();
    };
    ASSERT_TRUE(log_has(d.log_file(), "] dax_helper daemon starting (linux)\n"));
    std::istringstream fields(limits());
    std::string soft, hard;
    fields >> soft >> hard;
    const std::string max =
        before.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(before.rlim_max);
    EXPECT_EQ(hard, max);
    EXPECT_TRUE(wait_until([&] {
        std::istringstream f(limits());
        std::string s;
        f >> s;
        return s == max;
    })) << limits();
}

TEST(DaemonProcess, VqctlPrintsTheReply) {
    DaemonDirs d;
    auto daemon = start(d, {}, 17900, "d");
    Child ctl({build_path("client/helper/vqctl").string(), R"({"cmd":"get_status"})"}, {},
              d.tmp / "ctl.out", d.tmp / "ctl.err");
    auto st = ctl.wait_exit();
    ASSERT_TRUE(st);
    EXPECT_EQ(WEXITSTATUS(*st), 0);
    EXPECT_EQ(read_all(d.tmp / "ctl.out"), std::string(kIdleStatus) + "\n");
}

TEST(DaemonProcess, SecondDaemonLeavesTheFirstOnesLogAlone) {
    DaemonDirs d;
    auto first = start(d, {}, 17900, "first");
    // Its start lines are all written once it answers: the listener runs after them.
    ASSERT_EQ(exchange(17900, R"({"cmd":"get_status"})"), kIdleStatus);
    std::string before = read_all(d.log_file());

    Child second({build_path("client/helper/corvane_vudavir").string()}, d.env(), d.tmp / "s.out",
                 d.tmp / "s.err");
    auto st = second.wait_exit();
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st));
    EXPECT_EQ(WEXITSTATUS(*st), 0);
    EXPECT_NE(read_all(d.tmp / "s.err").find("listener error: "), std::string::npos);
    EXPECT_FALSE(fs::exists(d.log / "dax_service.log.1"));
    EXPECT_EQ(read_all(d.log_file()), before);
    EXPECT_EQ(exchange(17900, R"({"cmd":"get_status"})"), kIdleStatus);  // first still serves
}

TEST(DaemonProcess, RestartRotatesTheLogOnce) {
    DaemonDirs d;
    {
        std::ofstream(d.log / "dax_service.log.1") << "oldest\n";
        std::ofstream(d.log_file()) << "previous run\n";
    }
    auto daemon = start(d, {}, 17900, "d");
    ASSERT_TRUE(log_has(d.log_file(), "IPC listening"));
    EXPECT_EQ(read_all(d.log / "dax_service.log.1"), "previous run\n");
    struct stat st {};
    ASSERT_EQ(::stat(d.log_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(DaemonProcess, BackupAgentServesOnlyBackupCommands) {
    DaemonDirs d;
    // The daemon held a backup before: the agent takes over copies of its files.
    fs::create_directories(d.daemon);
    std::ofstream(d.daemon / "backup_config.json") << "{}";
    std::ofstream(d.daemon / "backup_index.jsonl") << "";
    auto agent = start(d, {"--backup-agent"}, 17901, "a", {{"USER", "tester"}});
    EXPECT_EQ(
        exchange(17901, R"({"cmd":"start_tunnel","virtual_id":1,"wintun_dll_path":""})"),
        R"j({"ok":false,"error":"backup agent: 백업 명령만 처리한다(터널 요청은 17900번으로)"})j");
    auto bad = exchange(17901, "{");
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->starts_with(R"({"ok":false,"error":"bad request: )")) << *bad;
    EXPECT_FALSE(port_answers(17900));
    // Its own log, not the daemon's.
    EXPECT_TRUE(log_has(
        d.agent / "dax_backup_agent.log",
        "] dax_helper backup agent starting (user=tester, state=" + d.agent.string() + ")\n"));
    EXPECT_TRUE(log_has(d.agent / "dax_backup_agent.log",
                        "] backup: backup_config.json 이관 2 bytes → " +
                            (d.agent / "backup_config.json").string() + "\n"));
    EXPECT_TRUE(log_has(d.agent / "dax_backup_agent.log",
                        "] backup: backup_index.jsonl 이관 0 bytes → " +
                            (d.agent / "backup_index.jsonl").string() + "\n"));
    EXPECT_EQ(read_all(d.agent / "backup_config.json"), "{}");
    EXPECT_TRUE(fs::exists(d.daemon / "backup_config.json"));
    EXPECT_TRUE(
        log_has(d.agent / "dax_backup_agent.log", "] backup IPC listening on 127.0.0.1:17901\n"));
    EXPECT_FALSE(fs::exists(d.log_file()));
}

TEST(DaemonProcess, OnlyRootAndAllowedUidsAreServed) {
    DaemonDirs d;
    auto run_as_nobody = [&](const std::string& tag) {
        auto argv = vq::test::as_uid_prefix(65534, 65534);
        argv.push_back(build_path("client/helper/vqctl").string());
        argv.push_back(R"({"cmd":"log","line":"from nobody"})");
        Child ctl(argv, {}, d.tmp / (tag + ".out"), d.tmp / (tag + ".err"));
        EXPECT_TRUE(ctl.wait_exit());
        return read_all(d.tmp / (tag + ".out"));
    };
    {
        auto daemon = start(d, {}, 17900, "d1");
        EXPECT_EQ(run_as_nobody("refused"), "{\"ok\":false,\"error\":\"caller not allowed\"}\n");
        EXPECT_TRUE(log_has(d.log_file(), "refused caller uid 65534"));
        EXPECT_EQ(read_all(d.log_file()).find("GUI: from nobody"), std::string::npos);
        daemon->kill();
    }
    {
        auto daemon = start(d, {}, 17900, "d2", {{"CORVANE_ALLOWED_UIDS", "65534"}});
        EXPECT_EQ(run_as_nobody("allowed"), "{\"ok\":true}\n");
        EXPECT_TRUE(log_has(d.log_file(), "GUI: from nobody"));
        daemon->kill();
    }
    {
        // The settings file names the installing user.
        fs::create_directories(d.daemon);
        std::ofstream(d.daemon / "ipc_allowed_uids.json") << R"({"allowed_uids":[65534]})";
        ::chmod((d.daemon / "ipc_allowed_uids.json").c_str(), 0644);
        auto daemon = start(d, {}, 17900, "d3");
        EXPECT_EQ(run_as_nobody("file"), "{\"ok\":true}\n");
        daemon->kill();
        // Writable by others: not trusted.
        ::chmod((d.daemon / "ipc_allowed_uids.json").c_str(), 0666);
        auto again = start(d, {}, 17900, "d4");
        EXPECT_EQ(run_as_nobody("file2"), "{\"ok\":false,\"error\":\"caller not allowed\"}\n");
    }
}

TEST(DaemonProcess, AutostartRecordIsTriedOnceAndLegacyImportIsServed) {
    DaemonDirs d;
    fs::create_directories(d.daemon);
    std::ofstream(d.daemon / "tunnel_autostart.json") << R"({"virtual_id":300,"my_ipv4":""})";
    // STUN goes to a closed loopback port: nothing leaves the test's namespace.
    auto daemon = start(d, {}, 17900, "d",
                        {{"CORVANE_LEGACY_DIR", (d.tmp / "nothing").string()},
                         {"CORVANE_STUN_SERVERS", "127.0.0.1:9,127.0.0.1:9"}});
    EXPECT_TRUE(log_has(d.log_file(), "] autostart: tunnel up at 100.64.1.44 (vid 300)\n"));
    EXPECT_EQ(exchange(17900, R"({"cmd":"migrate_legacy"})"), R"({"ok":true,"files":[]})");
}

TEST(DaemonProcess, AutostartRecordWithAnAddressOutsideTheOverlayIsIgnored) {
    DaemonDirs d;
    fs::create_directories(d.daemon);
    std::ofstream(d.daemon / "tunnel_autostart.json")
        << R"({"virtual_id":300,"my_ipv4":"8.8.8.8"})";
    auto daemon = start(d, {}, 17900, "d", {{"CORVANE_STUN_SERVERS", "127.0.0.1:9,127.0.0.1:9"}});
    EXPECT_TRUE(log_has(d.log_file(),
                        "] autostart: ignoring the saved tunnel: my_ipv4 8.8.8.8 is outside the "
                        "overlay range 100.64.0.0/10\n"));
    EXPECT_NE(
        exchange(17900, R"({"cmd":"get_status"})").value_or("").find(R"("tunnel_active":false)"),
        std::string::npos);
}

// What a user types: --help and --version answer and exit; vqctl exits non-zero on a
// refusal and reads its request from a file or standard input.
TEST(DaemonProcess, CommandLineHelpVersionAndVqctlExitStatus) {
    DaemonDirs d;
    for (const char* flag : {"--help", "--version"}) {
        Child c({build_path("client/helper/corvane_vudavir").string(), flag}, {}, d.tmp / "h.out",
                d.tmp / "h.err");
        auto st = c.wait_exit();
        ASSERT_TRUE(st) << flag;
        EXPECT_EQ(WEXITSTATUS(*st), 0) << flag;
        EXPECT_NE(read_all(d.tmp / "h.out")
                      .find(std::string(flag) == "--help" ? "usage:" : "SERVICE_VERSION=28"),
                  std::string::npos)
            << flag;
    }
    auto daemon = start(d, {}, 17900, "d");
    std::ofstream(d.tmp / "req.json") << R"({"cmd":"set_peers","peers":[]})";
    std::ofstream(d.tmp / "peers.json") << R"([])";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;  // contained in standard output
    };
    const std::string vqctl = build_path("client/helper/vqctl").string();
    const std::vector<Case> cases = {
        {{vqctl, R"({"cmd":"get_status"})"}, 0, R"("service_version":28)"},
        {{vqctl, "-f", (d.tmp / "req.json").string()}, 1, "tunnel not started"},
        {{vqctl, "peers", (d.tmp / "peers.json").string()}, 1, ""},
        {{vqctl, "status"}, 0, "tunnel        stopped"},
        {{vqctl, "--json", "status"}, 0, R"("tunnel_active":false)"},
        {{vqctl, "info"}, 0, "udp port"},
        {{vqctl, "--help"}, 0, "usage: vqctl"},
        {{vqctl, "frobnicate", "x"}, 2, ""},
        {{vqctl, "--port", "1", "status"}, 1, ""},
    };
    for (const auto& c : cases) {
        Child ctl(c.args, {}, d.tmp / "ctl.out", d.tmp / "ctl.err");
        auto st = ctl.wait_exit();
        ASSERT_TRUE(st) << c.args[1];
        EXPECT_EQ(WEXITSTATUS(*st), c.status) << c.args[1] << " " << read_all(d.tmp / "ctl.err");
        EXPECT_NE(read_all(d.tmp / "ctl.out").find(c.out), std::string::npos) << c.args[1];
    }
}
