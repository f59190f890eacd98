// An engine run that streams a long answer: runAi through the login shell over 5 MB and
// 50 MB of claude text deltas (lines shaped as the real tool prints them), each in one
// run. Prints the time of each, their ratio (linear reading keeps it near 10; the target
// is at most 12) and the peak memory above idle (target: under 64 MB).
//
// The "claude" of the run is a script in a temporary HOME that prints the prepared
// stream; the progress callback takes every coalesced delivery, as a room would.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "ai/run/engine_runner.h"

namespace fs = std::filesystem;
using namespace vq::app;

namespace {

class QuietCore final : public AiCoreSeam {
  public:
    void log(const QString&) override {}
};

long rssKb() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peakKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Writes about `bytes` of claude stream: init, text deltas of 16 characters, the whole
// text block, the result.
size_t writeStream(const fs::path& path, size_t bytes) {
    std::ofstream out(path);
    const std::string session = "0e6c5a0e-3c41-4a55-9a6f-2f4f0f6a1b2c";
    out << R"({"type":"system","subtype":"init","session_id":")" << session << "\"}\n";
    out << R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}},"session_id":")"
        << session << "\"}\n";
    size_t written = 0, textLen = 0;
    const std::string piece = "streamed words, ";
    while (written < bytes) {
        const std::string line =
            R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
            piece + R"("}},"session_id":")" + session +
            R"(","parent_tool_use_id":null,"uuid":"6f1c2b9e-8a55-4f0a-9d3e-1b2c3d4e5f60"})" + "\n";
        out << line;
        written += line.size();
        textLen += piece.size();
    }
    out << R"({"type":"result","subtype":"success","is_error":false,"result":"done","usage":{"input_tokens":10}})"
        << "\n";
    return textLen;
}

struct Measure {
    double seconds = 0;
    int deliveries = 0;
    qsizetype lastReply = 0;
    bool ok = false;
};

Measure runOnce(EngineRunner& runner, const fs::path& room) {
    Measure m;
    RunRequest req;
    req.prompt = "go";
    req.cancelKey = "bench";
    req.cwd = QString::fromStdString(room.string());
    req.onProgress = [&m](const QString& reply, const QList<AiAction>&) {
        ++m.deliveries;
        m.lastReply = reply.size();
    };
    QElapsedTimer t;
    t.start();
    bool done = false;
    auto body = [&]() -> QCoro::Task<> {
        try {
            const AiResult r = co_await runner.runAi(req);
            m.ok = r.text == "done";
        } catch (const std::exception& e) {
            std::fprintf(stderr, "run failed: %s\n", e.what());
        }
        done = true;
    };
    auto task = body();
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    m.seconds = t.elapsed() / 1000.0;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    char tmpl[] = "/tmp/bench_engine_stream.XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const fs::path bin = dir / ".local/bin";
    fs::create_directories(bin);
    fs::create_directories(dir / "room");
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("SHELL", "/bin/bash", 1);
    ::unsetenv("SUDO_USER");

    QuietCore core;
    EngineContext ctx;
    ctx.engineId = "claude";
    RunRegistry runs;
    EngineRunner runner(AppTime::system(), core, ctx, runs);

    // A first small run warms the shell and the libraries; idle is measured after it.
    const fs::path stream = dir / "stream.jsonl";
    {
        std::ofstream(bin / "claude") << "#!/bin/sh\nexec cat '" << stream.string() << "'\n";
        fs::permissions(bin / "claude", fs::perms::owner_all);
    }
    writeStream(stream, 64 * 1024);
    runOnce(runner, dir / "room");
    const long idleKb = rssKb();

    std::printf("engine_stream: runAi over claude text deltas (one run each)\n");
    double seconds[2] = {};
    const size_t sizes[2] = {5u << 20, 50u << 20};
    for (int i = 0; i < 2; ++i) {
        const size_t text = writeStream(stream, sizes[i]);
        const Measure m = runOnce(runner, dir / "room");
        seconds[i] = m.seconds;
        std::printf(
            "  %3zu MB stream: %.2f s (%.1f MB/s), %d progress deliveries, reply %zu chars%s\n",
            sizes[i] >> 20, m.seconds, (sizes[i] / 1048576.0) / m.seconds, m.deliveries, text,
            m.ok ? "" : "  FAILED");
        if (!m.ok) return 1;
    }
    const double ratio = seconds[1] / seconds[0];
    const double peakAboveIdle = (peakKb() - idleKb) / 1024.0;
    std::printf("  time ratio 50 MB / 5 MB: %.1f (target <= 12)\n", ratio);
    std::printf("  peak RSS above idle: %.1f MB (target < 64)\n", peakAboveIdle);
    fs::remove_all(dir);
    return 0;
}
