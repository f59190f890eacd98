// The resident engines' line routers over arbitrary output lines, one engine per
// protocol with a turn open: never a crash, and nothing written back to the engine but
// the answers to codex's server requests.
#include <QCoreApplication>
#include <QList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "ai/engine/stream_parsers.h"
#include "ai/engines/resident_engine.h"
#include "ai/engines/resident_protocols.h"
#include "util/app_time.h"

namespace {

using namespace vq::app;

QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "fuzz_resident_router";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// A write is allowed when it answers a server request: {"id": …} with a result, or the
// error -32601.
bool isTableAnswer(const QByteArray& line) {
    const auto o = nlohmann::json::parse(line.toStdString(), nullptr, false);
    if (!o.is_object() || !o.contains("id") || o.size() != 2) return false;
    if (o.contains("result")) return o["result"].is_object();
    if (!o.contains("error") || !o["error"].is_object()) return false;
    return o["error"].value("code", 0) == -32601;
}

void run(ResidentMode mode, const QList<QByteArray>& lines) {
    ManualAppTime time;
    QList<QByteArray> written;
    bool routing = false;
    auto engine = ResidentEngine::detached(time, QStringLiteral("t"),
                                           residentProtocolFor(mode, std::nullopt, std::nullopt),
                                           {}, [&](const QByteArray& b, QString*) {
                                               if (routing) written << b;
                                               return true;
                                           });
    if (mode == ResidentMode::codexAppServer) {
        auto handshake = engine->protocol().handshake(*engine);
        engine->routeLine(QStringLiteral(R"({"id":1,"result":{}})"));
        QCoreApplication::processEvents();
        engine->routeLine(QStringLiteral(R"({"id":2,"result":{"threadId":"T"}})"));
        QCoreApplication::processEvents();
    }
    const AiEngineSpec& spec =
        AiEngineSpec::byId(mode == ResidentMode::codexAppServer  ? QStringLiteral("codex")
                           : mode == ResidentMode::agyStreamJson ? QStringLiteral("antigravity")
                                                                 : QStringLiteral("claude"));
    auto parser = spec.newResidentParser();
    auto turn = engine->runTurn(QStringLiteral("p"), *parser, {});
    routing = true;
    for (const QByteArray& line : lines) engine->routeLine(QString::fromUtf8(line));
    routing = false;
    auto closing = engine->close(true);
    QCoreApplication::processEvents();
    for (const QByteArray& w : written)
        if (mode != ResidentMode::codexAppServer || !isTableAnswer(w.trimmed())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    app();
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QList<QByteArray> lines = bytes.split('\n');
    for (ResidentMode mode : {ResidentMode::claudeStreamJson, ResidentMode::agyStreamJson,
                              ResidentMode::codexAppServer})
        run(mode, lines);
    return 0;
}
