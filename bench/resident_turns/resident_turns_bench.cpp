// K turns of one thread through the login shell with the stand-in engine as "claude":
// each a one-shot run (a new shell and tool per turn), and all on one resident engine
// (the first turn starts it). Once as the stand-in is, once told to take 300 ms to
// start like a real tool. Prints p50 and p95 per road and the ratio of the resident p50
// to the one-shot p50 (target with the plain stand-in: at most 0.5).
//
//   bench_resident_turns [K] [path of corvane_fake_ai]
#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "ai/engine/stream_parsers.h"
#include "ai/engines/resident_engine.h"
#include "ai/engines/resident_protocols.h"
#include "ai/run/engine_runner.h"

namespace fs = std::filesystem;
using namespace vq::app;

namespace {

class QuietCore final : public AiCoreSeam {
  public:
    void log(const QString&) override {}
};

template <typename T>
T await(QCoro::Task<T> task) {
    std::optional<T> out;
    auto body = [&]() -> QCoro::Task<> { out = co_await std::move(task); };
    auto running = body();
    while (!out) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return *out;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
    return v[i];
}

std::vector<double> oneShot(EngineRunner& runner, const QString& room, int k) {
    std::vector<double> ms;
    for (int i = 0; i < k; ++i) {
        RunRequest req;
        req.prompt = QStringLiteral("turn %1").arg(i);
        req.cancelKey = QStringLiteral("bench");
        req.cwd = room;
        QElapsedTimer t;
        t.start();
        const bool ok = await([&]() -> QCoro::Task<bool> {
            try {
                co_return !(co_await runner.runAi(req)).text.isEmpty();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "one-shot run failed: %s\n", e.what());
                co_return false;
            }
        }());
        if (!ok) std::exit(1);
        ms.push_back(t.nsecsElapsed() / 1e6);
    }
    return ms;
}

std::vector<double> resident(EngineRunner& runner, const QString& room, int k) {
    const AiEngineSpec& spec = AiEngineSpec::byId(QStringLiteral("claude"));
    const QStringList argv = residentArgv(spec, {});
    std::vector<double> ms;
    std::shared_ptr<ResidentEngine> engine;
    for (int i = 0; i < k; ++i) {
        QElapsedTimer t;
        t.start();
        if (!engine) {
            ResidentEngine::SpawnFn spawn = [&] {
                return runner.spawnEngine(spec, argv, {}, room);
            };
            engine = await(ResidentEngine::start(
                AppTime::system(), QStringLiteral("bench"), {}, spawn, QStringLiteral("bench"),
                residentProtocolFor(spec.residentMode(), room, std::nullopt)));
        }
        auto parser = spec.newResidentParser();
        const QString prompt = QStringLiteral("turn %1").arg(i);
        await([&]() -> QCoro::Task<bool> {
            co_await engine->runTurn(prompt, *parser, {});
            co_return true;
        }());
        if (!parser->result()) {
            std::fprintf(stderr, "resident turn %d gave no result\n", i);
            std::exit(1);
        }
        ms.push_back(t.nsecsElapsed() / 1e6);
    }
    await([&]() -> QCoro::Task<bool> {
        co_await engine->close(true);
        co_return true;
    }());
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int k = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
    const fs::path fake = argc > 2
                              ? fs::path(argv[2])
                              : fs::path(QCoreApplication::applicationDirPath().toStdString()) /
                                    "../../devtools/fake_ai/corvane_fake_ai";
    char tmpl[] = "/tmp/bench_resident_turns.XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    fs::create_directories(dir / ".local/bin");
    fs::create_directories(dir / "room");
    fs::copy_file(fake, dir / ".local/bin/claude");
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("SHELL", "/bin/bash", 1);
    ::setenv("FAKE_AI_LOG", (dir / "fake_ai.jsonl").c_str(), 1);
    ::unsetenv("SUDO_USER");
    ::unsetenv("FAKE_AI_SCENARIO");

    QuietCore core;
    EngineContext ctx;
    RunRegistry runs;
    EngineRunner runner(AppTime::system(), core, ctx, runs);
    const QString room = QString::fromStdString((dir / "room").string());
    std::printf("bench_resident_turns: %d turns of one thread per road\n", k);
    double plainRatio = 0;
    for (const char* startMs : {"0", "300"}) {
        ::setenv("FAKE_AI_START_MS", startMs, 1);
        const auto once = oneShot(runner, room, k);
        const auto warm = resident(runner, room, k);
        const double ratio = percentile(warm, 0.5) / percentile(once, 0.5);
        if (std::string(startMs) == "0") plainRatio = ratio;
        std::printf(
            "  tool start +%s ms: one-shot p50 %.1f ms p95 %.1f ms | resident p50 %.1f ms "
            "p95 %.1f ms (first turn %.1f ms) | resident/one-shot %.3f\n",
            startMs, percentile(once, 0.5), percentile(once, 0.95), percentile(warm, 0.5),
            percentile(warm, 0.95), warm.front(), ratio);
    }
    std::printf("  target: resident/one-shot at most 0.5 with the plain stand-in: %s\n",
                plainRatio <= 0.5 ? "met" : "NOT met");
    fs::remove_all(dir);
    return 0;
}
