#include "startup.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "backup/command_service.h"
#include "backup/state_dir.h"
#include "build_info.h"
#include "caller_uid.h"
#include "ipc.h"
#include "legacy_import.h"
#include "log.h"
#include "talk/log_sink.h"
#include "tunnel_state.h"
#include "vq/common/fd.h"
#include "vq/common/files.h"
#include "vq/common/overlay.h"
#include "vq/common/paths.h"
#include "vq/common/thread.h"
#include "vq/common/thread_name.h"

namespace vq::helper {

namespace {

bool g_agent_mode = false;

std::string start_line() {
    return "dax_service: SERVICE_VERSION=" + std::to_string(kServiceVersion) +
           " build=" + kBuildTime + " git=" + kGitRev;
}

// The common first steps once this process owns its port: log, talk sink, start line,
// panic hook.
void start_logging(const std::filesystem::path& dir, const char* file_name) {
    vq::log::init_in(dir, file_name);
    talk::set_log_sink([](std::string_view text) { vq::log::log(text); });
    vq::log::log(start_line());
    vq::log::install_panic_hook();
}

void autostart(std::shared_ptr<DaemonServices> services, const StartupHooks& hooks) {
    if (!hooks.load_autostart) return;
    auto params = hooks.load_autostart();
    if (!params) return;
    if (auto bad = outside_overlay("my_ipv4", params->my_ipv4)) {
        vq::log::log("autostart: ignoring the saved tunnel: " + *bad);
        return;
    }
    auto ip = services->tunnel->start_tunnel(params->virtual_id, params->my_ipv4, "");
    if (ip)
        vq::log::log("autostart: tunnel up at " + vq::ipv4_text(*ip) + " (vid " +
                     std::to_string(params->virtual_id) + ")");
    else
        vq::log::log("autostart: start_tunnel failed: " + ip.error().text);
}

int run_daemon(const StartupHooks& hooks) {
    std::atomic<bool> stop{false};
    const Paths& paths = Paths::get();
    // The port is this daemon's claim: only its owner may rotate and write the log, so
    // a second daemon that cannot bind leaves the running one's log alone.
    auto listener = ipc::bind_listener(kDaemonPort);
    if (!listener) {
        vq::log::log(start_line());
        vq::log::log("listener error: " + listener.error().text);
        return 0;
    }
    start_logging(paths.log_dir, vq::log::kFileName);
    vq::log::log("dax_helper daemon starting (linux)");
    // The TCP 443 relay alone may hold some 770 sockets (proven and unproven seats,
    // taken-over ones in their hold, the seat table's copies), the exit NAT more: a
    // soft limit of 1024 would run out under a flood.
    vq::raise_open_file_limit();
    vq::log::log("IPC listening on 127.0.0.1:" + std::to_string(kDaemonPort));
    std::string note;
    auto policy = ipc::daemon_access_policy(paths.daemon_dir, &note);
    vq::log::log(note);

    auto services = hooks.make_daemon_services ? hooks.make_daemon_services()
                                               : std::make_shared<DaemonServices>();
    auto restart = start_thread(
        "", [services, hooks] { autostart(services, hooks); },
        [](const std::string& what) { vq::log::report_panic(what); });
    if (!restart) {
        vq::log::report_panic("failed to spawn thread: " + restart.error().text);
        return 101;
    }

    auto r = ipc::run_listener(*listener, stop, services, std::move(policy));
    if (!r) vq::log::log("listener error: " + r.error().text);
    // The one start attempt is over by now or ends within its own time limits.
    restart->join();
    return 0;
}

int run_agent(const StartupHooks& hooks) {
    std::atomic<bool> stop{false};
    g_agent_mode = true;
    const Paths& paths = Paths::get();
    auto listener = ipc::bind_listener(kAgentPort);
    if (!listener) {
        vq::log::log(start_line());
        vq::log::log("backup agent listener error: " + listener.error().text);
        return 0;
    }
    // The agent runs as the user: its log lives in its own directory, never in the
    // daemon's file.
    if (!paths.agent_dir.empty()) (void)ensure_dir(paths.agent_dir, 0700);
    start_logging(paths.agent_dir, kAgentLogFile);
    if (hooks.agent_migrate) hooks.agent_migrate();
    const char* user = std::getenv("USER");
    std::filesystem::path state = hooks.agent_state_dir ? hooks.agent_state_dir() : paths.agent_dir;
    vq::log::log(std::string("dax_helper backup agent starting (user=") + (user ? user : "?") +
                 ", state=" + state.string() + ")");
    auto backup = hooks.make_agent_backup ? hooks.make_agent_backup()
                                          : std::make_shared<UnavailableBackupService>();
    vq::log::log("backup IPC listening on 127.0.0.1:" + std::to_string(kAgentPort));
    auto r = ipc::run_backup_listener(*listener, stop, backup, ipc::agent_access_policy());
    if (!r) vq::log::log("backup agent listener error: " + r.error().text);
    return 0;
}

}  // namespace

bool agent_mode() {
    return g_agent_mode;
}

bool wants_backup_agent(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--backup-agent") return true;
    return false;  // --console and --install are recognised and change nothing
}

StartupHooks default_startup_hooks() {
    StartupHooks h;
    h.make_daemon_services = [] {
        // An exit NAT's namespace outlives a daemon that was killed; the next daemon
        // removes it (namespaces of daemons that still run are theirs).
        wg::remove_stale_exit_namespaces([](const std::string& l) { vq::log::log(l); });
        auto s = std::make_shared<DaemonServices>();
        s->tunnel = std::make_shared<TunnelState>();
        s->backup = std::make_shared<backup::DaemonBackupService>(
            backup::state_dir_for(false, Paths::get()));
        s->migrate_legacy = [] { return Result<std::vector<MigratedFile>>(migrate_legacy()); };
        return s;
    };
    h.load_autostart = [] { return read_autostart(); };
    h.make_agent_backup = [] {
        return std::make_shared<backup::AgentBackupService>(backup::state_dir());
    };
    h.agent_migrate = backup::migrate_state_from_daemon;
    h.agent_state_dir = [] { return backup::state_dir(); };
    return h;
}

namespace {

constexpr const char* kDaemonUsage =
    R"(usage: corvane_vudavir [--backup-agent] [--console] [--install]
       corvane_vudavir --help | --version

The Corvane helper daemon: runs the mesh tunnel (root) and answers local requests on
127.0.0.1:17900 (vqctl --help). With --backup-agent it runs as the user's backup
agent on 127.0.0.1:17901 instead. --console and --install are accepted and change
nothing. Settings come from the environment (see the README).
)";

}  // namespace

int run_main(int argc, char** argv, const StartupHooks& hooks) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(kDaemonUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("corvane_vudavir SERVICE_VERSION=%d build=%s git=%s\n",
                        static_cast<int>(kServiceVersion), kBuildTime, kGitRev);
            return 0;
        }
    }
    ::setenv("PATH", kFixedPath, 1);
    set_thread_name("main");
    return wants_backup_agent(args) ? run_agent(hooks) : run_daemon(hooks);
}

}  // namespace vq::helper
