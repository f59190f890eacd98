#pragma once
// Shared by the AI tests: a temporary HOME whose ~/.local/bin holds the stand-in engine
// under every tool's name (the real login shell finds it there), the stand-in's call
// log, runs that catch their failures, and process-group checks.
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/run/engine_runner.h"
#include "qt_testutil.h"
#include "testutil.h"

namespace vq::app::aitest {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline fs::path fakeAiPath() {
    return vq::test::build_path("devtools/fake_ai/corvane_fake_ai");
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// A HOME with the stand-in as claude, codex, gemini and agy in ~/.local/bin, bash as the
// login shell, and the stand-in's log in the temporary folder.
class FakeHome {
  public:
    explicit FakeHome(bool withTools = true)
        : home_("HOME", dir_.path().string()),
          shell_("SHELL", std::string("/bin/bash")),
          log_("FAKE_AI_LOG", (dir_.path() / "fake_ai.jsonl").string()),
          scenario_("FAKE_AI_SCENARIO", std::nullopt),
          codexHome_("CODEX_HOME", std::nullopt),
          sudo_("SUDO_USER", std::nullopt) {
        fs::create_directories(bin());
        fs::create_directories(room());
        if (withTools)
            for (const char* tool : {"claude", "codex", "gemini", "agy"})
                fs::copy_file(fakeAiPath(), bin() / tool);
    }
    fs::path home() const { return dir_.path(); }
    fs::path bin() const { return dir_.path() / ".local/bin"; }
    fs::path room() const { return dir_.path() / "room"; }
    fs::path logPath() const { return dir_.path() / "fake_ai.jsonl"; }
    QString roomQ() const { return QString::fromStdString(room().string()); }

    // Every call of the stand-in so far.
    std::vector<Json> calls() const {
        std::vector<Json> out;
        std::ifstream in(logPath());
        std::string line;
        while (std::getline(in, line)) {
            Json j = Json::parse(line, nullptr, false);
            if (j.is_object()) out.push_back(j);
        }
        return out;
    }
    // A scenario file for FAKE_AI_SCENARIO.
    std::string writeScenario(const std::string& name, const Json& scenario) const {
        const fs::path p = dir_.path() / (name + ".json");
        std::ofstream(p) << scenario.dump();
        return p.string();
    }

  private:
    vq::test::TempDir dir_;
    ScopedEnv home_, shell_, log_, scenario_, codexHome_, sudo_;
};

class TestCore final : public AiCoreSeam {
  public:
    QString sudoUser() const override { return sudo; }
    void log(const QString& line) override { lines << line; }
    bool logged(const QString& part) const {
        for (const auto& l : lines)
            if (l.contains(part)) return true;
        return false;
    }
    QString sudo;
    QStringList lines;
};

struct Outcome {
    std::optional<AiResult> result;
    QString setup;  // ChatSetupNeeded
    QString error;  // any other failure
    bool cold = false;
    QList<QString> progress;
    bool finished = false;
};

// Starts a run; the outcome fills in when it ends.
inline QCoro::Task<> runInto(EngineRunner& runner, RunRequest req, Outcome& out) {
    req.onProgress = [&out](const QString& reply, const QList<AiAction>&) {
        out.progress << reply;
    };
    try {
        auto runAiTask = runner.runAi(std::move(req));
        out.result = co_await std::move(runAiTask);
    } catch (const ChatSetupNeeded& e) {
        out.setup = e.message();
    } catch (const RemoteColdRequired&) {
        out.cold = true;
    } catch (const AiError& e) {
        out.error = e.message();
    }
    out.finished = true;
}

inline Outcome runToEnd(EngineRunner& runner, RunRequest req, int limitMs = 60000) {
    Outcome out;
    auto task = runInto(runner, std::move(req), out);
    vq::test::qtWaitFor([&] { return out.finished; }, limitMs);
    return out;
}

// Processes whose process group is `pgid`.
inline std::vector<int> processesInGroup(long pgid) {
    std::vector<int> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (const dirent* e = ::readdir(d)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
        std::string stat;
        std::getline(f, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3)
            continue;
        if (pgrp == pgid && state != 'Z') out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

// Whether a process of the group runs `comm` (its name in /proc): the stand-in's
// background child is a "sleep". A count of the group's processes would also see the
// short-lived children of the login shell's start-up files.
inline bool groupRuns(long pgid, const std::string& comm) {
    for (const int pid : processesInGroup(pgid)) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(f, name);
        if (name == comm) return true;
    }
    return false;
}

inline bool alive(long pid) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

inline QStringList toQStringList(const Json& arr) {
    QStringList out;
    for (const auto& v : arr) out << QString::fromStdString(v.get<std::string>());
    return out;
}

}  // namespace vq::app::aitest
