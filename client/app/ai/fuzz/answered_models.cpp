// The readers of codex's session files and antigravity's logs over arbitrary file
// content: never a throw, never a crash.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ai/engine/ai_engine.h"

namespace {

struct Layout {
    QTemporaryDir home;
    QString rollout, agyLog;
    Layout() {
        ::setenv("HOME", home.path().toLocal8Bit().constData(), 1);
        ::unsetenv("CODEX_HOME");
        QDir().mkpath(home.path() + "/.codex/sessions/2026/01/02");
        QDir().mkpath(home.path() + "/.gemini/antigravity-cli/log");
        rollout = home.path() + "/.codex/sessions/2026/01/02/rollout-2026-01-02T00-00-00-S1.jsonl";
        agyLog = home.path() + "/.gemini/antigravity-cli/log/cli-1.log";
    }
};

void put(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Layout layout;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    put(layout.rollout, bytes);
    put(layout.agyLog, "C1\n" + bytes);
    (void)vq::app::codexAnsweredModel("S1");
    (void)vq::app::antigravityAnsweredModel("C1");
    return 0;
}
