// corvane_ai_run: one engine run as a room turn makes it, for manual checks and tests.
//
//   corvane_ai_run ENGINE [--model M] [--session S] [--cwd DIR] [--chat-only]
//                  [--custom CMD] [--stop-after-ms N]        (prompt on standard input)
//
// Prints a line "progress {reply, actions}" per coalesced delivery, then "result {text,
// actions, model, session, stopped}" (exit 0), or "setup <message>" (exit 2) or
// "error <message>" (exit 1). The run's log lines go to standard error.
#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "ai/run/engine_runner.h"

namespace {

using namespace vq::app;
using Json = nlohmann::ordered_json;

class StderrCore final : public AiCoreSeam {
  public:
    void log(const QString& line) override {
        std::fprintf(stderr, "log: %s\n", line.toUtf8().constData());
    }
};

Json actionsJson(const QList<AiAction>& actions) {
    Json a = Json::array();
    for (const auto& x : actions) a.push_back(x.toJson());
    return a;
}

void out(const char* tag, const Json& j) {
    std::printf("%s %s\n", tag, j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    std::fflush(stdout);
}

int usage() {
    std::fprintf(stderr,
                 "usage: corvane_ai_run ENGINE [--model M] [--session S] [--cwd DIR] "
                 "[--chat-only] [--custom CMD] [--stop-after-ms N] < prompt\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList a = app.arguments().mid(1);
    if (a.isEmpty()) return usage();
    EngineContext ctx;
    ctx.engineId = a.takeFirst();
    RunRequest req;
    req.cancelKey = QStringLiteral("cli");
    qint64 stopAfter = -1;
    while (!a.isEmpty()) {
        const QString opt = a.takeFirst();
        if (opt == "--chat-only") {
            req.chatOnly = true;
            continue;
        }
        if (a.isEmpty()) return usage();
        const QString value = a.takeFirst();
        if (opt == "--model")
            req.model = value;
        else if (opt == "--session")
            req.session = value;
        else if (opt == "--cwd")
            req.cwd = value;
        else if (opt == "--custom")
            ctx.customCommand = value;
        else if (opt == "--stop-after-ms")
            stopAfter = value.toLongLong();
        else
            return usage();
    }
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly)) return usage();
    req.prompt = QString::fromUtf8(in.readAll());
    req.onProgress = [](const QString& reply, const QList<AiAction>& actions) {
        out("progress", Json{{"reply", reply.toStdString()}, {"actions", actionsJson(actions)}});
    };

    StderrCore core;
    RunRegistry runs;
    setEngineLog([&core](const QString& line) { core.log(line); });
    EngineRunner runner(AppTime::system(), core, ctx, runs);
    int rc = 1;
    std::unique_ptr<AppTimer> stopTimer;
    // A stop that comes before the engine is up waits for it.
    std::unique_ptr<AppTimer> retry;
    if (stopAfter >= 0)
        stopTimer = AppTime::system().after(stopAfter, &app, [&] {
            if (runs.stopRun(req.cancelKey)) return;
            retry = AppTime::system().every(20, &app, [&] {
                if (runs.stopRun(req.cancelKey)) retry->stop();
            });
        });
    auto run = [&]() -> QCoro::Task<> {
        try {
            const AiResult r = co_await runner.runAi(req);
            Json j{{"text", r.text.toStdString()}, {"actions", actionsJson(r.actions)}};
            j["model"] = r.model ? Json(r.model->toStdString()) : Json(nullptr);
            j["session"] = r.sessionId ? Json(r.sessionId->toStdString()) : Json(nullptr);
            j["stopped"] = r.stopped;
            out("result", j);
            rc = 0;
        } catch (const ChatSetupNeeded& e) {
            std::printf("setup %s\n", e.message().toUtf8().constData());
            rc = 2;
        } catch (const AiError& e) {
            std::printf("error %s\n", e.message().toUtf8().constData());
            rc = 1;
        }
        std::fflush(stdout);
        QCoreApplication::exit(rc);
    };
    std::optional<QCoro::Task<>> task;
    QTimer::singleShot(0, &app, [&] { task.emplace(run()); });
    app.exec();
    return rc;
}
